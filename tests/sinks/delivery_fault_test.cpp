// Store and forward through every fault at once, against a real mosquitto:
// velko-host polls three simulated meters while the test deletes its
// history, stops the broker for some hundreds of rounds, kills the host in
// the middle of the replay, holds the history's lock across a reconnect and
// restarts the host while the broker is away. What every run said it saved
// (its JSON lines, each round with its row) is what the subscriber must end
// up with: each row once, the replayed ones and the live ones each in row
// order, duplicates only within what was in flight when a connection died,
// and every row retention dropped before the broker had it counted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/sinks/broker.h"
#include "tests/sinks/out_fixture.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/store/history_reader.h"

using out_test::Message;
using out_test::parse;
using out_test::Subscriber;

namespace {

constexpr int kMeters = 3;
constexpr std::uint32_t kFirstId = 1;
// Rounds of each meter saved while the broker is away, and the rows kept
// per meter: the outage outgrows the history, so retention drops rows the
// broker never had. Under the armhf emulator a round costs some tens of
// times more: fewer rounds, the same story.
#ifdef VELKO_TARGET_EMULATOR
constexpr std::size_t kOutageRounds = 120;
constexpr std::size_t kKeep = 80;
constexpr int kIntervalMs = 100;
// Rows a second: the replay of the outage (kMeters * kKeep rows) takes some
// seconds, so that the kill falls inside it even when the test is held up
// for a second or two on a busy machine.
constexpr int kReplayRate = 40;
#else
constexpr std::size_t kOutageRounds = 300;
constexpr std::size_t kKeep = 200;
constexpr int kIntervalMs = 50;
constexpr int kReplayRate = 150;
#endif

constexpr auto kLong = std::chrono::seconds(120);

// One velko-host run, and what its JSON lines said so far.
struct HostRun {
    std::unique_ptr<ChildProcess> process;
    std::size_t parsed = 0;  // bytes of its stdout read into the test's account
};

class DeliveryFaultTest : public out_test::BrokerTest {
protected:
    void SetUp() override
    {
        out_test::BrokerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        spool = dir.file("spool");
        std::filesystem::create_directories(spool);
        std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
    }

    void start()
    {
        host = std::make_unique<HostRun>();
        host->process = std::make_unique<ChildProcess>(std::vector<std::string>{
            VELKO_HOST_PATH, "--simulate", "--meters", std::to_string(kMeters), "--interval",
            std::to_string(kIntervalMs), "--json", "--history", history(), "--keep",
            std::to_string(kKeep), "--commit-interval", "2", "--history-spool", spool,
            "--driver-log", dir.file("driver.log"), "--mqtt",
            "127.0.0.1:" + std::to_string(broker->port()), "--mqtt-site", "fault",
            "--mqtt-replay-rate", std::to_string(kReplayRate)});
    }
    // Ends the run: SIGTERM (its exit status must be 0) or SIGKILL.
    void stop(int sig)
    {
        host->process->signal(sig);
        const int rc = host->process->finish(std::chrono::seconds(30));
        account();
        logs += "---- a run ended by signal " + std::to_string(sig) + ":\n" + host->process->err;
        if (sig == SIGTERM) {
            EXPECT_EQ(rc, 0) << host->process->err;
        } else {
            EXPECT_EQ(rc, 128 + SIGKILL);
        }
        host.reset();
    }

    std::string history() const { return dir.file("h.db"); }

    // Reads the run's new JSON lines: every round it saved, by device.
    void account()
    {
        std::string& out = host->process->out;
        std::size_t end = 0;
        while ((end = out.find('\n', host->parsed)) != std::string::npos) {
            const std::string line = out.substr(host->parsed, end - host->parsed);
            host->parsed = end + 1;
            if (line.find("\"event\":\"round\"") == std::string::npos) {
                continue;
            }
            const Json::Value v = parse(line);
            if (v["row"].isInt64() && v["row"].asInt64() > 0) {
                saved[v["data_id"].asUInt()].push_back(v["row"].asInt64());
            }
        }
    }
    // Keeps the host's pipes read (and the account up to date) until `done`.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kLong)
    {
        return host->process->pump(
            [&] {
                account();
                return done();
            },
            timeout);
    }
    void pumpFor(std::chrono::milliseconds t)
    {
        pumpUntil([] { return false; }, t);
    }
    std::size_t savedOf(std::uint32_t id) { return saved[id].size(); }
    bool eachSavedAtLeast(std::size_t n)
    {
        for (std::uint32_t id = kFirstId; id < kFirstId + kMeters; ++id) {
            if (savedOf(id) < n) {
                return false;
            }
        }
        return true;
    }

    // Every snapshot with a row the subscriber received, by device, in the
    // order they came, with whether it was marked replayed. Each message is
    // parsed once, as it comes.
    const std::map<std::uint32_t, std::vector<std::pair<std::int64_t, bool>>>& received()
    {
        for (const Message& m : sub->messagesFrom(parsedMessages)) {
            ++parsedMessages;
            const auto slash = m.topic.rfind('/');
            if (m.topic.compare(slash, std::string::npos, "/snapshot") != 0) {
                continue;
            }
            const Json::Value v = parse(m.payload);
            if (v["row"].isInt64() && v["row"].asInt64() > 0) {
                const std::uint32_t id = v["data_id"].asUInt();
                arrived[id].emplace_back(v["row"].asInt64(), v["replayed"].asBool());
                arrivedSet[id].insert(v["row"].asInt64());
            }
        }
        return arrived;
    }
    // Nothing is owed: the subscriber has every row each run said it saved
    // from the oldest row the history file keeps on (the older ones may
    // have been dropped by retention).
    bool caughtUp()
    {
        received();
        std::vector<std::int64_t> oldest;
        try {
            velko_store::HistoryReader reader(history());
            for (std::uint32_t id = kFirstId; id < kFirstId + kMeters; ++id) {
                const auto first = reader.after(id, 0, 1);
                oldest.push_back(first.empty() ? 0 : first.front().id);
            }
        } catch (const std::exception&) {
            return false;  // the file is being made anew: ask again
        }
        for (std::uint32_t id = kFirstId; id < kFirstId + kMeters; ++id) {
            const std::set<std::int64_t>& have = arrivedSet[id];
            const auto& rows = saved[id];
            if (rows.empty()) {
                return false;
            }
            for (auto it = std::lower_bound(rows.begin(), rows.end(), oldest[id - kFirstId]);
                 it != rows.end(); ++it) {
                if (have.count(*it) == 0) {
                    return false;
                }
            }
        }
        return true;
    }
    void waitCaughtUp(const char* when)
    {
        ASSERT_TRUE(pumpUntil([&] { return caughtUp(); })) << when << "\n" << host->process->err;
    }
    // Stops the broker between two rounds, once the subscriber has what was
    // published: its acknowledgements are in before the broker saves them.
    void stopBroker()
    {
        sub->barrier();
        broker->stop();
    }
    void restartBroker()
    {
        broker->restart();
        sub->waitSubscribed(++subscriptions);
    }

    std::string spool;
    std::unique_ptr<Subscriber> sub;
    int subscriptions = 1;
    std::unique_ptr<HostRun> host;
    std::map<std::uint32_t, std::vector<std::int64_t>> saved;  // rows the runs said they saved
    std::string logs;  // the stderr of the runs ended
    std::size_t parsedMessages = 0;
    std::map<std::uint32_t, std::vector<std::pair<std::int64_t, bool>>> arrived;
    std::map<std::uint32_t, std::set<std::int64_t>> arrivedSet;
};

TEST_F(DeliveryFaultTest, EverySavedRoundArrivesOnceInOrderThroughEveryFault)
{
    sub = std::make_unique<Subscriber>(broker->port(), "fault-watcher", "velko/fault/+/snapshot");
    start();
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(10) && caughtUp(); }))
        << host->process->err;

    // The history deleted while running: opened anew at its next commit, the
    // readers follow it; nothing owed is lost with the old file.
    ASSERT_EQ(::unlink(history().c_str()), 0);
    ASSERT_TRUE(pumpUntil(
        [&] { return host->process->err.find("it is opened anew there") != std::string::npos; }))
        << host->process->err;
    const std::size_t afterDelete = savedOf(kFirstId) + 10;
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(afterDelete); }));
    waitCaughtUp("after the history was deleted");

    // The broker away for some hundreds of rounds: more than the history
    // keeps, so the oldest of them are dropped before they are sent.
    stopBroker();
    const std::size_t outageFrom = savedOf(kFirstId);
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(outageFrom + kOutageRounds); }))
        << host->process->err;
    restartBroker();
    // Killed in the middle of the replay, and started again: it goes on
    // from what the broker acknowledged.
    const auto replayedSoFar = [&] {
        std::size_t n = 0;
        for (const auto& [id, rows] : received()) {
            (void)id;
            for (const auto& r : rows) {
                n += r.second ? 1 : 0;
            }
        }
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return replayedSoFar() >= kKeep; })) << host->process->err;
    stop(SIGKILL);
    ASSERT_LT(replayedSoFar(), kMeters * kKeep) << "the replay was over before the kill";
    start();
    waitCaughtUp("after the kill in the middle of the replay");

    // Another process holds the history's lock across a reconnect: the
    // replay's reads fail with "database is locked" and are retried, never
    // taken for the end of what is owed.
    stopBroker();
    const std::size_t secondFrom = savedOf(kFirstId);
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(secondFrom + 20); }));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(history().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 20000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    const std::size_t errBefore = host->process->err.size();
    restartBroker();
    const bool refused = pumpUntil([&] {
        return host->process->err.find("database is locked", errBefore) != std::string::npos;
    });
    pumpFor(std::chrono::seconds(2));  // more reads fail meanwhile
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(refused) << "no read failed while the lock was held\n" << host->process->err;
    waitCaughtUp("after the lock was let go");

    // Stopped while the broker is away (it says what it still owes), started
    // again with the broker still away, and the broker back.
    stopBroker();
    const std::size_t thirdFrom = savedOf(kFirstId);
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(thirdFrom + 10); }));
    stop(SIGTERM);
    EXPECT_NE(logs.find("saved rounds the broker does not have yet"), std::string::npos) << logs;
    start();
    const std::size_t downFrom = savedOf(kFirstId);
    ASSERT_TRUE(pumpUntil([&] { return eachSavedAtLeast(downFrom + 20); }))
        << host->process->err;
    restartBroker();
    waitCaughtUp("after the start with the broker away");
    stop(SIGTERM);

    // ---- what the subscriber has against what was saved
    const auto& got = received();
    std::map<std::uint32_t, std::set<std::int64_t>> kept;  // the history's rows now
    std::map<std::uint32_t, std::uint64_t> trimmed;      // counted by the history
    {
        velko_store::HistoryReader reader(history());
        for (std::uint32_t id = kFirstId; id < kFirstId + kMeters; ++id) {
            for (const auto& r : reader.after(id, 0, 100000)) {
                kept[id].insert(r.id);
            }
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(history().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT data_id, trimmed FROM positions WHERE output = 'mqtt'",
                                     -1, &s, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        while (sqlite3_step(s) == SQLITE_ROW) {
            trimmed[static_cast<std::uint32_t>(sqlite3_column_int64(s, 0))] =
                static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    std::size_t duplicates = 0;
    std::uint64_t missingAll = 0;
    for (std::uint32_t id = kFirstId; id < kFirstId + kMeters; ++id) {
        SCOPED_TRACE("device " + std::to_string(id));
        const std::vector<std::int64_t>& savedRows = saved[id];
        ASSERT_TRUE(std::is_sorted(savedRows.begin(), savedRows.end()));
        const std::set<std::int64_t> all(savedRows.begin(), savedRows.end());
        ASSERT_EQ(all.size(), savedRows.size()) << "a row id given twice";
        // Each row once (counting the rest), the live ones and the replayed
        // ones each in row order.
        std::set<std::int64_t> have;
        std::int64_t lastLive = 0;
        std::int64_t lastReplayed = 0;
        std::size_t outOfOrder = 0;
        std::size_t unknown = 0;
        for (const auto& [row, replayed] : got.at(id)) {
            if (!have.insert(row).second) {
                ++duplicates;
                continue;
            }
            std::int64_t& last = replayed ? lastReplayed : lastLive;
            outOfOrder += row < last ? 1 : 0;
            last = row;
            unknown += all.count(row) == 0 ? 1 : 0;
        }
        EXPECT_EQ(outOfOrder, 0u);
        // The killed run may have published a round whose JSON line was
        // still in its queue: a few, no more.
        EXPECT_LE(unknown, 5u) << "rows received that no run said it saved";
        for (const std::int64_t row : kept[id]) {
            EXPECT_EQ(have.count(row), 1u) << "row " << row << " of the history never arrived";
        }
        // What never arrived was dropped by retention before it was sent,
        // and counted so; a row dropped while it was in flight is counted
        // and may have arrived too.
        std::vector<std::int64_t> missing;
        std::set_difference(all.begin(), all.end(), have.begin(), have.end(),
                            std::back_inserter(missing));
        missingAll += missing.size();
        EXPECT_GT(missing.size(), 0u) << "the outage was to outgrow the history";
        for (const std::int64_t row : missing) {
            EXPECT_EQ(kept[id].count(row), 0u) << "row " << row << " is kept and was never sent";
        }
        std::string ranges;  // the rows never sent, as ranges
        for (std::size_t i = 0; i < missing.size(); ++i) {
            const std::size_t from = i;
            while (i + 1 < missing.size() &&
                   *std::upper_bound(all.begin(), all.end(), missing[i]) == missing[i + 1]) {
                ++i;
            }
            ranges += " " + std::to_string(missing[from]) +
                      (i > from ? "-" + std::to_string(missing[i]) : "");
        }
        EXPECT_GE(trimmed[id], missing.size()) << "never sent:" << ranges << "\n" << logs;
        EXPECT_LE(trimmed[id], missing.size() + velko_sinks::MqttSink::kMaxInFlight);
        std::printf("device %u: %zu rows saved, %zu received, %zu kept now, %zu never sent, "
                    "%llu counted as dropped before delivery\n",
                    id, all.size(), have.size(), kept[id].size(), missing.size(),
                    static_cast<unsigned long long>(trimmed[id]));
    }
    // A connection that dies can leave what was handed over and not
    // acknowledged to be sent again: the replay waits at kMaxInFlight.
    EXPECT_LE(duplicates, velko_sinks::MqttSink::kMaxInFlight) << logs;
    std::printf("%zu duplicates, %llu rows never sent\n", duplicates,
                static_cast<unsigned long long>(missingAll));
}

}  // namespace
