#include "tools/common/iso_time.h"

#include <cstdio>
#include <ctime>

#include "tools/common/local_time.h"

namespace velko_common {

std::string isoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[40];
    // %z gives "+0100"; ISO 8601's extended form wants "+01:00".
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out(buf, n);
    if (out.size() >= 5) {
        out.insert(out.size() - 2, ":");
    }
    return out;
}

std::string isoFromStamp(const std::string& stamp)
{
    std::tm tm{};
    char rest = 0;
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) != 6) {
        return stamp;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = velko_common::localToTime(tm);
    if (t == static_cast<std::time_t>(-1)) {
        return stamp;
    }
    return isoTime(std::chrono::system_clock::from_time_t(t));
}

}  // namespace velko_common
