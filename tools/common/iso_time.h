// The host's own time stamps: ISO 8601 local time with the zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velko_common {

// "2026-03-07T09:05:02+01:00": local time, zero-padded, with the zone offset.
std::string isoTime(std::chrono::system_clock::time_point when);
inline std::string isoTimeNow()
{
    return isoTime(std::chrono::system_clock::now());
}
// A record's "YYYY-MM-DD HH:MM:SS" local stamp in the same form; the text as
// it is when it is not such a stamp.
std::string isoFromStamp(const std::string& stamp);
// The seconds since the epoch of an ISO 8601 time with its zone offset
// ("2026-03-07T09:05:02+01:00", "...Z"); empty when the text is not one.
std::optional<std::int64_t> isoSeconds(const std::string& iso);

}  // namespace velko_common
