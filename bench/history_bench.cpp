// HistoryStore::save with the device's rows at the retention limit (every
// save adds one row and drops the oldest) against an empty history, and the
// limit's size: the cost of a save must not grow with the rows kept.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/store/history_store.h"

namespace {

// Arguments: rows of the device before the timed saves; the retention
// limit is that number (0: a limit no save reaches).
void BM_Save(benchmark::State& state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    TempDir dir;
    velko_store::HistoryStore h(dir.file("h.db"), rows == 0 ? 1000000000 : rows);
    std::vector<unsigned char> record(141, 0x5A);
    for (std::size_t i = 0; i < rows; ++i) {
        h.save(1, "2024-03-07T08:05:02+00:00", record.data(), record.size());
    }
    for (auto _ : state) {
        record[10] = static_cast<unsigned char>(record[10] + 1);
        benchmark::DoNotOptimize(
            h.save(1, "2024-03-07T08:05:02+00:00", record.data(), record.size()).id);
    }
    state.counters["rows"] = static_cast<double>(h.count(1));
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1000)->Arg(99000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
