#include "tools/common/local_time.h"

#include <cstring>

namespace velko_common {

namespace {

constexpr std::int64_t kDay = 86400;
// A span of times with one offset, and the margin on either side of it in
// which the offset must be the same, too: wider than any change of offset a
// zone makes at once (an hour, at most two, in the zone data since 1970),
// so that a local time in the span cannot also be had at another time.
constexpr std::int64_t kSpan = 2 * 3600;
constexpr std::int64_t kMargin = 3 * 3600;

// What a thread knows of the zone: local time is UTC + offset at every time
// of [from, to), in the zone of `generation`; or that the zone's local time
// is not UTC plus an offset at all (it counts leap seconds).
struct Span {
    unsigned generation = 0;
    bool known = false;
    bool plain = true;
    std::int64_t from = 0;
    std::int64_t to = 0;
    long offset = 0;
};
thread_local Span tSpan;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

enum class Probe { Offset, NoTime, NotPlain };

// The offset localtime_r gives at `t`, and whether its fields are UTC plus
// that offset.
Probe offsetAt(std::int64_t t, long& offset)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) {
        return Probe::NoTime;
    }
    const std::int64_t local = t + tm.tm_gmtoff;
    const std::int64_t days = floorDiv(local, kDay);
    const std::int64_t second = local - days * kDay;
    int y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    if (y != tm.tm_year + 1900 || m != tm.tm_mon + 1 || d != tm.tm_mday ||
        second != tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) {
        return Probe::NotPlain;
    }
    offset = tm.tm_gmtoff;
    return Probe::Offset;
}

// Learns the span that starts at `t`: one offset from kMargin before it to
// kMargin after its end. False near a change of offset.
bool learn(std::int64_t t, unsigned generation)
{
    Span s;
    s.generation = generation;
    long before = 0, at = 0, after = 0;
    const Probe p[] = {offsetAt(t - kMargin, before), offsetAt(t, at),
                       offsetAt(t + kSpan + kMargin, after)};
    for (const Probe probe : p) {
        s.plain = s.plain && probe != Probe::NotPlain;
    }
    if (p[0] == Probe::Offset && p[1] == Probe::Offset && p[2] == Probe::Offset &&
        before == at && at == after) {
        s.known = true;
        s.from = t;
        s.to = t + kSpan;
        s.offset = at;
    }
    tSpan = s;
    return s.known;
}

// True when the offset at `t` is known (tSpan then holds it), learnt now if need be.
bool knownAt(std::int64_t t)
{
    const unsigned generation = zoneGeneration().load(std::memory_order_relaxed);
    if (tSpan.generation == generation) {
        if (tSpan.known && t >= tSpan.from && t < tSpan.to) {
            return true;
        }
        if (!tSpan.plain) {
            return false;
        }
    }
    return learn(t, generation);
}

char* put2(char* p, int v)
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

std::int64_t daysFromCivil(int y, int m, int d)
{
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

bool localOffset(std::time_t t, long& offset)
{
    if (!knownAt(t)) {
        return false;
    }
    offset = tSpan.offset;
    return true;
}

std::time_t localToTime(const std::tm& tm)
{
    const bool inRange = tm.tm_isdst < 0 && tm.tm_year >= -1899 && tm.tm_year <= 8099 &&
                         tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 &&
                         tm.tm_mday <= 31 && tm.tm_hour >= 0 && tm.tm_hour <= 23 &&
                         tm.tm_min >= 0 && tm.tm_min <= 59 && tm.tm_sec >= 0 && tm.tm_sec <= 59;
    if (inRange) {
        // The fields read as UTC; the time they are is that less the offset.
        const std::int64_t wall =
            daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * kDay +
            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        const unsigned generation = zoneGeneration().load(std::memory_order_relaxed);
        if (tSpan.generation == generation && tSpan.known) {
            const std::int64_t t = wall - tSpan.offset;
            if (t >= tSpan.from && t < tSpan.to) {
                return static_cast<std::time_t>(t);
            }
        }
        long guess = 0;
        if ((tSpan.generation != generation || tSpan.plain) &&
            offsetAt(wall, guess) == Probe::Offset) {
            const std::int64_t t = wall - guess;
            if (knownAt(t) && tSpan.offset == guess) {
                return static_cast<std::time_t>(t);
            }
        }
    }
    std::tm copy = tm;
    std::lock_guard<std::mutex> lock(zoneMutex());
    return std::mktime(&copy);
}

bool isoDateTime(std::int64_t seconds, char* out)
{
    const std::int64_t days = floorDiv(seconds, kDay);
    const auto second = static_cast<int>(seconds - days * kDay);
    int y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    if (y < 1000 || y > 9999) {
        return false;
    }
    char* p = put2(put2(out, y / 100), y % 100);
    *p++ = '-';
    p = put2(p, m);
    *p++ = '-';
    p = put2(p, d);
    *p++ = 'T';
    p = put2(p, second / 3600);
    *p++ = ':';
    p = put2(p, second / 60 % 60);
    *p++ = ':';
    put2(p, second % 60);
    return true;
}

std::string utcIsoText(std::time_t t)
{
    char buf[25];
    if (!isoDateTime(static_cast<std::int64_t>(t), buf)) {
        return utcText(t, "%Y-%m-%dT%H:%M:%S+00:00");
    }
    std::memcpy(buf + 19, "+00:00", 6);
    return std::string(buf, sizeof buf);
}

}  // namespace velko_common
