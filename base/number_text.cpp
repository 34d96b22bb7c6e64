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
// Within these the digits come from 32-bit words, as cheap on the 32-bit
// target as anywhere: a 24-bit significand shifted left by up to 8 bits, and
// a fraction of up to 28 bits, which times ten stays below 2^32. That covers
// every float from 2^-5 to 2^32, the snapshot's readings among them.
constexpr int kMaxShift32 = 8;
constexpr int kMaxFractionBits32 = 28;
// Two digits at a step while a fraction of up to 25 bits times 100 stays
// below 2^32.
constexpr int kMaxPairFractionBits = 25;

// "00", "01", ... "99".
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text{}
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// The leading significant decimal digits of a value, as numbers 0..9, with
// the decimal exponent of the first and whether a nonzero digit follows the
// ones kept. The counters are the caller's locals, copied into locals of
// each step's own: the digit stores (bytes, which may alias anything) would
// otherwise make every step reload and store them.
struct Digits {
    std::uint8_t* digit;
    int& count;
    int wanted;  // digits to keep: the precision and one to round on
    int& exponent;
    bool& sticky;
};

// The integer part, nonzero, as the first digits.
inline void integerDigits(std::uint32_t v, const Digits& d)
{
    std::uint8_t reversed[10];
    int n = 0;
    do {
        const std::uint32_t q = v / 10;
        reversed[n++] = static_cast<std::uint8_t>(v - q * 10);
        v = q;
    } while (v != 0);
    d.exponent = n - 1;
    const int kept = n < d.wanted ? n : d.wanted;
    for (int i = 0; i < kept; ++i) {
        d.digit[i] = reversed[n - 1 - i];
    }
    bool sticky = false;
    for (int i = n - 1 - kept; i >= 0; --i) {
        sticky = sticky || reversed[i] != 0;
    }
    d.sticky = sticky;
    d.count = kept;
}

inline void integerDigits(std::uint64_t v, const Digits& d)
{
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    const int n = static_cast<int>(r.ptr - text);
    d.exponent = n - 1;
    const int kept = n < d.wanted ? n : d.wanted;
    for (int i = 0; i < kept; ++i) {
        d.digit[i] = static_cast<std::uint8_t>(text[i] - '0');
    }
    bool sticky = false;
    for (int i = kept; i < n; ++i) {
        sticky = sticky || text[i] != '0';
    }
    d.sticky = sticky;
    d.count = kept;
}

// The digits of a nonzero binary fraction f / 2^shift after those of the
// integer part, until the wanted digits are there; without an integer part,
// leading zeros lower the exponent instead. The expansion ends after as
// many digits as f has bits below its lowest one, zeros beyond.
template <typename Word>
void fractionDigits(Word f, int shift, const Digits& d)
{
    const Word mask = (Word{1} << shift) - 1;
    int count = d.count;
    if (count == 0) {
        int exponent = d.exponent;
        Word first = 0;
        do {
            f *= 10;
            first = f >> shift;
            f &= mask;
            --exponent;
        } while (first == 0);
        d.exponent = exponent + 1;
        d.digit[count++] = static_cast<std::uint8_t>(first);
    }
    if (f != 0) {
        int lowestBit = 0;
        for (Word w = f; (w & 1U) == 0; w >>= 1) {
            ++lowestBit;
        }
        const int left = shift - lowestBit;  // digits the expansion still has
        const int room = d.wanted - count;
        const int n = left < room ? left : room;
        std::uint8_t* digit = d.digit + count;
        for (int i = 0; i < n; ++i) {
            f *= 10;
            digit[i] = static_cast<std::uint8_t>(f >> shift);
            f &= mask;
        }
        count += n;
    }
    d.count = count;
    d.sticky = d.sticky || f != 0;
}

// Rounds half to even at `precision` digits and drops trailing zeros, as
// %g does; returns the digits left.
inline int roundDigits(std::uint8_t* digit, int count, int precision, bool sticky, int& exponent)
{
    if (count > precision) {
        const std::uint8_t next = digit[precision];
        const bool odd = (digit[precision - 1] & 1U) != 0;
        count = precision;
        if (next > 5 || (next == 5 && (sticky || odd))) {
            int i = count - 1;
            while (i >= 0 && digit[i] == 9) {
                digit[i--] = 0;
            }
            if (i >= 0) {
                ++digit[i];
            } else {
                digit[0] = 1;  // 9.99... became 10.0...
                for (int j = 1; j < count; ++j) {
                    digit[j] = 0;
                }
                ++exponent;
            }
        }
    }
    while (count > 1 && digit[count - 1] == 0) {
        --count;
    }
    return count;
}

// Writes n digits as characters: short runs, done in place.
inline char* putDigits(char* p, const std::uint8_t* digit, int n)
{
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<char>('0' + digit[i]);
    }
    return p + n;
}

inline char* putZeros(char* p, int n)
{
    for (int i = 0; i < n; ++i) {
        p[i] = '0';
    }
    return p + n;
}

// The %g form: the exponent form below 1e-4 and from 10^precision on, the
// fixed form between.
char* writeDigits(const std::uint8_t* digit, int count, int exponent, int precision, char* p)
{
    constexpr int kLowestFixedExponent = -4;
    if (exponent < kLowestFixedExponent || exponent >= precision) {
        *p++ = static_cast<char>('0' + digit[0]);
        if (count > 1) {
            *p++ = '.';
            p = putDigits(p, digit + 1, count - 1);
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;  // at most 45
        *p++ = static_cast<char>('0' + magnitude / 10);
        *p++ = static_cast<char>('0' + magnitude % 10);
    } else if (exponent >= 0) {
        const int integerDigits = exponent + 1;
        if (count > integerDigits) {
            p = putDigits(p, digit, integerDigits);
            *p++ = '.';
            p = putDigits(p, digit + integerDigits, count - integerDigits);
        } else {
            p = putDigits(p, digit, count);
            p = putZeros(p, integerDigits - count);
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        p = putZeros(p, -exponent - 1);
        p = putDigits(p, digit, count);
    }
    return p;
}

// The next decimal digit of a fraction f / 2^shift: ten times it is
// 5f / 2^(shift - 1), so the fraction keeps one bit less each digit and a
// 64-bit one soon fits 32 bits.
template <typename Word>
std::uint32_t nextDigit(Word& f, int& shift)
{
    f *= 5;
    --shift;
    const auto d = static_cast<std::uint32_t>(f >> shift);
    f &= (Word{1} << shift) - 1;
    return d;
}

// The digits of a nonzero fraction f / 2^shift (at most 28 bits) written in
// place at p, `wanted` of them unless its expansion ends first; returns the
// end, with f what is left.
inline __attribute__((always_inline)) char* fractionDigits(std::uint32_t& f, int shift, int wanted,
                                                           char* p)
{
    // The expansion ends after as many digits as f has bits above its
    // lowest one; zeros beyond.
    const int left = shift - __builtin_ctz(f);
    const int n = left < wanted ? left : wanted;
    int i = 0;
    // A digit or three with a bit less each, until two at a time fit.
    while (shift > kMaxPairFractionBits && i < n) {
        p[i++] = static_cast<char>('0' + nextDigit(f, shift));
    }
    const std::uint32_t mask = (std::uint32_t{1} << shift) - 1;
    char* q = p + i;
    for (char* const pairsEnd = q + ((n - i) & ~1); q != pairsEnd; q += 2) {
        f *= 100;
        std::memcpy(q, kDigitPairs.text + 2 * (f >> shift), 2);
        f &= mask;
    }
    if (((n - i) & 1) != 0) {
        f *= 10;
        *q++ = static_cast<char>('0' + (f >> shift));
        f &= mask;
    }
    return q;
}

#if defined(__SIZEOF_INT128__)
// On a 64-bit core the digits of a fixed-form fraction come from one
// product: the k digits kept of f / 2^shift are f 5^k / 2^(shift - k)
// rounded half to even, within 64 bits for a fraction of up to 23 bits and
// k up to 16 (and within 128 for a significand of 24 bits and up to 20
// digits). The 32-bit target makes those products and the divisions that
// split them by library calls, and takes the digits a step at a time below.
#define VELKO_NUMBER_TEXT_WIDE 1
using Wide = unsigned __int128;

constexpr std::uint64_t power(std::uint64_t base, int n)
{
    std::uint64_t p = 1;
    for (int i = 0; i < n; ++i) {
        p *= base;
    }
    return p;
}
struct Powers {
    std::uint64_t of5[17];
    std::uint64_t of10[18];
    constexpr Powers() : of5{}, of10{}
    {
        for (int i = 0; i < 17; ++i) {
            of5[i] = power(5, i);
        }
        for (int i = 0; i < 18; ++i) {
            of10[i] = power(10, i);
        }
    }
};
constexpr Powers kPowers;
constexpr std::uint64_t kEightDigits = 100000000;

// Four and eight digits of a number below 10^4 and 10^8, leading zeros
// included.
inline void putFour(char* p, std::uint32_t v)
{
    constexpr std::uint32_t kTwoDigits = 100;
    const std::uint32_t high = (v * 5243U) >> 19U;  // v / 100 for v below 43699
    std::memcpy(p, kDigitPairs.text + 2 * high, 2);
    std::memcpy(p + 2, kDigitPairs.text + 2 * (v - high * kTwoDigits), 2);
}
inline void putEight(char* p, std::uint32_t v)
{
    constexpr std::uint32_t kFourDigits = 10000;
    const std::uint32_t high = v / kFourDigits;
    putFour(p, high);
    putFour(p + 4, v - high * kFourDigits);
}

// The `count` digits of v (below 10^count, count 1 to 17), leading zeros
// included, at p; returns p + count. Below 9 digits, up to the next four or
// eight places after them are written over too, with zeros.
[[gnu::always_inline]] inline char* putDigits64(char* p, std::uint64_t v, int count)
{
    if (count <= 4) {
        putFour(p, static_cast<std::uint32_t>(v * kPowers.of10[4 - count]));
    } else if (count <= 8) {
        putEight(p, static_cast<std::uint32_t>(v * kPowers.of10[8 - count]));
    } else {
        if (count > 16) {
            const std::uint64_t lead = v / kPowers.of10[16];
            *p++ = static_cast<char>('0' + lead);
            v -= lead * kPowers.of10[16];
            --count;
        }
        // The high digits in the first eight places, the last eight after them.
        const std::uint64_t high = v / kEightDigits;
        putEight(p, static_cast<std::uint32_t>(high * kPowers.of10[16 - count]));
        putEight(p + count - 8, static_cast<std::uint32_t>(v - high * kEightDigits));
    }
    return p + count;
}

// The end of a text of digits, with the trailing zeros of its fraction (and
// the point, when nothing is left after it) dropped; a nonzero digit stands
// before end or the point does.
inline char* dropTrailingZeros(char* end)
{
    while (end[-1] == '0') {
        --end;
    }
    if (end[-1] == '.') {
        --end;
    }
    return end;
}

// The point and the k fraction digits of f / 2^shift (f nonzero, at most
// 23 bits) at p, rounded half to even on the digits after them, trailing
// zeros dropped; returns the end, or nullptr when the rounding carries into
// the integer part or is the integer's own (no fraction digit kept).
inline char* roundedFraction(std::uint32_t f, int shift, int k, char* p)
{
    if (k == 0) {
        return nullptr;
    }
    const std::uint64_t x = std::uint64_t{f} * kPowers.of5[k];
    std::uint64_t digits = 0;
    if (shift > k) {
        const int r = shift - k;
        digits = x >> r;
        const std::uint64_t rest = x & ((std::uint64_t{1} << r) - 1);
        const std::uint64_t half = std::uint64_t{1} << (r - 1);
        if (rest > half || (rest == half && (digits & 1U) != 0)) {
            if (++digits == kPowers.of10[k]) {
                return nullptr;
            }
        }
    } else {
        digits = x << (k - shift);  // exact: the expansion ends within k digits
    }
    if (digits == 0) {
        return p;
    }
    *p++ = '.';
    return dropTrailingZeros(putDigits64(p, digits, k));
}

// "0." and up to three zeros before the `precision` digits of significand /
// 2^shift (below 1, from 1e-4 on), rounded half to even, trailing zeros
// dropped; returns the end, or nullptr for a value that takes the exponent
// form or whose rounding carries into another first digit.
inline char* smallFixed(std::uint32_t significand, int shift, int precision, char* p)
{
    const std::uint64_t lowest = kPowers.of10[precision - 1];
    Wide x = Wide{significand} * kPowers.of10[precision];  // times ten for each zero
    for (int zeros = 0; zeros < 4; ++zeros, x *= 10) {
        auto digits = static_cast<std::uint64_t>(x >> shift);
        if (digits < lowest) {
            continue;
        }
        const Wide rest = x & ((Wide{1} << shift) - 1);
        const Wide half = Wide{1} << (shift - 1);
        if (rest > half || (rest == half && (digits & 1U) != 0)) {
            if (++digits == kPowers.of10[precision]) {
                return nullptr;
            }
        }
        std::memcpy(p, "0.000", 5);  // those past the zeros are written over
        return dropTrailingZeros(putDigits64(p + 2 + zeros, digits, precision));
    }
    return nullptr;
}
#else
#define VELKO_NUMBER_TEXT_WIDE 0
#endif

// The fixed form written in place, digit by digit, for a value from 1e-4 to
// 2^32, the common case: no digit buffer, no second pass. Returns the end of
// the text, or nullptr where the value needs the exponent form or its
// rounding carries past the first significant digit; the caller then takes
// the general way.
char* writeFixed(std::uint32_t significand, int exponent, int precision, char* p)
{
    char* first = nullptr;  // the first significant digit
    char* end = nullptr;    // the end of the digits written
    bool all = false;       // every digit wanted written, the last to round on
    bool sticky = false;    // a nonzero digit follows those written
    if (exponent >= 0 || -exponent < 24) {
        // An integer part, and a fraction of at most 23 bits.
        if (exponent > kMaxShift32) {
            return nullptr;
        }
        const int shift = exponent >= 0 ? 0 : -exponent;
        std::uint32_t integer = exponent >= 0 ? significand << exponent : significand >> shift;
        std::uint32_t f = exponent >= 0 ? 0 : significand & ((std::uint32_t{1} << shift) - 1);
        int n = 1;
        constexpr std::uint32_t kTwoDigits = 100;
        constexpr std::uint32_t kThreeDigits = 1000;
        constexpr std::uint32_t kFourDigits = 10000;
        if (integer < 10) {
            *p = static_cast<char>('0' + integer);
        } else if (integer < kTwoDigits) {
            n = 2;
            std::memcpy(p, kDigitPairs.text + 2 * integer, 2);
        } else if (integer < kThreeDigits) {
            n = 3;
            const std::uint32_t hundreds = integer / kTwoDigits;
            p[0] = static_cast<char>('0' + hundreds);
            std::memcpy(p + 1, kDigitPairs.text + 2 * (integer - hundreds * kTwoDigits), 2);
        } else if (integer < kFourDigits) {
            n = 4;
            const std::uint32_t high = integer / kTwoDigits;
            std::memcpy(p, kDigitPairs.text + 2 * high, 2);
            std::memcpy(p + 2, kDigitPairs.text + 2 * (integer - high * kTwoDigits), 2);
        } else {
            for (std::uint32_t rest = integer / 10; rest != 0; rest /= 10) {
                ++n;
            }
            if (n > precision) {
                return nullptr;  // the exponent form, or rounding within the integer
            }
            char* q = p + n;
            do {
                const std::uint32_t next = integer / 10;
                *--q = static_cast<char>('0' + (integer - next * 10));
                integer = next;
            } while (integer != 0);
        }
        if (n > precision) {
            return nullptr;
        }
        first = p;
        p += n;
        if (f == 0) {
            return p;
        }
#if VELKO_NUMBER_TEXT_WIDE
        return roundedFraction(f, shift, precision - n, p);
#endif
        *p++ = '.';
        const int wanted = precision - n + 1;
        end = fractionDigits(f, shift, wanted, p);
        all = end - p == wanted;
        sticky = f != 0;
    } else {
        // 0.000d...: up to four zeros after the point, or the exponent form.
        // The whole significand is fraction, of up to 60 bits; from 28 on
        // the digits take 32-bit words.
        int shift = -exponent;
        if (shift > kMaxFractionBits) {
            return nullptr;
        }
#if VELKO_NUMBER_TEXT_WIDE
        return smallFixed(significand, shift, precision, p);
#endif
        std::uint64_t f = significand;
        *p++ = '0';
        *p++ = '.';
        std::uint32_t digit = 0;
        int zeros = -1;
        do {
            digit = nextDigit(f, shift);
            ++zeros;
        } while (digit == 0);
        if (zeros > 3) {
            return nullptr;
        }
        std::memcpy(p, "000", 3);  // those past the zeros are written over
        p += zeros;
        first = p;
        *p++ = static_cast<char>('0' + digit);
        const int wanted = precision;  // after the first
        int count = 0;
        while (shift > kMaxFractionBits32 && f != 0 && count < wanted) {
            p[count++] = static_cast<char>('0' + nextDigit(f, shift));
        }
        if (f != 0 && count < wanted) {
            auto rest = static_cast<std::uint32_t>(f);
            count = static_cast<int>(fractionDigits(rest, shift, wanted - count, p + count) - p);
            f = rest;
        }
        end = p + count;
        all = count == wanted;
        sticky = f != 0;
    }
    if (all) {
        // Round half to even on the last digit written, then drop it.
        const char next = *--end;
        char* last = end - 1;
        if (*last == '.') {
            --last;
        }
        if (next > '5' || (next == '5' && (sticky || ((*last - '0') & 1) != 0))) {
            while (*last == '9' || *last == '.') {
                if (last == first) {
                    return nullptr;  // 9.99... becomes 10: another layout
                }
                if (*last == '9') {
                    *last = '0';
                }
                --last;
            }
            ++*last;
        }
    }
    while (end[-1] == '0') {
        --end;  // %g drops trailing zeros of the fraction
    }
    if (end[-1] == '.') {
        --end;
    }
    return end;
}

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
    std::uint32_t significand = bits & 0x7FFFFFU;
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
    if (char* end = writeFixed(significand, exponent, precision, p)) {
        return static_cast<std::size_t>(end - out);
    }

    std::uint8_t digit[kMaxPrecision + 2];
    int count = 0;
    int decimalExponent = -1;
    bool sticky = false;
    const Digits d{digit, count, precision + 1, decimalExponent, sticky};
    if (exponent >= 0) {
        if (exponent <= kMaxShift32) {
            integerDigits(significand << exponent, d);
        } else {
            integerDigits(std::uint64_t{significand} << exponent, d);
        }
    } else {
        // A normal significand has 24 bits: an integer part below 2^24 shifts.
        const int shift = -exponent;
        if (shift < 24) {
            integerDigits(significand >> shift, d);
        }
        if (shift <= kMaxFractionBits32) {
            const std::uint32_t f = significand & ((std::uint32_t{1} << shift) - 1);
            if (f != 0) {
                fractionDigits(f, shift, d);
            }
        } else {
            // Beyond 24 bits of shift the whole significand is fraction.
            fractionDigits(std::uint64_t{significand}, shift, d);
        }
    }
    count = roundDigits(digit, count, precision, sticky, decimalExponent);
    return static_cast<std::size_t>(writeDigits(digit, count, decimalExponent, precision, p) - out);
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
