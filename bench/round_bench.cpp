// Cost of the steady state: one complete polling round in threshold-table
// mode with the same readings every round, with changing ones, and with
// changing ones each followed by the snapshot text request (801); a snapshot
// rebuild alone, a snapshot request that finds the round time unchanged, the
// 801 with and without a new round before it, and rounds per second alone
// and while another thread requests the snapshot text back to back. Each
// reports its heap allocations per operation: "new/op" counts the global
// operator new, "heap/op" every heap allocation including the C allocator
// (jsoncpp keeps its strings with malloc).
//
// Run: build/native/bench/velko_bench
// Fixed iteration count (for callgrind): VELKO_BENCH_ITERATIONS=1000 velko_bench
// The timed loop of each benchmark that reports allocations is marked for
// the instruction counters (bench/bench_region.h): bench/instructions and
// bench/arm_instructions.
// The report goes to standard output. The driver's lines ("rvSize is",
// "velko::DeviceIoControl 801") go where VELKO_BENCH_DRIVER_OUT says:
// "null" (the default) /dev/null, "file" a new file in $TMPDIR, "pipe" a
// pipe that a third thread drains, as a log collector would.
// The rounds-per-second pair pins the polling thread to the first CPU the
// process may run on and the 801 thread to the second (run it under
// taskset -c A,B,C with idle cores), so neither shares a core with the other.
#include "bench/bench_region.h"
#include "control/control_codes.h"
#include "driver/velko.h"
#include "host/host_services.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

// ------------------------------------------------------ allocation counting

namespace {
std::atomic<std::size_t> gNewCalls{0};
std::atomic<std::size_t> gHeapAllocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
}

namespace {
void* countedNew(std::size_t size)
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* countedAlignedNew(std::size_t size, std::align_val_t alignment)
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size)
{
    return countedNew(size);
}
void* operator new[](std::size_t size)
{
    return countedNew(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t a)
{
    return countedAlignedNew(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return countedAlignedNew(size, a);
}
void operator delete(void* p) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}

// ------------------------------------------------------------- the clock

// The driver stamps every round with the wall clock's second (time()).
// Rounds here follow each other within microseconds, and far more slowly
// under an instruction counter, so with the system's clock the share of
// rounds that start a new second, and with it the instructions of a round,
// would depend on the speed of the run. Here the clock moves on one second
// with every round instead, as at a polling interval of one second: time()
// still reads the system's clock, whose cost stays in the figures, but
// returns the benchmark's second.
namespace {
std::atomic<std::time_t> gBenchSecond{1'800'000'000};  // 2027-01-15 08:00:00 UTC

using TimeFunction = std::time_t (*)(std::time_t*);
// The C library's own time(): with a 64-bit time_t on a 32-bit target the
// header names it __time64.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char* kSystemTimeName = "__time64";
#else
constexpr const char* kSystemTimeName = "time";
#endif
const TimeFunction gSystemTime =
    reinterpret_cast<TimeFunction>(dlsym(RTLD_NEXT, kSystemTimeName));
}  // namespace

extern "C" std::time_t time(std::time_t* result) noexcept
{
    if (gSystemTime != nullptr) {
        gSystemTime(nullptr);
    }
    const std::time_t now = gBenchSecond.load(std::memory_order_relaxed);
    if (result != nullptr) {
        *result = now;
    }
    return now;
}

namespace {

// Made right before a timed loop and reported right after it: also the
// region the instruction counters measure.
struct AllocationWindow {
    std::size_t news = gNewCalls.load();
    std::size_t heap = gHeapAllocations.load();

    AllocationWindow() { velko_bench_region_begin(); }

    void report(benchmark::State& state) const
    {
        velko_bench_region_end();
        using benchmark::Counter;
        state.counters["new/op"] =
            Counter(static_cast<double>(gNewCalls.load() - news), Counter::kAvgIterations);
        state.counters["heap/op"] =
            Counter(static_cast<double>(gHeapAllocations.load() - heap), Counter::kAvgIterations);
    }
};

// ----------------------------------------------------------- the set-up

// A meter reading a plausible three-phase load; phase A over voltage.
std::uint16_t meterRegister(int reg)
{
    switch (reg) {
    case 0x0100:
        return 23500;  // phase A voltage, 1/100 V: above its 230 V rule
    case 0x0101:
        return 22010;
    case 0x0102:
        return 21990;
    case 0x0103:
        return 1520;  // phase A current, 1/100 A: above its 15 A rule
    case 0x0104:
        return 980;
    case 0x0105:
        return 1010;
    case 0x010A:
        return 985;  // power factor, 1/1000
    case 0x010E:
        return 4990;  // frequency, 1/100 Hz: below its 49.95 Hz rule
    case 0x0130:
        return 256;  // channel 1 temperature, 1/10 degree
    case 0x0131:
        return 655;
    default:
        return static_cast<std::uint16_t>(reg & 0x00FF);
    }
}

// The device, with a way to put a record in place of the last round's.
class BenchVelko : public velko {
public:
    void setRoundRecord(const velko_Data_t& r)
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        roundRecord_ = r;
    }
};

struct BenchDevice {
    BenchDevice()
        : services(std::make_shared<HostServices>()),
          controller(std::make_shared<SMDController>(services))
    {
        dev.Init(controller, 17, Json::Value());
        dev.b_mode_ = 5;
        auto rule = [](const char* id, float threshold, float recover, int level) {
            return ThresholdRule{id, threshold, recover, false, level};
        };
        // 20 rules over numeric keys; phase A voltage and current and the
        // frequency are raised every round.
        const char* phases[] = {"A相电压", "B相电压", "C相电压", "A相电流", "B相电流", "C相电流"};
        for (const char* name : phases) {
            const bool voltage = std::string(name).find("电压") != std::string::npos;
            dev.upThresholdMap_[name] =
                voltage ? rule("SIG001", 230.0F, 225.0F, 2) : rule("SIG001", 15.0F, 14.0F, 2);
            dev.up2ThresholdMap_[name] =
                voltage ? rule("SIG002", 250.0F, 245.0F, 1) : rule("SIG002", 20.0F, 19.0F, 1);
        }
        const char* lows[] = {"A相电压", "B相电压", "C相电压", "频率"};
        for (const char* name : lows) {
            const bool frequency = std::string(name) == "频率";
            dev.lowThresholdMap_[name] =
                frequency ? rule("SIG003", 49.95F, 49.98F, 3) : rule("SIG003", 187.0F, 190.0F, 3);
            dev.low2ThresholdMap_[name] =
                frequency ? rule("SIG004", 49.5F, 49.6F, 4) : rule("SIG004", 170.0F, 175.0F, 4);
        }
        for (auto& set : replies) {
            set.resize(7);
        }
        // Both reply sets made; every snapshot member created; the request
        // queue sized.
        runRound();
        records[0] = dev.RecordCopy();
        runRound();
        records[1] = dev.RecordCopy();
    }

    void forgetSnapshotTime()
    {
        std::lock_guard<std::mutex> lock(dev.recordMutex_);
        dev.snapshotRound_ = 0;  // the next GenJsonData rebuilds
    }

    // The host's line loop for one cycle, a second after the last, with
    // replies prepared once. With
    // changing readings the measurements (registers 0x0100 on) change from
    // one round to the next, as live readings do, alternating between two
    // values each; the settings below 0x0100 stay. Without, every round
    // reads what the first did.
    void runRound(bool changing = true)
    {
        gBenchSecond.fetch_add(1, std::memory_order_relaxed);
        dev.RefreshStatus();
        const bool odd = changing && (rounds++ % 2) != 0;
        std::vector<std::vector<std::uint16_t>>& set = replies[odd ? 1 : 0];
        for (std::size_t i = 0; dev.HasPendingRequest(); ++i) {
            const SPModbus::Request r = dev.TakeRequest();
            std::vector<std::uint16_t>& words = set.at(i);
            if (words.empty()) {
                for (int k = 0; k < r.count; ++k) {
                    const int reg = r.start + k;
                    const int change = odd && reg >= 0x0100 ? 1 : 0;
                    words.push_back(static_cast<std::uint16_t>(meterRegister(reg) + change));
                }
            }
            dev.DeliverReply(words);
        }
    }

    std::size_t ruleCount() const
    {
        return dev.upThresholdMap_.size() + dev.up2ThresholdMap_.size() +
               dev.lowThresholdMap_.size() + dev.low2ThresholdMap_.size();
    }

    std::shared_ptr<HostServices> services;
    std::shared_ptr<SMDController> controller;
    BenchVelko dev;
    std::array<std::vector<std::vector<std::uint16_t>>, 2> replies;
    std::array<velko_Data_t, 2> records{};  // the last record of each reply set
    unsigned long rounds = 0;
};

// 801 into a buffer that always fits; fails the benchmark on -1.
bool requestText(velko& dev, std::vector<char>& buffer)
{
    int used = 0;
    return dev.DeviceIoControl(control::kSnapshotTextCode, nullptr, 0, buffer.data(),
                               static_cast<int>(buffer.size()), used) == 0;
}

// Rounds with changing or the same readings, each followed by an 801 when
// asked: the cost of the 801 after a round is the difference of the two
// changing-readings figures.
void roundInMode5(benchmark::State& state, bool changing, bool with801)
{
    BenchDevice b;
    if (b.ruleCount() != 20) {
        state.SkipWithError("the round needs 20 threshold rules");
        return;
    }
    std::vector<char> buffer(1 << 16);
    if (!changing) {
        b.runRound(false);  // the readings of the first round, from now on
    }
    const AllocationWindow window;
    for (auto _ : state) {
        b.forgetSnapshotTime();  // rebuild every round, not once a second
        b.runRound(changing);
        if (with801 && !requestText(b.dev, buffer)) {
            state.SkipWithError("801 did not fit");
            return;
        }
    }
    window.report(state);
}

void rebuild(benchmark::State& state)
{
    BenchDevice b;
    const AllocationWindow window;
    unsigned long n = 0;
    for (auto _ : state) {
        b.dev.setRoundRecord(b.records[n++ % 2]);  // readings changed
        b.forgetSnapshotTime();
        b.dev.GenJsonData();
    }
    window.report(state);
}

void unchangedRoundTime(benchmark::State& state)
{
    BenchDevice b;
    b.dev.GenJsonData();
    const AllocationWindow window;
    for (auto _ : state) {
        b.dev.GenJsonData();
    }
    window.report(state);
}

void textUnchanged(benchmark::State& state)
{
    BenchDevice b;
    std::vector<char> buffer(1 << 16);
    requestText(b.dev, buffer);
    const AllocationWindow window;
    for (auto _ : state) {
        if (!requestText(b.dev, buffer)) {
            state.SkipWithError("801 did not fit");
            return;
        }
    }
    window.report(state);
}

void textAfterNewRound(benchmark::State& state)
{
    BenchDevice b;
    std::vector<char> buffer(1 << 16);
    const AllocationWindow window;
    unsigned long n = 0;
    for (auto _ : state) {
        // A new round's record, with the measurements changed.
        b.dev.setRoundRecord(b.records[n++ % 2]);
        b.forgetSnapshotTime();
        if (!requestText(b.dev, buffer)) {
            state.SkipWithError("801 did not fit");
            return;
        }
    }
    window.report(state);
}

// The CPUs the process was started on, in order.
const std::vector<int>& startCpus()
{
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> list;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    list.push_back(cpu);
                }
            }
        }
        return list;
    }();
    return cpus;
}

// Pins the calling thread to the n-th of them; false when there is none.
bool pinToCpu(std::size_t n)
{
    const std::vector<int>& cpus = startCpus();
    if (n >= cpus.size()) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[n], &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// Rounds as in round/mode5_20_rules (each rebuilds the snapshot), in wall
// time; with a second thread that requests the snapshot text back to back
// from before the first timed round (a start gate) to after the last.
// Compare the two rounds-per-second.
void roundsPerSecond(benchmark::State& state, bool withTextRequests)
{
    const bool pinned = pinToCpu(0);
    BenchDevice b;
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0};
    std::thread requester;
    if (withTextRequests) {
        requester = std::thread([&] {
            pinToCpu(1);
            pthread_setname_np(pthread_self(), "velko-801");
            std::vector<char> buffer(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                requestText(b.dev, buffer);
                requests.fetch_add(1, std::memory_order_relaxed);
            }
        });
        while (requests.load() < 10) {
            std::this_thread::yield();
        }
    }
    const long before = requests.load();
    for (auto _ : state) {
        b.runRound();
    }
    const long during = requests.load() - before;
    stop = true;
    if (requester.joinable()) {
        requester.join();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pinned"] = pinned && startCpus().size() >= 2 ? 1 : 0;
    state.counters["801/round"] =
        benchmark::Counter(static_cast<double>(during), benchmark::Counter::kAvgIterations);
}

// Points standard output, where the driver writes, at /dev/null, a new
// file (unlinked at once, removed at exit) or a pipe drained by a thread of
// its own, pinned to the third CPU when there is one.
bool divertDriverOutput(const std::string& where)
{
    std::fflush(stdout);
    int fd = -1;
    if (where == "null") {
        fd = open("/dev/null", O_WRONLY);
    } else if (where == "file") {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/velko_bench.XXXXXX";
        fd = mkstemp(path.data());
        if (fd >= 0) {
            unlink(path.c_str());
        }
    } else if (where == "pipe") {
        int ends[2];
        if (pipe(ends) != 0) {
            return false;
        }
        fd = ends[1];
        std::thread([reader = ends[0]] {
            pinToCpu(2);
            pthread_setname_np(pthread_self(), "velko-drain");
            std::vector<char> buffer(1 << 16);
            while (read(reader, buffer.data(), buffer.size()) > 0) {
            }
        }).detach();
    } else {
        errno = EINVAL;
        return false;
    }
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    startCpus();  // before any thread pins itself
    if (gSystemTime == nullptr) {
        std::fprintf(stderr, "velko_bench: the C library's %s not found\n", kSystemTimeName);
        return 1;
    }
    // Keep the report on the real standard output; the driver's lines go
    // where VELKO_BENCH_DRIVER_OUT says.
    const int reportFd = dup(STDOUT_FILENO);
    const char* where = std::getenv("VELKO_BENCH_DRIVER_OUT");
    if (reportFd < 0 || !divertDriverOutput(where != nullptr ? where : "null")) {
        std::perror("velko_bench: redirecting standard output");
        return 1;
    }
    std::ofstream reportStream("/proc/self/fd/" + std::to_string(reportFd));

    const char* fixed = std::getenv("VELKO_BENCH_ITERATIONS");
    const auto iterations = fixed != nullptr ? std::strtoll(fixed, nullptr, 10) : 0;
    for (auto* bm :
         {benchmark::RegisterBenchmark("round/mode5_20_rules", roundInMode5, true, false),
          benchmark::RegisterBenchmark("round/mode5_20_rules_same", roundInMode5, false, false),
          benchmark::RegisterBenchmark("round/mode5_20_rules_then_801", roundInMode5, true, true),
          benchmark::RegisterBenchmark("snapshot/rebuild", rebuild),
          benchmark::RegisterBenchmark("snapshot/unchanged_round_time", unchangedRoundTime),
          benchmark::RegisterBenchmark("text801/no_new_round", textUnchanged),
          benchmark::RegisterBenchmark("text801/after_new_round", textAfterNewRound)}) {
        if (iterations > 0) {
            bm->Iterations(static_cast<benchmark::IterationCount>(iterations));
        }
    }
    // Wall time: the rounds lost to a second thread are the point.
    for (const bool with801 : {false, true}) {
        benchmark::RegisterBenchmark(with801 ? "rounds/with_801_thread" : "rounds/alone",
                                     roundsPerSecond, with801)
            ->UseRealTime()
            ->MinTime(1.0);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&reportStream);
    reporter.SetErrorStream(&reportStream);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
