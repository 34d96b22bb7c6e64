// velko-host is killed with SIGKILL while it polls the simulated meter
// without line timing, several times at varying moments, and started again
// on the same history file each time: the database stays sound, the last
// saved record comes back before the first poll, polling goes on, no round
// shown is lost, and the restored record is not stored a second time. Both
// with every round committed at once and with rounds committed in batches
// from the spool, the kills landing anywhere in a batch's commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/store/history_store.h"

namespace {

using namespace std::chrono_literals;

constexpr int kKills = 4;
constexpr auto kWait = 20s;  // each wait ends as soon as its condition holds
const char kRoundHead[] = "device 1 round ";
const char kRestoreHead[] = "device 1 restored the record of ";

// velko-host polling the simulated meter without line timing, its main
// stream and its messages on pipes.
class Host {
public:
    Host(const std::string& history, const std::string& spool, int commitS)
        : process_({VELKO_HOST_PATH, "--simulate", "--interval", "1", "--history", history,
                    "--history-spool", spool, "--commit-interval", std::to_string(commitS),
                    "--driver-log", "/dev/null"})
    {
    }

    // Reads until `rounds` round headers have come, or the time is up.
    bool waitForRounds(std::size_t rounds)
    {
        return process_.pump([&] { return roundLines() >= rounds; }, kWait);
    }
    // Sends the signal and waits for the end: the exit code, or 128 + signal.
    int stop(int signal)
    {
        process_.signal(signal);
        return process_.finish(kWait);
    }
    std::size_t roundLines() const
    {
        std::size_t n = 0;
        for (const auto& l : process_.outLines()) {
            n += l.rfind(kRoundHead, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> lines() const { return process_.outLines(); }

private:
    ChildProcess process_;
};

struct HistoryState {
    std::string integrity;
    long long rows = 0;
    std::string lastRoundTime;  // UTC, ISO 8601 with its offset
    std::string lastLocalTime;  // the same instant in local time, "YYYY-MM-DDTHH:MM:SS"
};

HistoryState inspect(const std::string& path)
{
    HistoryState h;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        h.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return h;
    }
    const auto text = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(s, 0);
                out += (out.empty() ? "" : "\n") +
                       std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
            }
        } else {
            out = sqlite3_errmsg(db);
        }
        sqlite3_finalize(s);
        return out;
    };
    h.integrity = text("PRAGMA integrity_check");
    h.rows = std::stoll(text("SELECT COUNT(*) FROM history"));
    h.lastRoundTime = text("SELECT round_time FROM history ORDER BY id DESC LIMIT 1");
    h.lastLocalTime = text(
        "SELECT strftime('%Y-%m-%dT%H:%M:%S', round_time, 'localtime') FROM history "
        "ORDER BY id DESC LIMIT 1");
    sqlite3_close(db);
    return h;
}

// The main stream's first line about the device: the restore, if any, must
// come before the first round's table.
std::string firstDeviceLine(const std::vector<std::string>& lines)
{
    for (const auto& l : lines) {
        if (l.rfind(kRoundHead, 0) == 0 || l.rfind(kRestoreHead, 0) == 0) {
            return l;
        }
    }
    return "";
}

// What the next start of velko-host finds: the rows a killed run left in
// the spool are put into the history first.
void takeSpool(const std::string& history, const std::string& spool)
{
    velko_store::StoreSettings s;
    s.spoolDir = spool;
    s.commitInterval = std::chrono::seconds(1);
    velko_store::HistoryStore store(history, s);
}

struct Commits {
    const char* name;
    int commitS;            // --commit-interval
    std::chrono::milliseconds runFor;  // at least, before the kill: a commit or more
    int pauseUs;            // the kill lands up to this long after
};

class CrashRecovery : public testing::TestWithParam<Commits> {};

TEST_P(CrashRecovery, KilledMidRunThenRestartedOnTheSameHistory)
{
    TempDir dir;
    const std::string history = dir.file("history.db");
    const std::string spool = dir.file("spool");
    std::filesystem::create_directory(spool);
    const Commits& c = GetParam();
    std::mt19937 rng(std::random_device{}());
    // The kill lands anywhere in a round, or in a batch's commit.
    std::uniform_int_distribution<int> pauseUs(0, c.pauseUs);
    HistoryState before;

    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool last = run == kKills;
        Host host(history, spool, c.commitS);
        const std::size_t rounds = 10 + 5 * static_cast<std::size_t>(run);
        ASSERT_TRUE(host.waitForRounds(rounds)) << "polling went on";
        std::this_thread::sleep_for(c.runFor);
        if (run > 0) {
            // The notice gives the record's local time as ISO 8601, with the zone.
            const std::string stamp = before.lastLocalTime;
            ASSERT_EQ(stamp.size(), 19u) << before.lastRoundTime;
            EXPECT_EQ(firstDeviceLine(host.lines()).rfind(kRestoreHead + stamp, 0), 0u)
                << "the last saved record is loaded before the first poll";
        }
        if (!last) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
        }
        const int code = host.stop(last ? SIGTERM : SIGKILL);
        ASSERT_EQ(code, last ? 0 : 128 + SIGKILL) << "SIGTERM ends cleanly; SIGKILL kills";
        if (last) {
            EXPECT_TRUE(std::filesystem::is_empty(spool)) << "a clean stop leaves no spool";
        }
        ASSERT_NO_THROW(takeSpool(history, spool));

        const HistoryState after = inspect(history);
        ASSERT_EQ(after.integrity, "ok");
        ASSERT_FALSE(after.lastRoundTime.empty());
        // A round is saved before it is shown, and the output runs behind a
        // queue: a kill may fall after any number of saves not yet shown,
        // never lose a round that was shown. A clean stop shows every saved
        // round, so there the rows are exactly the rounds: the restore adds
        // no row.
        const auto shown = static_cast<long long>(host.roundLines());
        EXPECT_GE(after.rows - before.rows, shown);
        if (last) {
            EXPECT_EQ(after.rows - before.rows, shown);
        }
        before = after;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commits, CrashRecovery,
    testing::Values(Commits{"EveryRound", 0, 0ms, 3000},
                    // Some hundred rounds a commit; the kill anywhere in the
                    // second between two.
                    Commits{"Batched", 1, 1100ms, 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
