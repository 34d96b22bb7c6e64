// The shortest number texts: every text reads back as the same value, bit
// for bit, and is as short as any that does; over random bit
// patterns and the values at the edges (subnormals, signed zeros, the
// largest, whole numbers, powers of ten).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tools/common/number_text.h"

namespace {

using velko_common::shortestText;

template <typename T>
struct Traits;
template <>
struct Traits<double> {
    using Bits = std::uint64_t;
    static double read(const std::string& s) { return std::strtod(s.c_str(), nullptr); }
};
template <>
struct Traits<float> {
    using Bits = std::uint32_t;
    static float read(const std::string& s) { return std::strtof(s.c_str(), nullptr); }
};

template <typename T>
typename Traits<T>::Bits bitsOf(T v)
{
    typename Traits<T>::Bits b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A JSON number: no leading '+', no leading zeros, digits on both sides of
// a point.
const std::regex kJsonNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");

// The length of the shortest text printf makes that reads back as `v`: with
// an exponent and the fewest significant digits, or without one and the
// fewest decimals, whichever is shorter. More digits never stop a text from
// reading back, so the fewest are found by halving.
template <typename T>
std::size_t shortestPrintfLength(T v)
{
    char buf[512];
    const auto fewest = [&](const char* format, int lo, int hi) {
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            std::snprintf(buf, sizeof buf, format, mid, static_cast<double>(v));
            if (bitsOf(Traits<T>::read(buf)) == bitsOf(v)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        std::snprintf(buf, sizeof buf, format, lo, static_cast<double>(v));
        return std::strlen(buf);
    };
    const std::size_t withExponent = fewest("%.*e", 0, 16);
    std::snprintf(buf, sizeof buf, "%.0e", static_cast<double>(v));
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    // Without an exponent, the text has at least exponent + 1 digits, or
    // "0." and -exponent digits: longer than any with one past 24 characters.
    if (exponent >= 24 || -exponent >= 24) {
        return withExponent;
    }
    // The first significant digit is at the exponent's place.
    const int first = std::max(0, -exponent - 1);
    return std::min(withExponent, fewest("%.*f", first, first + 20));
}

// What must hold for every finite value: the text reads back as it, is a
// JSON number, and is as short as the shortest of printf's that does.
template <typename T>
void checkShortest(T v, const char* what)
{
    const std::string text = shortestText(v);
    ASSERT_EQ(bitsOf(Traits<T>::read(text)), bitsOf(v))
        << what << ": " << text << " does not read back";
    EXPECT_TRUE(std::regex_match(text, kJsonNumber)) << what << ": " << text;
    EXPECT_EQ(text.size(), shortestPrintfLength(v)) << what << ": " << text;
}

template <typename T>
void checkRandom(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::size_t checked = 0;
    while (checked < count) {
        const auto bits = static_cast<typename Traits<T>::Bits>(gen());
        T v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) {
            continue;
        }
        checkShortest(v, "random");
        if (::testing::Test::HasFailure()) {
            return;
        }
        ++checked;
    }
}

TEST(ShortestText, RandomDoublesReadBackAndAreShortest)
{
    checkRandom<double>(100000, 20260318);
}

TEST(ShortestText, RandomFloatsReadBackAndAreShortest)
{
    checkRandom<float>(100000, 20260319);
}

TEST(ShortestText, ValuesAtTheEdges)
{
    const std::vector<double> doubles = {
        0.0,
        DBL_MIN,
        DBL_MAX,
        -DBL_MAX,
        DBL_TRUE_MIN,
        -DBL_TRUE_MIN,
        DBL_MIN / 3,
        DBL_EPSILON,
        1.0,
        -1.0,
        65535.0,
        4294967295.0,
        9007199254740992.0 /* 2^53 */,
        9007199254740993.0,
        1e15,
        1e16,
        1e21,
        1e22,
        1e23,
        1e-5,
        1e-7,
        1e-300,
        0.1,
        0.2,
        0.3,
        311.9,
        123456.789,
        5e-324,
    };
    for (double d : doubles) {
        checkShortest(d, "double");
    }
    for (int e = -307; e <= 308; ++e) {
        checkShortest(std::pow(10.0, e), "a power of ten");
    }
    const std::vector<float> floats = {
        0.0f,        FLT_MIN,     FLT_MAX, -FLT_MAX, FLT_TRUE_MIN, -FLT_TRUE_MIN,
        FLT_MIN / 3, FLT_EPSILON, 1.0f,    65535.0f, 16777216.0f,  16777217.0f,
        220.1f,      22.05f,      0.985f,  6553.5f,  1e-10f,       3e38f,
    };
    for (float f : floats) {
        checkShortest(f, "float");
    }
    for (int e = -37; e <= 38; ++e) {
        checkShortest(std::pow(10.0f, static_cast<float>(e)), "a float power of ten");
    }
    for (int i = -100000; i <= 100000; i += 7) {
        checkShortest(static_cast<double>(i), "a whole number");
        checkShortest(static_cast<float>(i), "a whole float");
    }
}

// The texts themselves where the value decides them: the readings as the
// driver computes them, in single precision, and the round times.
TEST(ShortestText, TheTextsOfKnownValues)
{
    struct FloatCase {
        float value;
        const char* text;
    };
    const FloatCase floats[] = {
        {2205.0f / 100.0f, "22.05"},
        {1234.0f / 800.0f, "1.5425"},
        {985.0f / 1000.0f, "0.985"},
        {22010.0f / 100.0f, "220.1"},
        {65535.0f / 10.0f, "6553.5"},
        {65535.0f, "65535"},
        {-0.0f, "-0"},
        {0.0f, "0"},
    };
    for (const auto& c : floats) {
        EXPECT_EQ(shortestText(c.value), c.text);
    }
    struct DoubleCase {
        double value;
        const char* text;
    };
    const DoubleCase doubles[] = {
        {311.9, "311.9"}, {3119.0 / 10.0, "311.9"},
        {250.0, "250"},   {-0.0, "-0"},
        {0.1, "0.1"},     {1e21, "1e+21"},
        {1e-7, "1e-07"},  {static_cast<double>(220.1f), "220.10000610351562"},
    };
    for (const auto& c : doubles) {
        EXPECT_EQ(shortestText(c.value), c.text);
    }
    EXPECT_EQ(shortestText(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(shortestText(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
