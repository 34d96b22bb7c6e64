// One row of the device history, as it is read back.
#pragma once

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

}  // namespace velko_store
