// The text of a float as the alarm messages and rule values carry it: "%.9g"
// of the value widened to double, "nan"/"-nan" and "inf"/"-inf" for the
// special values (the text boost::lexical_cast<std::string>(float) gives).
// Written into a fixed buffer: no stream, no locale, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The longest text: sign, nine digits, point, "e-45" ("-1.40129846e-45").
inline constexpr std::size_t kMaxNumberTextLength = 15;

struct NumberText {
    char text[kMaxNumberTextLength + 1];  // not terminated
    std::uint8_t size;

    std::string_view view() const { return {text, size}; }
};

// Writes the text of value into out (room for kMaxNumberTextLength
// characters) and returns its length.
std::size_t writeNumberText(float value, char* out);

// printf's "%.*g" of a finite float widened to double, for a precision of 1
// to 17, into out (room for kMaxGeneralLength characters): the float's exact
// decimal expansion rounded half to even, as glibc's printf rounds it.
// Returns 0, writing nothing, for values it leaves to the caller: NaN,
// infinities, and some magnitudes below 2^-36 (those whose 24-bit
// significand has a binary exponent below -60) or from 2^63 on.
inline constexpr std::size_t kMaxGeneralLength = 32;
std::size_t writeGeneral(float value, int precision, char* out);

inline NumberText formatNumber(float value)
{
    NumberText t;
    t.size = static_cast<std::uint8_t>(writeNumberText(value, t.text));
    return t;
}

// The same text as a string; it fits the string's own room, so making it
// does not allocate.
inline std::string numberText(float value)
{
    return std::string(formatNumber(value).view());
}

}  // namespace base
