// velko-host with MQTT on while its history is in trouble: its file system
// full, the file replaced by another, a second host on it through a hard
// link or a symlink, a damaged file at start, the file deleted. In each the
// rounds go on, on the main stream and on MQTT; a fault of the store is told
// once as it starts and once as it ends, and the rounds saved meanwhile are
// stored when it ends, so that none written before or during it is lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/sinks/broker.h"
#include "tests/support/tcp_client.h"
#include "tools/store/history_store.h"

namespace {

using namespace std::chrono_literals;
using out_test::Message;
using out_test::onTopic;
using out_test::Subscriber;

constexpr auto kWait = 20s;
const char kRoundHead[] = "device 1 round ";
const char kFaultStart[] = "history: cannot be written";
const char kFaultEnd[] = "history: written again";

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Row count and the highest row id of a history file, and its integrity.
struct Stored {
    std::string integrity;
    long long rows = 0;
    long long newest = 0;
};

Stored stored(const std::string& path)
{
    Stored s;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        s.integrity = "cannot open";
        return s;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        s.integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT count(*), max(id) FROM history", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        s.rows = sqlite3_column_int64(st, 0);
        s.newest = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return s;
}

class HistoryFault : public out_test::BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        std::filesystem::create_directory(dir.file("spool"));
        subscriber = std::make_unique<Subscriber>(broker->port(), "fault-watcher");
    }
    void TearDown() override
    {
        subscriber.reset();
        host.reset();
        if (mounted) {
            umount2(dir.file("fs").c_str(), MNT_DETACH);
        }
    }

    // velko-host on the simulated meter, MQTT on, a commit every second.
    ChildProcess& start(const std::string& history, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{VELKO_HOST_PATH,
                                      "--simulate",
                                      "--interval",
                                      "100",
                                      "--history",
                                      history,
                                      "--history-spool",
                                      dir.file("spool"),
                                      "--commit-interval",
                                      "1",
                                      "--driver-log",
                                      "/dev/null",
                                      "--mqtt",
                                      "127.0.0.1:" + std::to_string(broker->port()),
                                      "--mqtt-site",
                                      "f"};
        args.insert(args.end(), extra.begin(), extra.end());
        host = std::make_unique<ChildProcess>(args);
        return *host;
    }

    std::size_t rounds() const
    {
        std::size_t n = 0;
        for (const auto& l : host->outLines()) {
            n += l.rfind(kRoundHead, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::size_t snapshots() const
    {
        return onTopic(subscriber->messages(), "velko/f/1/snapshot").size();
    }
    bool told(const std::string& part)
    {
        return host->pump([&] { return host->err.find(part) != std::string::npos; }, kWait);
    }
    // Rounds keep coming, on the main stream and on MQTT.
    void goesOn()
    {
        const std::size_t shown = rounds();
        const std::size_t sent = snapshots();
        EXPECT_TRUE(host->pump([&] { return rounds() >= shown + 5; }, kWait)) << host->err;
        EXPECT_TRUE(subscriber->waitFor([&](const std::vector<Message>& m) {
            return onTopic(m, "velko/f/1/snapshot").size() >= sent + 5;
        })) << "MQTT went on";
    }
    // Stops the host cleanly; every round it showed is in `history`.
    void everyRoundStored(const std::string& history)
    {
        host->signal(SIGTERM);
        ASSERT_EQ(host->finish(kWait), 0) << host->err;
        const Stored s = stored(history);
        EXPECT_EQ(s.integrity, "ok");
        EXPECT_EQ(s.rows, static_cast<long long>(rounds()));
        EXPECT_EQ(s.rows, s.newest) << "no row lost between the first and the last";
    }

    // The history's health on /metrics: "1", "0", or empty when not found.
    std::string writableMetric()
    {
        const std::string head = "http: the live page is on http://";
        const auto at = host->err.find(head);
        if (at == std::string::npos) {
            return "";
        }
        const auto end = host->err.find('/', at + head.size());
        const std::string address = host->err.substr(at + head.size(), end - at - head.size());
        TcpClient http(address);
        const std::string get =
            "GET /metrics HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
        http.send(std::vector<std::uint8_t>(get.begin(), get.end()));
        bool closed = false;
        const auto bytes = http.receive(1 << 20, 5s, &closed);
        const std::string text(bytes.begin(), bytes.end());
        const std::string name = "\nvelko_history_writable ";
        const auto v = text.find(name);
        return v == std::string::npos ? "" : text.substr(v + name.size(), 1);
    }

    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<ChildProcess> host;
    bool mounted = false;
};

// Fills the file system of `dir` with a file of its own; its path.
std::string fill(const std::string& dir)
{
    const std::string filler = dir + "/filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(65536, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        out.flush();
    }
    return filler;
}

// How the storage fails: a small file system of the test's own filled up,
// where the machine lets the test mount one (as root, outside a container
// without that right), or a fault injected: the host's file size limit set
// so low that no write to any file of its goes through.
enum class Full { FileSystem, FileSizeLimit };

class HistoryFull : public HistoryFault, public testing::WithParamInterface<Full> {};

TEST_P(HistoryFull, StopsNothingAndTheRoundsAreStoredWhenThereIsRoomAgain)
{
    std::filesystem::create_directory(dir.file("fs"));
    if (GetParam() == Full::FileSystem) {
        mounted = mount("tmpfs", dir.file("fs").c_str(), "tmpfs", 0, "size=2m") == 0;
        if (!mounted) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno)
                         << "; the FileSizeLimit case injects the fault instead";
        }
    }
    const std::string history = dir.file("fs/h.db");
    std::signal(SIGXFSZ, SIG_IGN);  // inherited: a write beyond the limit fails instead
    ChildProcess& h = start(history, {"--http", "127.0.0.1:0"});
    ASSERT_TRUE(h.pump([&] { return rounds() >= 15; }, kWait)) << h.err;

    std::string filler;
    rlimit before{};
    if (mounted) {
        filler = fill(dir.file("fs"));
    } else {
        // The soft limit only: raising it again up to the hard one needs no
        // privilege.
        ASSERT_EQ(prlimit(h.pid(), RLIMIT_FSIZE, nullptr, &before), 0) << std::strerror(errno);
        const rlimit none{1, before.rlim_max};
        ASSERT_EQ(prlimit(h.pid(), RLIMIT_FSIZE, &none, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(told(kFaultStart)) << h.err;
    goesOn();
    goesOn();
    EXPECT_EQ(occurrences(h.err, kFaultStart), 1u) << "told once\n" << h.err;
    EXPECT_EQ(h.err.find("offline"), std::string::npos) << "the device is about the meter";
    EXPECT_EQ(writableMetric(), "0");
    EXPECT_TRUE(subscriber->waitFor([](const std::vector<Message>& m) {
        const auto told = onTopic(m, "velko/f/history");
        return told.size() == 1 && told[0].payload.find("\"store_failed\"") != std::string::npos;
    })) << "the fault on MQTT, once";

    if (mounted) {
        std::filesystem::remove(filler);
    } else {
        ASSERT_EQ(prlimit(h.pid(), RLIMIT_FSIZE, &before, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(told(kFaultEnd)) << h.err;
    goesOn();
    EXPECT_EQ(occurrences(h.err, kFaultEnd), 1u) << h.err;
    EXPECT_EQ(writableMetric(), "1");
    EXPECT_TRUE(subscriber->waitFor([](const std::vector<Message>& m) {
        const auto told = onTopic(m, "velko/f/history");
        return told.size() == 2 &&
               told[1].payload.find("\"store_recovered\"") != std::string::npos;
    })) << "and its end";
    everyRoundStored(history);
}

INSTANTIATE_TEST_SUITE_P(Ways, HistoryFull, testing::Values(Full::FileSystem, Full::FileSizeLimit),
                         [](const auto& info) {
                             return std::string(info.param == Full::FileSystem ? "FileSystem"
                                                                                : "FileSizeLimit");
                         });

TEST_F(HistoryFault, AHistoryReplacedByAFileThatIsNoneIsKeptAsideAndANewOneWritten)
{
    const std::string history = dir.file("h.db");
    ChildProcess& h = start(history);
    ASSERT_TRUE(h.pump([&] { return rounds() >= 5; }, kWait)) << h.err;
    const std::string other = dir.write("other.txt", "not a history\n");
    std::filesystem::rename(other, history);
    ASSERT_TRUE(told("was deleted or replaced while in use")) << h.err;
    ASSERT_TRUE(told("moved aside to " + history + ".corrupt-")) << h.err;
    goesOn();
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("h.db.corrupt-", 0) == 0 && name.find('-', 13) == std::string::npos) {
            std::ifstream in(e.path());
            kept = std::string(std::istreambuf_iterator<char>(in), {}) == "not a history\n";
        }
    }
    EXPECT_TRUE(kept) << "the file put in its place is kept as it was";
    host->signal(SIGTERM);
    ASSERT_EQ(host->finish(kWait), 0) << host->err;
    EXPECT_EQ(stored(history).integrity, "ok");
    EXPECT_GT(stored(history).rows, 0);
}

struct OtherName {
    const char* name;
    bool symbolic;
};

class HistoryLink : public HistoryFault, public testing::WithParamInterface<OtherName> {};

TEST_P(HistoryLink, ASecondHostOnAnotherNameOfTheFileIsRefusedAndTheFirstGoesOn)
{
    const std::string history = dir.file("h.db");
    ChildProcess& first = start(history);
    ASSERT_TRUE(first.pump([&] { return rounds() >= 5; }, kWait)) << first.err;
    const std::string link = dir.file("other-name.db");
    if (GetParam().symbolic) {
        std::filesystem::create_symlink(history, link);
    } else {
        std::filesystem::create_hard_link(history, link);
    }
    ChildProcess second({VELKO_HOST_PATH, "--simulate", "--rounds", "1", "--history", link,
                         "--history-spool", dir.file("spool"), "--driver-log", "/dev/null"});
    EXPECT_EQ(second.finish(kWait), 1);
    EXPECT_NE(second.err.find("history " + link + " is in use by another velko-host (process "),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find(kRoundHead), std::string::npos) << "the second host polled";
    goesOn();
    everyRoundStored(history);
}

INSTANTIATE_TEST_SUITE_P(Names, HistoryLink,
                         testing::Values(OtherName{"HardLink", false}, OtherName{"Symlink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryFault, ADamagedHistoryAtStartIsMovedAsideAndPollingStarts)
{
    const std::string history = dir.write("h.db", std::string(8192, '\x5A'));
    ChildProcess& h = start(history);
    ASSERT_TRUE(told("moved aside to " + history + ".corrupt-")) << h.err;
    goesOn();
    everyRoundStored(history);
}

// The descriptors the host holds on files under `dir` that are gone (not
// those it inherited: the test runner's log, replaced by another run, is
// one of them).
std::vector<std::string> deletedOpen(pid_t pid, const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) +
                                                             "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind(dir + "/", 0) == 0 && target.find("(deleted)") != std::string::npos) {
            out.push_back(target);
        }
    }
    return out;
}

TEST_F(HistoryFault, AHistoryDeletedWhileRunningIsLetGoByEveryReader)
{
    const std::string history = dir.file("h.db");
    // The page and its history API read the history too.
    ChildProcess& h = start(history, {"--http", "127.0.0.1:0"});
    // After a commit or more: those rows go with the file.
    ASSERT_TRUE(h.pump([&] { return rounds() >= 15; }, kWait)) << h.err;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(history + suffix);
    }
    ASSERT_TRUE(told("was deleted or replaced while in use; it is opened anew there")) << h.err;
    const std::size_t atNotice = rounds();
    goesOn();
    EXPECT_EQ(deletedOpen(h.pid(), std::filesystem::canonical(dir.path()).string()),
              std::vector<std::string>{})
        << "its space is freed";
    host->signal(SIGTERM);
    ASSERT_EQ(host->finish(kWait), 0) << host->err;
    const Stored s = stored(history);
    EXPECT_EQ(s.integrity, "ok");
    // The rounds since the deletion are in the new file at the path.
    EXPECT_GE(s.rows, static_cast<long long>(rounds() - atNotice));
    EXPECT_LT(s.rows, static_cast<long long>(rounds()));
}

}  // namespace
