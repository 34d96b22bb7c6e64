// A 7-day trend of one reading over a 20,000-row history, three ways: every
// row's record decoded into a snapshot (how the trend was drawn before the
// cache), every row's number taken from its record (/api/history), and the
// trend cache's buckets written as /api/trend's JSON. Plus what seeding the
// cache from those rows costs once at start.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "acquisition/velko_record.h"
#include "tests/support/iso_utc.h"
#include "tools/sinks/page.h"
#include "tools/sinks/trend_cache.h"
#include "tools/store/stored_record.h"

namespace {

constexpr std::size_t kRows = 20000;
constexpr std::int64_t kStep = 30;  // seconds between rounds: 20,000 rows are a week

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}


// A record of device 1 with phase A at voltsX100 / 100 V.
std::vector<unsigned char> record(int voltsX100)
{
    std::vector<unsigned char> r(acquisition::kSize, 0);
    r[0] = 1;
    r[34] = static_cast<unsigned char>(voltsX100 & 0xFF);
    r[35] = static_cast<unsigned char>(voltsX100 >> 8);
    r[134] = 2026 & 0xFF;
    r[135] = 2026 >> 8;
    r[136] = 12;
    r[137] = 18;
    return r;
}

const std::vector<velko_store::HistoryRow>& rows()
{
    static const std::vector<velko_store::HistoryRow> r = [] {
        std::vector<velko_store::HistoryRow> out;
        const std::int64_t end = now();
        for (std::size_t i = 0; i < kRows; ++i) {
            const auto t = end - static_cast<std::int64_t>(kRows - 1 - i) * kStep;
            out.push_back({static_cast<std::int64_t>(i + 1), 1, isoUtc(t),
                           record(22000 + static_cast<int>(i % 2000))});
        }
        return out;
    }();
    return r;
}

void BM_TrendDecodingEveryRecord(benchmark::State& state)
{
    for (auto _ : state) {
        double sum = 0;
        for (const auto& row : rows()) {
            sum += velko_store::decodeRecord(row.record)["A相电压"].asDouble();
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_TrendDecodingEveryRecord)->Unit(benchmark::kMillisecond);

void BM_HistoryPointsFromRecords(benchmark::State& state)
{
    for (auto _ : state) {
        const auto points = velko_sinks::historyPoints(rows(), "A相电压", 7 * 24 * 60, 600);
        benchmark::DoNotOptimize(velko_sinks::historyJson(1, "A相电压", points));
    }
}
BENCHMARK(BM_HistoryPointsFromRecords)->Unit(benchmark::kMillisecond);

void BM_TrendFromCache(benchmark::State& state)
{
    velko_sinks::TrendCache cache({"A相电压", "A相电流", "总有功功率"});
    for (const auto& row : rows()) {
        cache.add(row);
    }
    const auto* reading = velko_wire::readingByKey("A相电压");
    for (auto _ : state) {
        const auto series = cache.series(1, "A相电压", 7 * 86400, now());
        benchmark::DoNotOptimize(velko_sinks::trendJson(1, *reading, series));
    }
}
BENCHMARK(BM_TrendFromCache)->Unit(benchmark::kMicrosecond);

void BM_SeedCache(benchmark::State& state)
{
    for (auto _ : state) {
        velko_sinks::TrendCache cache({"A相电压", "A相电流", "总有功功率"});
        for (const auto& row : rows()) {
            cache.add(row);
        }
        benchmark::DoNotOptimize(cache.lastRow(1));
    }
}
BENCHMARK(BM_SeedCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
