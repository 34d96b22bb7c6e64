// One row of the device history, as it is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velko_store {

struct HistoryRow {
    std::int64_t id = 0;  // ascending in the order the rows were saved
    std::uint32_t dataId = 0;
    std::string time;  // the round time as saved
    std::vector<unsigned char> record;
};

}  // namespace velko_store
