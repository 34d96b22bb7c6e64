// Time conversions for the host's own threads: local broken-down time to
// time_t, and time_t as a UTC text.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

namespace velko_common {

// mktime re-reads the time zone on every call and replaces glibc's copy of
// its name; glibc serialises that with a lock of its own which thread
// checkers cannot see. Every mktime of the host goes through this one lock,
// so the line threads' conversions are ordered in a way they can.
inline std::mutex& zoneMutex()
{
    static std::mutex m;
    return m;
}

inline std::time_t localToTime(std::tm& tm)
{
    std::lock_guard<std::mutex> lock(zoneMutex());
    return std::mktime(&tm);
}

// Sets glibc's time zone up before any thread converts a time. Otherwise the
// first conversion does it, and when that is the plug-in's localtime_r on a
// line thread (no lock of ours), its copy of the zone's name is unordered
// with the one the host's next mktime on another line thread replaces.
inline void readTimeZone()
{
    std::lock_guard<std::mutex> lock(zoneMutex());
    tzset();
}

// `t` in UTC as strftime writes it with `format`.
inline std::string utcText(std::time_t t, const char* format)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace velko_common
