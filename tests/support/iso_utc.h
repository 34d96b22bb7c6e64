// A time as the history stores a round's time: ISO 8601 in UTC with its
// "+00:00" offset, written here with strftime, apart from the code under test.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

inline std::string isoUtc(std::int64_t secondsSince1970)
{
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}
