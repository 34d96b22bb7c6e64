// The text of a float as the alarm messages and rule values carry it: "%.9g"
// of the value widened to double, "nan"/"-nan" and "inf"/"-inf" for the
// special values (the text boost::lexical_cast<std::string>(float) gives).
// Written into a fixed buffer: no stream, no locale, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace number_text {

// The longest text: sign, nine digits, point, "e-45" ("-1.40129846e-45").
inline constexpr std::size_t kMaxLength = 15;

struct NumberText {
    char text[kMaxLength + 1];  // not terminated
    std::uint8_t size;

    std::string_view view() const { return {text, size}; }
};

// Writes the text of value into out (room for kMaxLength characters) and
// returns its length.
std::size_t write(float value, char* out);

inline NumberText format(float value)
{
    NumberText t;
    t.size = static_cast<std::uint8_t>(write(value, t.text));
    return t;
}

}  // namespace number_text
