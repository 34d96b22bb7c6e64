#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace base {

namespace {

constexpr int kSignificantDigits = 9;  // enough to tell every float apart
constexpr int kMaxPrecision = 17;
constexpr int kMaxFractionBits = 60;  // the fraction times ten stays within 64 bits
constexpr int kMaxIntegerShift = 39;  // a 24-bit significand shifted stays below 2^63

}  // namespace

std::size_t writeGeneral(float value, int precision, char* out)
{
    if (precision < 1 || precision > kMaxPrecision) {
        return 0;
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const int biased = static_cast<int>((bits >> 23) & 0xFFU);
    std::uint64_t significand = bits & 0x7FFFFFU;
    if (biased == 0xFF) {
        return 0;
    }
    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    if (biased == 0 && significand == 0) {
        *p++ = '0';
        return static_cast<std::size_t>(p - out);
    }
    int exponent = -149;  // value = significand * 2^exponent
    if (biased != 0) {
        significand |= 0x800000U;
        exponent = biased - 150;
    }
    if (exponent > kMaxIntegerShift || exponent < -kMaxFractionBits) {
        return 0;
    }

    // Significant digits, the decimal exponent of the first, and whether any
    // nonzero digit follows the ones kept.
    char digits[kMaxPrecision + 2];
    int count = 0;
    int decimalExponent = -1;
    bool sticky = false;
    const int wanted = precision + 1;  // one more, to round on
    std::uint64_t fraction = 0;
    int shift = 0;
    std::uint64_t integer = significand;
    if (exponent >= 0) {
        integer = significand << exponent;
    } else {
        shift = -exponent;
        integer = significand >> shift;
        fraction = significand & ((std::uint64_t{1} << shift) - 1);
    }
    if (integer != 0) {
        char text[24];
        const std::to_chars_result r = std::to_chars(text, text + sizeof text, integer);
        const int length = static_cast<int>(r.ptr - text);
        decimalExponent = length - 1;
        for (int i = 0; i < length; ++i) {
            if (count < wanted) {
                digits[count++] = text[i];
            } else if (text[i] != '0') {
                sticky = true;
            }
        }
    }
    const std::uint64_t mask = shift == 0 ? 0 : (std::uint64_t{1} << shift) - 1;
    while (fraction != 0 && count < wanted) {
        fraction *= 10;
        const auto d = static_cast<char>(fraction >> shift);
        fraction &= mask;
        if (count == 0 && d == 0) {
            --decimalExponent;  // a leading zero of the fraction
            continue;
        }
        digits[count++] = static_cast<char>('0' + d);
    }
    sticky = sticky || fraction != 0;

    // Round half to even at `precision` digits.
    if (count > precision) {
        const char next = digits[precision];
        const bool odd = ((digits[precision - 1] - '0') & 1) != 0;
        count = precision;
        if (next > '5' || (next == '5' && (sticky || odd))) {
            int i = count - 1;
            while (i >= 0 && digits[i] == '9') {
                digits[i--] = '0';
            }
            if (i >= 0) {
                ++digits[i];
            } else {
                digits[0] = '1';  // 9.99... became 10.0...
                for (int j = 1; j < count; ++j) {
                    digits[j] = '0';
                }
                ++decimalExponent;
            }
        }
    }
    while (count > 1 && digits[count - 1] == '0') {
        --count;  // %g drops trailing zeros
    }

    constexpr int kLowestFixedExponent = -4;
    if (decimalExponent < kLowestFixedExponent || decimalExponent >= precision) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
            p += count - 1;
        }
        *p++ = 'e';
        *p++ = decimalExponent < 0 ? '-' : '+';
        const int magnitude = decimalExponent < 0 ? -decimalExponent : decimalExponent;
        if (magnitude < 10) {
            *p++ = '0';
        }
        p = std::to_chars(p, p + 3, magnitude).ptr;  // at most 45
    } else if (decimalExponent >= 0) {
        for (int i = 0; i <= decimalExponent; ++i) {
            *p++ = i < count ? digits[i] : '0';
        }
        if (count > decimalExponent + 1) {
            *p++ = '.';
            const int rest = count - decimalExponent - 1;
            std::memcpy(p, digits + decimalExponent + 1, static_cast<std::size_t>(rest));
            p += rest;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = -1; i > decimalExponent; --i) {
            *p++ = '0';
        }
        std::memcpy(p, digits, static_cast<std::size_t>(count));
        p += count;
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t writeNumberText(float value, char* out)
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
    if (const std::size_t n = writeGeneral(value, kSignificantDigits, out)) {
        return n;
    }
    // The precision form of to_chars is defined as printf's "%.9g" in the C
    // locale; the widening is exact, so the digits are those of the float.
    const std::to_chars_result r =
        std::to_chars(out, out + kMaxNumberTextLength, static_cast<double>(value),
                      std::chars_format::general, kSignificantDigits);
    // Cannot fail: no finite float needs more than kMaxNumberTextLength characters.
    return r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - out) : 0;
}

}  // namespace base
