// The numbers velko-host writes itself (round times, durations, alarm and
// report values): the shortest decimal text that reads back as the same
// value. A float is written at its own precision, so a reading the driver
// computed in single precision shows as "220.1", not as the double it
// widens to ("220.10000610351562").
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace velko_common {

// Room for the longest such text: "-2.2250738585072014e-308".
inline constexpr std::size_t kNumberTextSize = 32;

// The shortest text that strtod (strtof) reads back as `v`, bit for bit:
// plain or with an exponent, whichever is shorter; "-0" keeps its sign;
// "nan", "inf" and "-inf" for what has no decimal.
inline void appendShortest(std::string& out, double v)
{
    char buf[kNumberTextSize];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void appendShortest(std::string& out, float v)
{
    char buf[kNumberTextSize];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline std::string shortestText(double v)
{
    std::string out;
    appendShortest(out, v);
    return out;
}
inline std::string shortestText(float v)
{
    std::string out;
    appendShortest(out, v);
    return out;
}

}  // namespace velko_common
