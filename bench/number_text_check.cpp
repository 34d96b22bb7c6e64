// Checks the number text against boost::lexical_cast<std::string>(float), and
// the 17-digit general form that the snapshot text writes its reals with
// against printf's "%.17g", for every float whose bit pattern lies in a
// range, on several threads, and prints the first mismatches. Exit status 1
// on any mismatch.
//
// Usage: number_text_check [first-bits last-bits] [threads]
//   default: every float from 0.001 to 1e6, both signs
//   number_text_check 0 0xffffffff 4   every float (about 4.3e9 values)
#include "base/number_text.h"

#include <boost/lexical_cast.hpp>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::uint32_t bitsOf(float f)
{
    std::uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

struct Range {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

std::atomic<std::uint64_t> gMismatches{0};
std::mutex gPrint;

constexpr int kRealPrecision = 17;  // jsoncpp's "%.17g"

void mismatch(std::uint32_t bits, std::string_view text, const char* expected)
{
    if (gMismatches.fetch_add(1) < 20) {
        const std::lock_guard<std::mutex> lock(gPrint);
        std::printf("0x%08" PRIx32 ": \"%.*s\" expected \"%s\"\n", bits,
                    static_cast<int>(text.size()), text.data(), expected);
    }
}

void check(Range r)
{
    for (std::uint64_t b = r.first; b <= r.last; ++b) {
        const auto bits = static_cast<std::uint32_t>(b);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        const base::NumberText t = base::formatNumber(f);
        const std::string expected = boost::lexical_cast<std::string>(f);
        if (t.view() != expected) {
            mismatch(bits, t.view(), expected.c_str());
        }
        // The general form leaves some values to its caller (0 written).
        char general[base::kMaxGeneralLength];
        const std::size_t n = base::writeGeneral(f, kRealPrecision, general);
        if (n != 0) {
            char printed[64];
            std::snprintf(printed, sizeof printed, "%.*g", kRealPrecision, static_cast<double>(f));
            if (std::string_view(general, n) != printed) {
                mismatch(bits, std::string_view(general, n), printed);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Range> ranges;
    if (argc >= 3) {
        ranges.push_back({std::strtoull(argv[1], nullptr, 0), std::strtoull(argv[2], nullptr, 0)});
    } else {
        const std::uint64_t lo = bitsOf(0.001F);
        const std::uint64_t hi = bitsOf(1e6F);
        ranges.push_back({lo, hi});
        ranges.push_back({lo | 0x80000000U, hi | 0x80000000U});
    }
    const unsigned threads = argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 4;

    // Split every range into one slice per thread.
    std::vector<Range> slices;
    std::uint64_t count = 0;
    for (const Range& r : ranges) {
        if (r.last < r.first || r.last > 0xFFFFFFFFULL) {
            std::fprintf(stderr, "number_text_check: bad range\n");
            return 2;
        }
        const std::uint64_t n = r.last - r.first + 1;
        count += n;
        for (unsigned i = 0; i < threads; ++i) {
            const std::uint64_t a = r.first + n * i / threads;
            const std::uint64_t b = r.first + n * (i + 1) / threads;
            if (b > a) {
                slices.push_back({a, b - 1});
            }
        }
    }
    std::vector<std::thread> workers;
    for (const Range& s : slices) {
        workers.emplace_back(check, s);
    }
    for (std::thread& w : workers) {
        w.join();
    }
    std::printf("%" PRIu64 " floats checked, %" PRIu64 " mismatches\n", count, gMismatches.load());
    return gMismatches.load() == 0 ? 0 : 1;
}
