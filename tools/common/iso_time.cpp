/*
 * Turns times into ISO 8601 text with a zone offset and back into epoch seconds. A record's stamp
 * goes through localToTime to a time_t and then through isoTime, so both kinds of text share one
 * form. Parsing the text back uses the offset it carries and not the host's zone.
 */
#include "tools/common/iso_time.h"

#include <cstdio>
#include <ctime>

#include "tools/common/local_time.h"

namespace velko_common {

std::string isoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // The local time as the offset known around `t` gives it, as strftime
    // would write it below: whole minutes of offset, four-digit years.
    long offset = 0;
    char buf[25];
    // An offset with odd seconds does not fit "+hh:mm", so it takes the strftime path, as do times
    // near a change of offset.
    if (localOffset(t, offset) && offset % 60 == 0 &&
        isoDateTime(static_cast<std::int64_t>(t) + offset, buf)) {
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        buf[19] = offset < 0 ? '-' : '+';
        // For an offset of -12600, minutes is 210 and the digits come out as "-03:30".
        buf[20] = static_cast<char>('0' + minutes / 600);
        buf[21] = static_cast<char>('0' + minutes / 60 % 10);
        buf[22] = ':';
        buf[23] = static_cast<char>('0' + minutes % 60 / 10);
        buf[24] = static_cast<char>('0' + minutes % 10);
        return std::string(buf, sizeof buf);
    }
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    // %z gives "+0100"; ISO 8601's extended form wants "+01:00".
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out(text, n);
    // strftime returns 0 when the text does not fit, and the insert position would then wrap
    // round.
    if (out.size() >= 5) {
        out.insert(out.size() - 2, ":");
    }
    return out;
}

std::string isoFromStamp(const std::string& stamp)
{
    std::tm tm{};
    char rest = 0;
    // A seventh conversion means text follows the seconds, so such a stamp is handed back
    // unchanged.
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

std::optional<std::int64_t> isoSeconds(const std::string& iso)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    // %n is not counted in the result. Requiring 19 characters rejects short fields such as
    // "2026-3-07".
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
        n != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const std::string zone = iso.substr(19);
    int offset = 0;  // seconds east of UTC
    if (zone != "Z") {
        int oh = 0, om = 0, m = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
            std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || m != 5 || oh > 23 ||
            om > 59) {
            return std::nullopt;
        }
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    // The offset is east of UTC, so it is subtracted: 09:05:02+01:00 becomes 08:05:02 UTC.
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
}

}  // namespace velko_common
