// Local broken-down time to time_t for the host's own threads.
#pragma once

#include <ctime>
#include <mutex>

namespace velko_runner {

// mktime re-reads the time zone on every call and replaces glibc's copy of
// its name; glibc serialises that with a lock of its own which thread
// checkers cannot see. Every mktime of the host goes through this one lock,
// so the line threads' conversions are ordered in a way they can.
inline std::time_t localToTime(std::tm& tm)
{
    static std::mutex zoneMutex;
    std::lock_guard<std::mutex> lock(zoneMutex);
    return std::mktime(&tm);
}

}  // namespace velko_runner
