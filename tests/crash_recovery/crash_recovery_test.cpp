// velko-host is killed with SIGKILL while it polls the simulated meter
// without line timing, several times at varying moments, and started again
// on the same history file each time: the database stays sound, the last
// saved record comes back before the first poll, polling goes on, and the
// restored record is not stored a second time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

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
    explicit Host(const std::string& history)
        : process_({VELKO_HOST_PATH, "--simulate", "--interval", "1", "--history", history,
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

TEST(CrashRecovery, KilledMidRunThenRestartedOnTheSameHistory)
{
    TempDir dir;
    const std::string history = dir.file("history.db");
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pauseUs(0, 3000);  // kill lands anywhere in a round
    HistoryState before;

    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool last = run == kKills;
        Host host(history);
        const std::size_t rounds = 10 + 5 * static_cast<std::size_t>(run);
        ASSERT_TRUE(host.waitForRounds(rounds)) << "polling went on";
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

}  // namespace
