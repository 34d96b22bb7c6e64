// A record as the history keeps it: the round time it is stored with, the
// checks before it goes back into a device, and its snapshot keys.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velko_store {

// The round time stored with a record: the record's local time stamp (bytes
// 134 to 140) as UTC in ISO 8601 with its offset, "2024-03-07T08:05:02+00:00",
// so that the texts sort in time order; the current time when the stamp is
// no valid local time.
std::string historyRoundTime(const unsigned char* record, std::size_t length);

// Why a row from the history must not be put back into device dataId, or
// nothing when it may: a record must carry the device's own data id and a
// valid date and time no later than a day after `now`. A row of another
// length than a record is left to the device, which refuses it.
std::optional<std::string> restoreRefusal(const std::vector<unsigned char>& row,
                                          std::uint32_t dataId, std::time_t now);

// The snapshot keys of a saved record, as the driver builds them; throws
// std::invalid_argument when the bytes are not a whole record.
Json::Value decodeRecord(const std::vector<unsigned char>& record);

}  // namespace velko_store
