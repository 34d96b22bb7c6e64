// Fault soak: the runner polls the simulated meter for thousands of rounds
// without line timing while the meter drops, corrupts, refuses, delays and
// mis-echoes requests at a rate, and a write goes out every few rounds.
// Every register of one meter cycle is (cycle + register) mod 65536, so a
// history row that mixes blocks of two cycles shows. Run under
// AddressSanitizer in the sanitize build, which also checks for leaks at exit.
//
// A second soak slows replies to 1.5, 2, 3 and 10 times the time-out, on a
// meter that answers at once and on one paced at the line speed (where the
// master also checks arrival times): no late reply may end up in a row.
//
// VELKO_SOAK_ROUNDS sets the completed rounds per case (scripts/soak),
// VELKO_SOAK_SEED the run's seed; every case derives its own meter seed
// from it, and no two (seed, case) pairs share one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/config/command_line.h"
#include "tools/rtu/frame.h"
#include "tools/runner/runner.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using namespace std::chrono_literals;
using velko_sim::Fault;

constexpr std::uint32_t kDataId = 7;
constexpr unsigned long kDefaultRounds = 1500;  // per case; two cases in the test command
constexpr unsigned long kWriteEvery = 5;        // rounds
// After a time-out the master drains the line until it has been quiet for
// one more time-out, so a slow reply lands midway through that drain, 100 ms
// from either end. The checks below hold on any schedule: a master held up
// past its time-out takes a slow reply that is already there, which is its
// own request's answer; a slow reply held up past the drain fails the next
// round, whose answers no longer fit their requests; a timely reply held up
// past the time-out is an abandon nobody injected, always a time-out.
constexpr int kTimeoutMs = 200;  // response time-out: far above a reply's latency under ASan
constexpr int kSlowMs = 300;     // a slow reply comes 100 ms after the master gave up on it
constexpr std::size_t kRecordBytes = 141;

// Per request of any kind, and in addition per write.
const std::pair<Fault, double> kRequestRates[] = {{Fault::NoReply, 0.0005},
                                                  {Fault::Slow, 0.0005},
                                                  {Fault::BadCrc, 0.01},
                                                  {Fault::Exception, 0.01}};
const std::pair<Fault, double> kWriteRates[] = {{Fault::NoReply, 0.02},
                                                {Fault::Slow, 0.02},
                                                {Fault::BadCrc, 0.04},
                                                {Fault::Exception, 0.04},
                                                {Fault::WrongEcho, 0.1}};

// The seven blocks the driver reads, in poll order: first register, count.
constexpr std::pair<int, int> kBlocks[] = {{0, 5},  {32, 4},   {37, 2},  {48, 3},
                                           {64, 1}, {256, 34}, {304, 16}};

unsigned long envNumber(const char* name, unsigned long fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

// Cases of one run, at most; a run's seed times this plus the case's slot
// is the meter's seed, so seed N's cases never replay seed N+1's.
constexpr std::uint32_t kCaseSlots = 64;
constexpr unsigned long kMaxRunSeed = 0xFFFFFFFFul / kCaseSlots - 1;

std::uint32_t caseSeed(std::uint32_t slot)
{
    const unsigned long run = envNumber("VELKO_SOAK_SEED", 1);
    EXPECT_LE(run, kMaxRunSeed) << "VELKO_SOAK_SEED is too large";
    EXPECT_LT(slot, kCaseSlots);
    return static_cast<std::uint32_t>(std::min(run, kMaxRunSeed) * kCaseSlots + slot);
}

// What the write's outcome must read back as, given the fault the meter put
// on it: only an echo arrived that the driver could compare. A slow echo is
// "no reply" when the master saw its time-out pass first, else "acknowledged".
std::string expectedOutcome(Fault f, const std::string& outcome)
{
    switch (f) {
    case Fault::None:
        return "acknowledged";
    case Fault::Slow:
        return outcome == "acknowledged" ? outcome : "no reply";
    case Fault::WrongEcho:
        return "failed";
    case Fault::Exception:
        return "exception 4";  // the simulator's server-device-failure reply
    default:
        return "no reply";
    }
}

// The driver logs a line per round on fd 1; thousands of them would drown the
// test's own output.
class StdoutSilenced {
public:
    StdoutSilenced()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~StdoutSilenced()
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutSilenced(const StdoutSilenced&) = delete;
    StdoutSilenced& operator=(const StdoutSilenced&) = delete;

private:
    int saved_ = -1;
};

struct HistoryRow {
    std::uint32_t dataId = 0;
    std::string roundTime;
    std::vector<unsigned char> record;
};

std::vector<HistoryRow> readHistory(const std::string& path)
{
    sqlite3* db = nullptr;
    std::vector<HistoryRow> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data_id, round_time, record FROM history ORDER BY id", -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        HistoryRow r;
        r.dataId = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
        r.roundTime = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
        r.record.assign(blob, blob + sqlite3_column_bytes(s, 2));
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

std::uint16_t recordWord(const std::vector<unsigned char>& r, std::size_t offset)
{
    return static_cast<std::uint16_t>(r[offset] | (r[offset + 1] << 8));
}

// Checks every row: its data id, time and that cycles rise; returns the
// rows that mix blocks of two meter cycles (the first few reported).
std::size_t mixedRows(const std::vector<HistoryRow>& rows)
{
    std::size_t mixed = 0;
    std::uint16_t previousCycle = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HistoryRow& row = rows[i];
        if (row.record.size() != kRecordBytes) {
            ADD_FAILURE() << "row " << i << " holds " << row.record.size() << " bytes";
            return rows.size();
        }
        EXPECT_EQ(row.dataId, kDataId);
        const std::uint32_t recordId = static_cast<std::uint32_t>(
            row.record[0] | (row.record[1] << 8) | (row.record[2] << 16) |
            (static_cast<std::uint32_t>(row.record[3]) << 24));
        EXPECT_EQ(recordId, kDataId) << "row " << i;
        EXPECT_EQ(row.roundTime.size(), 25u) << "row " << i;  // 2024-03-07T08:05:02+00:00
        // Register 0 holds the cycle number itself (mod 65536).
        const std::uint16_t cycle = recordWord(row.record, 4);
        std::size_t offset = 4;
        std::string firstStranger;
        for (const auto& b : kBlocks) {
            for (int reg = b.first; reg < b.first + b.second; ++reg, offset += 2) {
                const std::uint16_t got = recordWord(row.record, offset);
                if (got != static_cast<std::uint16_t>((cycle + reg) & 0xFFFF) &&
                    firstStranger.empty()) {
                    firstStranger = "register " + std::to_string(reg) + " is of cycle " +
                                    std::to_string((got - reg) & 0xFFFF);
                }
            }
        }
        if (!firstStranger.empty() && ++mixed <= 5) {
            ADD_FAILURE() << "row " << i << " of cycle " << cycle << ": " << firstStranger;
        }
        // Cycles only rise; the difference is taken mod 65536 for long soaks.
        const auto step = static_cast<std::uint16_t>(cycle - previousCycle);
        EXPECT_TRUE(i == 0 || (step >= 1 && step < 0x8000))
            << "row " << i << ": cycle " << cycle << " after " << previousCycle;
        previousCycle = cycle;
    }
    return mixed;
}

struct SoakCase {
    const char* name;
    const char* write;   // as velko-host --write takes it
    std::uint32_t salt;  // the case's slot in the seed, so the cases see other fault sequences
};

void PrintTo(const SoakCase& c, std::ostream* os)
{
    *os << c.name << " write " << c.write;
}

class Soak : public testing::TestWithParam<SoakCase> {};

TEST_P(Soak, EveryRoundIsOneWholeCycleAndEveryWriteReadsBackItsFault)
{
    const unsigned long rounds = envNumber("VELKO_SOAK_ROUNDS", kDefaultRounds);
    const auto seed = caseSeed(GetParam().salt);
    e2e::TempDir dir;

    velko_sim::MeterModel model(1, seed);
    model.setCycleValues(true);
    velko_sim::SimSettings settings;
    settings.slowMs = kSlowMs;
    settings.seed = seed;
    velko_sim::SimServer sim(model, settings);
    for (const auto& r : kRequestRates) {
        sim.setFaultRate(r.first, r.second);
    }
    for (const auto& r : kWriteRates) {
        sim.setWriteFaultRate(r.first, r.second);
    }
    std::mutex faultsMutex;
    std::vector<Fault> writeFaults;
    unsigned long readFaults = 0;
    sim.setOnRequest([&](std::uint8_t function, Fault fault) {
        std::lock_guard<std::mutex> lock(faultsMutex);
        if (function == velko_rtu::kFcWriteSingle || function == velko_rtu::kFcWriteMultiple) {
            writeFaults.push_back(fault);
        } else if (fault != Fault::None && fault != Fault::Slow) {
            ++readFaults;  // abandons its round on any schedule; a slow reply may be taken
        }
    });

    velko_runner::RunConfig config;
    velko_runner::DeviceConfig device;
    device.dataId = kDataId;
    device.line.port = sim.openPty();
    device.timeoutMs = kTimeoutMs;
    device.intervalMs = 1;
    device.setting = velko_config::demoSetting();
    config.devices.push_back(device);
    config.defaultPlugin = VELKO_PLUGIN_PATH;
    config.historyPath = dir.file("history.db");
    config.historyKeep = rounds + 1;
    config.rounds = rounds;
    config.write = velko_config::parseWrite(GetParam().write);
    config.writeEvery = kWriteEvery;
    sim.start();

    e2e::CapturedSink out;
    std::vector<std::string> outcomes;
    out.onEvent = [&outcomes](const std::string& line) {
        const std::string head = "device 7 write ";
        if (line.compare(0, head.size(), head) == 0) {
            outcomes.push_back(line.substr(line.rfind(": ") + 2));
        }
    };
    bool finished = false;
    unsigned long completed = 0;
    unsigned long failed = 0;
    std::size_t saved = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        StdoutSilenced quiet;  // googletest's own messages too: they are given after it
        velko_runner::Runner runner(config, {&out});
        runner.start();
        // Within the ctest time-out for the short soak; long soaks get 50 ms a round.
        const auto limit = std::max<std::chrono::milliseconds>(280s, rounds * 50ms);
        finished = runner.waitUntil([&] { return runner.finished(); }, limit);
        if (!finished) {
            runner.stop();
        }
        runner.join();
        completed = runner.completedRounds(kDataId);
        failed = runner.failedRounds(kDataId);
        saved = runner.history()->count(kDataId);
    }
    ASSERT_TRUE(finished) << "not done in time: " << completed << " rounds completed, " << failed
                          << " abandoned";
    sim.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::cerr << "soak " << GetParam().name << ": " << completed << " rounds completed, " << failed
              << " abandoned, " << outcomes.size() << " writes in " << seconds
              << " s; faults injected:";
    for (Fault f :
         {Fault::NoReply, Fault::BadCrc, Fault::Exception, Fault::WrongEcho, Fault::Slow}) {
        std::cerr << ' ' << velko_sim::faultName(f) << ' ' << sim.injected(f);
        EXPECT_GT(sim.injected(f), 0u) << velko_sim::faultName(f) << " was never injected";
    }
    std::cerr << '\n';

    // Why rounds were abandoned, as the runner said: "...: <why>; round abandoned".
    std::map<std::string, unsigned long> reasons;
    for (const auto& w : out.warnings()) {
        const std::string tail = "; round abandoned";
        if (w.size() > tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0) {
            const std::string why = w.substr(0, w.size() - tail.size());
            ++reasons[why.substr(why.rfind(": ") + 2)];
        }
    }
    std::string reasonText;
    for (const auto& r : reasons) {
        reasonText += " [" + r.first + "] " + std::to_string(r.second);
    }

    EXPECT_EQ(completed, rounds);
    // Each fault but a slow reply abandons its round. On a loaded machine a reply may
    // also miss the time-out with no fault injected: its round is abandoned as a
    // time-out, and when the reply comes after the drain too, the next round's answers
    // no longer fit their requests and it is abandoned as well. Every abandon beyond the
    // injected faults is one of these two, at most two per time-out.
    EXPECT_GE(failed, readFaults) << "a fault on a read did not abandon its round;"
                                  << " abandoned for:" << reasonText;
    const unsigned long unexplained = failed > readFaults ? failed - readFaults : 0;
    EXPECT_LE(unexplained, 2 * reasons[std::strerror(ETIMEDOUT)])
        << "rounds abandoned beyond the injected faults with no time-out before them;"
        << " abandoned for:" << reasonText;

    // One row per completed round, each from a single cycle, cycles rising.
    EXPECT_EQ(saved, completed);
    const auto rows = readHistory(config.historyPath);
    ASSERT_EQ(rows.size(), completed);
    const std::size_t mixed = mixedRows(rows);
    EXPECT_EQ(mixed, 0u) << "rows mixing two cycles";

    // One outcome per write the meter saw, each what its fault made it.
    std::lock_guard<std::mutex> lock(faultsMutex);
    EXPECT_GE(outcomes.size(), rounds / kWriteEvery);
    ASSERT_EQ(outcomes.size(), writeFaults.size());
    std::map<std::string, unsigned long> tally;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ++tally[outcomes[i]];
        EXPECT_EQ(outcomes[i], expectedOutcome(writeFaults[i], outcomes[i]))
            << "write " << i << " with fault " << velko_sim::faultName(writeFaults[i]);
    }
    for (const char* o : {"acknowledged", "failed", "exception 4", "no reply"}) {
        EXPECT_GT(tally[o], 0u) << "no write ended " << o;
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, Soak,
                         testing::Values(SoakCase{"single", "37=1", 0},
                                         SoakCase{"multiple", "32=264,800,176", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ slow replies

struct SlowCase {
    const char* name;
    double timesTimeout;  // how late a slow reply comes
    bool paced;           // the meter answers at the line speed
    std::uint32_t slot;
};

void PrintTo(const SlowCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr unsigned long kDefaultSlowRounds = 120;  // per case in the test command
constexpr int kSlowTimeoutMs = 60;
constexpr double kSlowRate = 0.012;  // of the reads
constexpr int kPacedBaud = 115200;   // a round of about 25 ms on the bus

class SlowReplies : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowReplies, NoRowHoldsALateReply)
{
    const SlowCase& c = GetParam();
    const unsigned long rounds = envNumber("VELKO_SOAK_ROUNDS", kDefaultSlowRounds);
    const auto seed = caseSeed(c.slot);
    e2e::TempDir dir;

    velko_sim::MeterModel model(1, seed);
    model.setCycleValues(true);
    // Every request counts: a row holding a slow reply taken for a later
    // request that got none (a no-reply fault) shows as two cycles.
    model.setCyclePerRequest(true);
    velko_sim::SimSettings settings;
    settings.slowMs = static_cast<int>(c.timesTimeout * kSlowTimeoutMs);
    settings.seed = seed;
    settings.lineTiming = c.paced;
    settings.baud = kPacedBaud;
    velko_sim::SimServer sim(model, settings);
    sim.setFaultRate(Fault::Slow, kSlowRate);
    sim.setFaultRate(Fault::NoReply, kSlowRate);

    velko_runner::RunConfig config;
    velko_runner::DeviceConfig device;
    device.dataId = kDataId;
    device.line.port = sim.openPty();
    device.line.baud = kPacedBaud;
    device.line.pacedPeer = c.paced;
    device.timeoutMs = kSlowTimeoutMs;
    device.intervalMs = 1;
    // A meter that sleeps through a few rounds is not taken for dead: every
    // round is polled, none skipped between probes, and the run ends only
    // when all its rounds are completed.
    device.offlineAfter = 1000000;
    device.setting = velko_config::demoSetting();
    config.devices.push_back(device);
    config.defaultPlugin = VELKO_PLUGIN_PATH;
    config.historyPath = dir.file("history.db");
    config.historyKeep = rounds + 1;
    config.rounds = rounds;
    sim.start();

    e2e::CapturedSink out;
    bool finished = false;
    unsigned long completed = 0;
    unsigned long failed = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        StdoutSilenced quiet;  // googletest's own messages too: they are given after it
        velko_runner::Runner runner(config, {&out});
        runner.start();
        const auto limit = std::max<std::chrono::milliseconds>(280s, rounds * 200ms);
        finished = runner.waitUntil([&] { return runner.finished(); }, limit);
        if (!finished) {
            runner.stop();
        }
        runner.join();
        completed = runner.completedRounds(kDataId);
        failed = runner.failedRounds(kDataId);
    }
    ASSERT_TRUE(finished) << "not done in time: " << completed << " rounds completed, " << failed
                          << " abandoned";
    sim.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto rows = readHistory(config.historyPath);
    const std::size_t mixed = mixedRows(rows);
    std::cerr << "slow soak " << c.name << ": " << completed << " rounds completed, " << failed
              << " abandoned, " << sim.injected(Fault::Slow) << " slow replies, "
              << sim.injected(Fault::NoReply) << " requests unanswered, " << mixed
              << " mixed rows in " << seconds << " s\n";

    EXPECT_EQ(completed, rounds);
    EXPECT_EQ(rows.size(), completed);
    EXPECT_EQ(mixed, 0u) << "rows mixing two cycles";
    EXPECT_GT(sim.injected(Fault::Slow), 0u);
    // A slow reply abandons its round when the master sees its time-out pass
    // before the reply; a master held up past it takes the reply already
    // there, its own request's answer. So the count of abandons is not
    // exact on a loaded machine, but some slow reply came late.
    EXPECT_GT(failed, 0u) << "no slow reply came after the time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Late, SlowReplies,
    testing::Values(SlowCase{"fast_1_5x", 1.5, false, 2}, SlowCase{"fast_2x", 2.0, false, 3},
                    SlowCase{"fast_3x", 3.0, false, 4}, SlowCase{"fast_10x", 10.0, false, 5},
                    SlowCase{"paced_1_5x", 1.5, true, 6}, SlowCase{"paced_2x", 2.0, true, 7},
                    SlowCase{"paced_3x", 3.0, true, 8}, SlowCase{"paced_10x", 10.0, true, 9}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
