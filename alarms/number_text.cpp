#include "alarms/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace number_text {

namespace {
constexpr int kSignificantDigits = 9;  // enough to tell every float apart
}

std::size_t write(float value, char* out)
{
    char* p = out;
    if (std::signbit(value) && (std::isnan(value) || std::isinf(value))) {
        *p++ = '-';
    }
    if (std::isnan(value)) {
        std::memcpy(p, "nan", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (std::isinf(value)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    // The precision form of to_chars is defined as printf's "%.9g" in the C
    // locale; the widening is exact, so the digits are those of the float.
    const std::to_chars_result r = std::to_chars(out, out + kMaxLength, static_cast<double>(value),
                                                 std::chars_format::general, kSignificantDigits);
    // Cannot fail: no finite float needs more than kMaxLength characters.
    return r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0;
}

}  // namespace number_text
