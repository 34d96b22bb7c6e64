// The number text against the text boost::lexical_cast<std::string>(float)
// gives, which alarm messages and rule values have always carried: special
// values, subnormals, the limits, every power of ten a float holds, the
// readings the meter sends, and a large random sample of bit patterns.
#include "base/number_text.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Copying the bytes keeps the exact pattern without breaking the aliasing rules, so subnormals and
// NaN payloads that are awkward to write as literals can be reached: 0x00400000 gives 2^-127.
float fromBits(std::uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t bitsOf(float f)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Compares one value; the bit pattern names it in a failure.
void expectSameText(float value)
{
    const std::string expected = boost::lexical_cast<std::string>(value);
    const base::NumberText t = base::formatNumber(value);
    // The assertion returns from this helper alone, so a caller's loop goes on to its next value
    // unless it checks for a fatal failure itself.
    ASSERT_LE(t.size, base::kMaxNumberTextLength);
    // Comparing texts rather than floats tells -0 from 0 and lets a NaN match, neither of which ==
    // on the values would do.
    EXPECT_EQ(std::string(t.view()), expected) << "bits 0x" << std::hex << bitsOf(value);
    EXPECT_EQ(base::numberText(value), expected) << "bits 0x" << std::hex << bitsOf(value);
}

TEST(NumberTextMatchesLexicalCast, KnownTexts)
{
    // The texts themselves, so the oracle is checked too.
    const std::pair<float, const char*> cases[] = {
        {0.0F, "0"},
        {-0.0F, "-0"},
        {229.9F, "229.899994"},
        {220.1F, "220.100006"},
        {1e10F, "1e+10"},
        {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
        {-std::numeric_limits<float>::max(), "-3.40282347e+38"},
        {-std::numeric_limits<float>::min(), "-1.17549435e-38"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(base::formatNumber(c.first).view()), c.second) << c.second;
        expectSameText(c.first);
    }
}

TEST(NumberTextMatchesLexicalCast, SpecialValuesAndLimits)
{
    using L = std::numeric_limits<float>;
    // Some literals round before they are tested: 16777217 is 2^24 + 1, which a float cannot hold,
    // so it becomes 16777216, and 999999999 becomes 1e9.
    const float values[] = {0.0F,
                            -0.0F,
                            L::min(),
                            L::max(),
                            L::lowest(),
                            L::epsilon(),
                            L::denorm_min(),
                            L::infinity(),
                            -L::infinity(),
                            L::quiet_NaN(),
                            -L::quiet_NaN(),
                            L::signaling_NaN(),
                            fromBits(0x7FC00001U),
                            fromBits(0xFFFFFFFFU),  // NaNs with payloads
                            fromBits(0x007FFFFFU),
                            fromBits(0x807FFFFFU),  // largest subnormals
                            fromBits(0x00000002U),
                            fromBits(0x00400000U),  // more subnormals
                            std::nextafter(L::min(), 0.0F),
                            std::nextafter(1.0F, 2.0F),
                            std::nextafter(1.0F, 0.0F),
                            0.1F,
                            0.5F,
                            1.0F,
                            -1.0F,
                            65535.0F,
                            16777216.0F,
                            16777217.0F,
                            4294967296.0F,
                            123456789.0F,
                            0.000123456789F,
                            9.99999944e-10F,
                            999999999.0F,
                            1e9F,
                            1e-5F,
                            1e-4F,
                            0.0001F,
                            100000000.0F,
                            999999.938F};
    for (const float v : values) {
        expectSameText(v);
    }
}

TEST(NumberTextMatchesLexicalCast, EveryPowerOfTenAndItsNeighbours)
{
    // The range runs from 1e-45, which rounds to the smallest subnormal, to 1e38, the last power
    // below the float maximum. At e = 38 the products 5 * p and 9.99999 * p overflow, so infinity
    // is compared there too.
    for (int e = -45; e <= 38; ++e) {
        const float p = std::pow(10.0F, static_cast<float>(e));
        for (const float v :
             {p, -p, std::nextafter(p, 0.0F),
              std::nextafter(p, std::numeric_limits<float>::infinity()), 5.0F * p, 9.99999F * p}) {
            expectSameText(v);
        }
    }
}

// Every reading a 16-bit register gives under each divisor of the snapshot.
TEST(NumberTextMatchesLexicalCast, EveryRegisterReadingUnderEveryDivisor)
{
    for (const float divisor : {1.0F, 10.0F, 100.0F, 1000.0F, 800.0F}) {
        // The counter is wider than 16 bits because a 16-bit one would wrap at 0xFFFF and the loop
        // would not end. For example, w = 2299 under divisor 10 gives 229.9F.
        for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
            expectSameText(static_cast<float>(w) / divisor);
        }
    }
}

TEST(NumberTextMatchesLexicalCast, RandomBitPatterns)
{
    // A fixed seed repeats the same sample on every run with the same library, so a failing
    // pattern can be reproduced.
    std::mt19937 random(20240307);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 300000; ++i) {
        expectSameText(fromBits(bits(random)));
        // Stops after an oversized text; plain text mismatches are not fatal and let the loop run
        // on.
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The general form at every precision against printf itself, over the
// register readings and random floats; it leaves to its caller only the
// values it says it may.
TEST(GeneralForm, IsPrintfsAtEveryPrecision)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> bits;
    std::vector<float> values;
    for (const float divisor : {1.0F, 10.0F, 100.0F, 1000.0F, 800.0F}) {
        for (std::uint32_t w = 0; w <= 0xFFFF; w += 7) {
            values.push_back(static_cast<float>(w) / divisor);
        }
    }
    for (int i = 0; i < 20000; ++i) {
        values.push_back(fromBits(bits(random)));
    }
    // %g picks its form after rounding. 1e-4F is really about 9.99999975e-5, so precision 7 rounds
    // it up to 0.0001 in fixed form, while precision 8 keeps 9.9999997e-05.
    for (const float v : {0.5F, 0.25F, 2.5F, 1.5F, 1e-4F, 9.9999997e-5F, 99999.995F, 0.1F}) {
        values.push_back(v);  // ties and edges of the fixed form
    }
    int done = 0;
    for (const float v : values) {
        for (int precision = 1; precision <= 17; ++precision) {
            char out[base::kMaxGeneralLength];
            const std::size_t n = base::writeGeneral(v, precision, out);
            const float magnitude = std::fabs(v);
            // Zero is excluded from the small range, so it must be written. The bounds are uneven:
            // 2^-36 itself must be written, but 2^63 may be left.
            const bool mayBeLeft =
                std::isnan(v) || std::isinf(v) ||
                (magnitude != 0.0F && (magnitude < 0x1p-36F || magnitude >= 0x1p63F));
            // A length of 0 means the value was declined. Being allowed to decline is no duty: a
            // text returned for such a value is still compared below.
            if (n == 0) {
                EXPECT_TRUE(mayBeLeft) << "left, bits 0x" << std::hex << bitsOf(v);
                continue;
            }
            char expected[64];
            std::snprintf(expected, sizeof expected, "%.*g", precision, static_cast<double>(v));
            // The text is built from the returned length, so no terminator is needed in the
            // buffer.
            ASSERT_EQ(std::string(out, n), expected)
                << "precision " << precision << ", bits 0x" << std::hex << bitsOf(v);
            ++done;
        }
    }
    // Guards against a run that compares little. The register readings alone give 9363 values for
    // each of 5 divisors at 17 precisions, 795855 comparisons, and none of them may be left.
    EXPECT_GT(done, 100000);
}

}  // namespace
