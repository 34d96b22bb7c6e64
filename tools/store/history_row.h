// One row of the device history, as it is read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko_store {

struct HistoryRow {
    std::int64_t id = 0;  // ascending in the order the rows were saved
    std::uint32_t dataId = 0;
    std::string time;  // the round time as saved
    std::vector<unsigned char> record;
    // Saved with the record where the host knew them (rows of older files
    // have neither).
    std::optional<std::uint64_t> round = std::nullopt;  // the device's rounds since its host started
    std::optional<double> roundMs = std::nullopt;       // to a tenth of a millisecond
};

// Cuts rows in id order down to `limit`: the first ones, or with
// `newestOnly` the last ones.
inline void keepRows(std::vector<HistoryRow>& rows, std::size_t limit, bool newestOnly)
{
    if (rows.size() <= limit) {
        return;
    }
    if (newestOnly) {
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(limit));
    } else {
        rows.resize(limit);
    }
}

}  // namespace velko_store
