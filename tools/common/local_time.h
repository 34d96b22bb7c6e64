// Time conversions for the host's own threads: local broken-down time to
// time_t, and time_t as a UTC or local text.
#pragma once

#include <atomic>
#include <cstdint>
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

// Counts the zones read by readTimeZone: what a thread knows of the zone
// (see localOffset) is of the zone it was learnt in.
inline std::atomic<unsigned>& zoneGeneration()
{
    static std::atomic<unsigned> generation{0};
    return generation;
}

// Sets glibc's time zone up before any thread converts a time. Otherwise the
// first conversion does it, and when that is the plug-in's localtime_r on a
// line thread (no lock of ours), its copy of the zone's name is unordered
// with the one the host's next mktime on another line thread replaces.
// Called again whenever the zone (TZ) is changed.
inline void readTimeZone()
{
    std::lock_guard<std::mutex> lock(zoneMutex());
    tzset();
    zoneGeneration().fetch_add(1, std::memory_order_relaxed);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back (Howard Hinnant's days_from_civil and civil_from_days): no time zone.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);

// The local broken-down time `tm` (tm_isdst -1: the zone says whether
// summer time applies) as time_t, as mktime gives it; -1 when there is none.
// Without mktime in the common case: once a thread knows the zone's offset
// around a time (two localtime_r calls every two hours of times converted),
// a time in that span is plain arithmetic, with no re-reading of the zone
// (a stat of /etc/localtime every call when TZ is unset). A time near a
// change of offset, where a local time may be had twice or not at all,
// fields out of their ranges, and zones whose local time is not UTC plus an
// offset (leap seconds counted) go to mktime, under zoneMutex.
std::time_t localToTime(const std::tm& tm);

// The UTC offset of the local time at `t` in seconds east, when it is known
// as above: false otherwise (localtime_r is the way then).
bool localOffset(std::time_t t, long& offset);

// `t` in UTC as strftime writes it with `format`.
inline std::string utcText(std::time_t t, const char* format)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// "2026-03-07T08:05:02", the 19 characters of the date and time `seconds`
// after 1970-01-01T00:00:00 on some clock (UTC, or local time as UTC plus
// its offset), into `out`; false for a year before 1000 or after 9999,
// which strftime would write otherwise.
bool isoDateTime(std::int64_t seconds, char* out);

// `t` in UTC as "2026-03-07T08:05:02+00:00", what utcText gives with
// "%Y-%m-%dT%H:%M:%S+00:00", written without strftime.
std::string utcIsoText(std::time_t t);

}  // namespace velko_common
