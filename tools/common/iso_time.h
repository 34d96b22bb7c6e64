// The host's own time stamps: ISO 8601 local time with the zone offset.
#pragma once

#include <chrono>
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

}  // namespace velko_common
