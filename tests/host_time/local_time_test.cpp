// The host's local-time conversions give what the C library gives, time by
// time: isoTime as localtime_r and strftime write it, localToTime as mktime
// finds it, utcIsoText as strftime writes it, in zones with and without
// summer time, with whole-hour and half-hour offsets, east and west, around
// every change of offset (where a local time comes twice or not at all) and
// after the zone itself changes. The zones are POSIX TZ rules, which need no
// zone files.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/zone_guard.h"
#include "tools/common/iso_time.h"
#include "tools/common/local_time.h"

namespace {

using velko_common::isoTime;
using velko_common::localToTime;
using velko_common::utcIsoText;
using velko_common::utcText;

const char* const kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",            // Central Europe
    "EST5EDT,M3.2.0,M11.1.0",                // US Eastern
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // Lord Howe: half an hour of summer time
    "NST3:30NDT,M3.2.0,M11.1.0",             // Newfoundland: half an hour west
    "IST-5:30",                              // India: no summer time
};

// What isoTime wrote before it knew the offset itself.
std::string libraryIso(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[40];
    std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local));
    out.insert(out.size() - 2, ":");
    return out;
}

std::time_t libraryMktime(std::tm tm)
{
    return std::mktime(&tm);
}

// Local fields of `t`, as a record's stamp carries them: summer time not said.
std::tm fieldsOf(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_isdst = -1;
    tm.tm_wday = 0;
    tm.tm_yday = 0;
    return tm;
}

// Times of 2026 and early 2027, in order: every minute of the days around
// the year's changes of offset in these zones, and every 97 minutes and 13
// seconds in between.
std::vector<std::time_t> times()
{
    constexpr std::time_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z
    std::vector<std::time_t> out;
    for (std::time_t t = k2026; t < k2026 + 400 * 86400;) {
        // Within three days of the second Sunday of March, the last of March,
        // the first of April and of October, the last of October, the first
        // of November (UTC dates of 2026: 8 Mar, 29 Mar, 5 Apr, 4 Oct, 25 Oct, 1 Nov).
        const long day = static_cast<long>((t - k2026) / 86400);
        bool near = false;
        for (const long change : {66L, 87L, 94L, 276L, 297L, 304L}) {
            near = near || (day >= change - 2 && day <= change + 1);
        }
        out.push_back(t);
        t += near ? 60 : 97 * 60 + 13;
    }
    return out;
}

TEST(LocalTime, EveryTimeConvertsAsTheCLibraryConvertsIt)
{
    const std::vector<std::time_t> ts = times();
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        int twice = 0;
        for (const std::time_t t : ts) {
            ASSERT_EQ(isoTime(std::chrono::system_clock::from_time_t(t)), libraryIso(t)) << t;
            const std::tm fields = fieldsOf(t);
            const std::time_t expected = libraryMktime(fields);
            ASSERT_EQ(localToTime(fields), expected) << t << " " << libraryIso(t);
            twice += expected != t ? 1 : 0;  // a local time the fall back gives twice
            ASSERT_EQ(utcIsoText(t), utcText(t, "%Y-%m-%dT%H:%M:%S+00:00")) << t;
        }
        // The sweep went through the hours had twice, where only the C
        // library can say which time a local time is.
        if (std::string(zone).find(',') != std::string::npos) {
            EXPECT_GT(twice, 0);
        }
    }
}

// Backwards through the same times: what a thread knows of the offset is
// of times after the one it learnt it at, and a time before is learnt anew.
TEST(LocalTime, TimesInAnyOrderConvertAlike)
{
    std::vector<std::time_t> ts = times();
    ZoneGuard guard(kZones[1]);
    for (auto t = ts.rbegin(); t != ts.rend(); ++t) {
        ASSERT_EQ(isoTime(std::chrono::system_clock::from_time_t(*t)), libraryIso(*t)) << *t;
        ASSERT_EQ(localToTime(fieldsOf(*t)), libraryMktime(fieldsOf(*t))) << *t;
    }
}

// Local times that are not (in the hour skipped in spring), or not in their
// ranges, are mktime's to settle: normalised, or none.
TEST(LocalTime, LocalTimesTheZoneSkipsOrThatAreOutOfRangeAreMktimes)
{
    ZoneGuard guard(kZones[1]);
    struct Case {
        const char* name;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {"skipped in spring", 2026, 3, 29, 2, 30, 0},
        {"the 13th month", 2026, 13, 1, 12, 0, 0},
        {"day 0", 2026, 6, 0, 12, 0, 0},
        {"the 31st of June", 2026, 6, 31, 12, 0, 0},
        {"a leap second", 2026, 6, 30, 23, 59, 60},
        {"hour 24", 2026, 6, 30, 24, 0, 0},
        {"an ordinary summer noon", 2026, 7, 1, 12, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        tm.tm_isdst = -1;
        EXPECT_EQ(localToTime(tm), libraryMktime(tm));
    }
}

// What a thread knew of one zone is not taken for another: the same times,
// zone after zone, each as that zone's C library has them.
TEST(LocalTime, AChangedZoneIsLearntAnew)
{
    const std::time_t summer = 1782907200;  // 2026-07-01T12:00:00Z
    for (const char* zone : {kZones[1], kZones[2], kZones[1], kZones[5]}) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        for (std::time_t t = summer; t < summer + 3600; t += 600) {
            EXPECT_EQ(isoTime(std::chrono::system_clock::from_time_t(t)), libraryIso(t));
            EXPECT_EQ(localToTime(fieldsOf(t)), t);
        }
    }
}

}  // namespace
