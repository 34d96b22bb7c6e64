// The history store committing in batches: rows in the spool at once and in
// the file with their commit, readers seeing them either way, a killed
// process's rows taken by the next start, the spool's files kept to this
// user's own, retention by age, the lock on the file under any name (and
// its holder told while other locks come and go), and
// savers, readers and the committer at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/history/history_files.h"
#include "tests/support/temp_dir.h"
#include "tools/common/local_time.h"
#include "tools/store/history_reader.h"
#include "tools/store/history_spool.h"
#include "tools/store/history_store.h"

namespace {

using namespace std::chrono_literals;
using history_test::errorOf;
using history_test::rowsOnDisk;
using velko_store::HistoryReader;
using velko_store::HistorySpool;
using velko_store::HistoryStore;
using velko_store::StoreSettings;

// Builds a 141-byte record whose first four bytes carry the device id and whose other bytes all
// hold fill, so a test can tell from the bytes alone whose row it is and which one.
std::vector<unsigned char> record(std::uint32_t dataId, unsigned char fill)
{
    std::vector<unsigned char> r(141, fill);
    // Low byte first: id 3 gives 03 00 00 00. For ids below 256 the first byte is the id itself,
    // which the concurrent test below relies on.
    for (int i = 0; i < 4; ++i) {
        r[static_cast<std::size_t>(i)] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    return r;
}

// Returns the id the store gave the row. Tests that do not care about age share the fixed default
// time.
std::int64_t save(HistoryStore& h, std::uint32_t dataId, unsigned char fill,
                  const std::string& time = "2024-03-07T08:05:02+00:00")
{
    const auto r = record(dataId, fill);
    return h.save(dataId, time, r.data(), r.size()).id;
}

// Each test gets a history file and a spool directory inside its own temporary directory. Stores
// are locals of the test body, so they are closed before the fixture removes the directory.
class Batched : public testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directory(spool()); }
    std::string path() const { return dir.file("h.db"); }
    std::string spool() const { return dir.file("spool"); }
    // Commits only when asked to, unless an interval is given.
    StoreSettings settings(std::chrono::milliseconds interval = std::chrono::hours(1)) const
    {
        StoreSettings s;
        s.keep = 1000;
        s.spoolDir = spool();
        s.commitInterval = interval;
        return s;
    }
    TempDir dir;
};

TEST_F(Batched, ARowIsInTheSpoolAtOnceAndInTheFileWithItsCommit)
{
    HistoryStore h(path(), settings());
    HistoryReader reader(h);
    const std::int64_t first = save(h, 1, 1);
    save(h, 2, 2);
    save(h, 1, 3);
    // Rows are written as device:fill in the order they were saved, so the third save of the test
    // above would read "1:3".
    EXPECT_EQ(rowsOnDisk(path()), std::vector<std::string>{}) << "not committed yet";
    EXPECT_EQ(HistorySpool(spool(), path()).rows().size(), 3u);
    // The readers and the restore see the rows before their commit.
    const auto waiting = reader.after(1, 0, 10);
    // Device 1 owns two of the three rows; 0 asks for everything after id 0, and 10 is the most
    // rows wanted.
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].id, first);
    EXPECT_EQ(h.last(1), record(1, 3));
    EXPECT_EQ(h.count(1), 2u);

    ASSERT_TRUE(h.commit());
    EXPECT_EQ(rowsOnDisk(path()), (std::vector<std::string>{"1:1", "2:2", "1:3"}));
    EXPECT_EQ(HistorySpool(spool(), path()).rows().size(), 0u) << "the committed rows leave it";
    const auto committed = reader.after(1, 0, 10);
    // A reader that took a row from the spool as well as from the file would return four here.
    ASSERT_EQ(committed.size(), 2u) << "each row once";
    EXPECT_EQ(committed[1].record, record(1, 3));
    EXPECT_EQ(reader.newest(2, 5).size(), 1u);
}

// A spool entry is its payload's length and CRC-32 (the IEEE one, as zlib
// and the spools of earlier runs have it), then the payload: checked here bit
// by bit against what a spool writes, for payloads of every length modulo
// four, and read back.
TEST_F(Batched, ASpoolEntryCarriesTheStandardCrc32OfItsPayload)
{
    // The reference works one bit at a time and uses no table, so a mistake in a faster
    // implementation cannot be repeated here. The register starts as all ones and is inverted at
    // the end; an empty input therefore gives 0.
    const auto crcBitwise = [](const unsigned char* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) {
                // Bits leave at the low end, so the polynomial is used in its reflected form and
                // applied when the bit shifted out is 1.
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
        }
        return c ^ 0xFFFFFFFFu;
    };
    // Reads a 32-bit number stored low byte first, whatever the byte order of the machine: AB 00
    // 00 00 is 171. The caller must make sure that four bytes are there.
    const auto le = [](const std::vector<unsigned char>& b, std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b[at + 2]) << 16) |
               (static_cast<std::uint32_t>(b[at + 3]) << 24);
    };
    for (std::size_t timeLength = 0; timeLength < 4; ++timeLength) {
        SCOPED_TRACE(timeLength);
        // A directory for each length keeps the earlier entries out, so the entry under test
        // starts at byte 0 and rows() returns exactly one row.
        const std::string spoolDir = dir.file("spool" + std::to_string(timeLength));
        std::filesystem::create_directory(spoolDir);
        HistorySpool spoolFiles(spoolDir, path());
        velko_store::SpooledRow row;
        row.id = 7;
        row.dataId = 3;
        row.time = std::string(timeLength, 'T');
        row.record = record(3, 0x5A);
        row.round = 9;
        row.roundTenthMs = 2815;
        spoolFiles.append(row);
        // The spool is still open here, so the entry must be visible to another reader of the file
        // as soon as append returns.
        std::ifstream in(spoolFiles.path(0), std::ios::binary);
        // The extra parentheses around the first iterator matter: without them the line would
        // declare a function.
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
        // The fixed fields take 30 bytes. With a 141-byte record and times of 0 to 3 characters
        // the payload is 171 to 174 bytes, which leaves 3, 0, 1 and 2 modulo four.
        const std::size_t payload = 30 + timeLength + row.record.size();
        // Fatal on a mismatch, because the checks that follow index into the header and run over
        // the whole payload.
        ASSERT_EQ(bytes.size(), 8 + payload);
        EXPECT_EQ(le(bytes, 0), payload);
        EXPECT_EQ(le(bytes, 4), crcBitwise(bytes.data() + 8, payload));
        const auto back = spoolFiles.rows();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].time, row.time);
        EXPECT_EQ(back[0].record, row.record);
        EXPECT_EQ(back[0].roundTenthMs, 2815);
    }
}

TEST_F(Batched, TheCommitterCommitsEveryInterval)
{
    HistoryStore h(path(), settings(20ms));
    save(h, 1, 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls instead of sleeping for a fixed time: a fast machine goes on at once and a slow one
    // has ten seconds. If the deadline passes, the check after the loop fails.
    while (rowsOnDisk(path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rowsOnDisk(path()), std::vector<std::string>{"1:1"});
}

TEST_F(Batched, RowsAKilledProcessLeftAreStoredByTheNextStartBeforeAnythingElse)
{
    std::int64_t last = 0;
    // The store is opened in the child, so its lock, its threads and its unsaved state all belong
    // to the process that dies. The child must end in the kill, or it would go on running the rest
    // of the tests.
    const pid_t child = fork();
    if (child == 0) {
        HistoryStore h(path(), settings());
        save(h, 1, 1);
        h.commit();
        for (unsigned char i = 2; i <= 5; ++i) {
            save(h, 1, i);
        }
        kill(getpid(), SIGKILL);  // no close, no commit: rows 2 to 5 are in the spool only
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves that the child was ended by a signal; had it exited normally, the rows might have
    // been committed on the way out.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(rowsOnDisk(path()), std::vector<std::string>{"1:1"});

    HistoryStore h(path(), settings());
    // Checked before anything is saved or committed, so the constructor itself must have moved
    // rows 2 to 5 from the spool to the file.
    EXPECT_EQ(rowsOnDisk(path()), (std::vector<std::string>{"1:1", "1:2", "1:3", "1:4", "1:5"}));
    EXPECT_EQ(h.last(1), record(1, 5)) << "the restore takes the newest";
    const auto notices = h.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("4 rows a stopped run left in its spool are stored"),
              std::string::npos)
        << notices[0];
    last = save(h, 1, 6);
    EXPECT_EQ(last, 6) << "ids go on after the spooled ones";
    h.close();
    EXPECT_TRUE(std::filesystem::is_empty(spool())) << "a clean close leaves no spool";
}

// What a receiver acknowledged after the last commit is in the spool: the
// next start after a kill goes on from there (not sending it again), also
// for an output the file never had a commit of.
TEST_F(Batched, PositionsAcknowledgedAfterTheLastCommitOutliveAKill)
{
    const pid_t child = fork();
    if (child == 0) {
        HistoryStore h(path(), settings());
        // Added while the history is empty, so this output starts at position 0 for every device.
        h.addOutput("mqtt");
        const auto identity = h.identity();
        save(h, 1, 1);
        save(h, 1, 2);
        h.acknowledge("mqtt", identity, 1, 1);
        h.commit();
        // Rows 1 and 2 exist by now, so this output starts at 2. Row 3 of device 1 and row 4 of
        // device 2 are owed to it, and only row 3 is acknowledged below.
        h.addOutput("late");  // never committed
        const std::int64_t third = save(h, 1, 3);
        save(h, 2, 4);
        h.acknowledge("mqtt", identity, 1, third);
        h.acknowledge("late", identity, 1, third);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    HistoryStore h(path(), settings());
    h.addOutput("mqtt");
    h.addOutput("late");
    EXPECT_EQ(h.position("mqtt", 1), 3) << "not the committed 1";
    EXPECT_EQ(h.position("late", 1), 3);
    EXPECT_EQ(h.position("late", 2), 2) << "owed every row saved after it was added";
    EXPECT_EQ(h.position("mqtt", 2), 0);
    // The second opening shows that the position reached the file, since a clean close leaves
    // nothing in the spool to recover it from. It also needs close() to have let go of the lock,
    // as h is still in scope.
    h.close();
    HistoryStore again(path(), settings());
    again.addOutput("late");
    EXPECT_EQ(again.position("late", 1), 3) << "written with the rows at the start";
}

// The header's low bits of the last id handed out behind the newest row (a
// header that lags) do not make the next ids jump by 2^32.
TEST_F(Batched, ALaggingHeaderDoesNotMakeTheIdsJump)
{
    {
        HistoryStore h(path(), settings());
        for (unsigned char i = 1; i <= 5; ++i) {
            save(h, 1, i);
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // The newest row has id 5, and the header now says 2. Read as a counter that had wrapped, that
    // would mean 2^32 + 2, and the next id would be 4294967299 instead of 6.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    HistoryStore h(path(), settings());
    EXPECT_EQ(save(h, 1, 6), 6);
}

// One way to put a file in the spool's place that must be refused. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits or underscores.
struct ForeignSpool {
    const char* name;
    std::function<void(const std::string& file)> make;
};

class SpoolRefused : public Batched, public testing::WithParamInterface<ForeignSpool> {};

TEST_P(SpoolRefused, AFileThatIsNotThisUsersOwnIsNotTaken)
{
    if (std::string(GetParam().name) == "OfAnotherUser" && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file away";
    }
    // Where the spool's first file would be made.
    std::string first;
    {
        // A short-lived store shows which path the spool uses first. It is closed at the end of
        // the block, so the file made next is met by a fresh start and not by a running store.
        HistoryStore h(path(), settings());
        save(h, 1, 1);
        first = HistorySpool(spool(), path()).path(0);
    }
    GetParam().make(first);
    const std::string why = errorOf([&] { HistoryStore h(path(), settings()); });
    EXPECT_NE(why.find("history spool " + first), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpoolRefused,
    testing::Values(
        ForeignSpool{"ReadableByOthers",
                     [](const std::string& f) {
                         std::ofstream(f) << "";
                         // The mode is set explicitly because the one given at creation depends on
                         // the umask.
                         chmod(f.c_str(), 0644);
                     }},
        ForeignSpool{"OfAnotherUser",
                     [](const std::string& f) {
                         std::ofstream(f) << "";
                         // Mode 0600 leaves the owner as the only thing wrong with the file, so
                         // this case cannot pass because of its permissions.
                         chmod(f.c_str(), 0600);
                         (void)!chown(f.c_str(), 65534, 65534);
                     }},
        ForeignSpool{"ASymlink",
                     [](const std::string& f) {
                         // Creating a symlink fails if the name is taken; remove does not mind a
                         // file that is already gone.
                         std::filesystem::remove(f);
                         std::filesystem::create_symlink("/etc/passwd", f);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

std::string daysAgo(int days)
{
    // Works in UTC, where a day is 86400 seconds with no daylight saving shift, and so matches the
    // +00:00 in the text.
    return velko_common::utcText(std::time(nullptr) - static_cast<std::time_t>(days) * 86400,
                                 "%Y-%m-%dT%H:%M:%S+00:00");
}

TEST_F(Batched, RetentionByAgeDropsTheOldRowsOfTheSavingDeviceAndNeverItsNewest)
{
    StoreSettings s = settings();
    // Only the second store gets this limit. The first one just fills the file, with rows whose
    // times lie in the past.
    s.keepDays = 10;
    {
        HistoryStore h(path(), settings());
        save(h, 1, 1, daysAgo(30));
        save(h, 1, 2, daysAgo(12));
        save(h, 2, 3, daysAgo(40));
        save(h, 1, 4, daysAgo(5));
    }
    HistoryStore h(path(), s);
    save(h, 1, 5, daysAgo(0));
    h.commit();
    // Saving for device 1 drops its rows of 30 and 12 days and keeps the one of 5 days. Device 2
    // has a row of 40 days, but trimming touches only the device that saves.
    EXPECT_EQ(rowsOnDisk(path()), (std::vector<std::string>{"2:3", "1:4", "1:5"}))
        << "device 2 keeps its old row until it saves";
    // A meter whose every row is old keeps its newest: the restore needs it.
    save(h, 2, 6, daysAgo(50));
    h.commit();
    // The new row of device 2 is 50 days old, older than the 40-day row it replaces. Newest
    // therefore goes by id, not by time, and only the newest is spared.
    EXPECT_EQ(rowsOnDisk(path()), (std::vector<std::string>{"1:4", "1:5", "2:6"}));
}

TEST_F(Batched, TheReadsAndTheTrimSeekThroughTheIndex)
{
    {
        // Opening the store once creates the table and the index; the plans are then read over a
        // separate read-only connection.
        HistoryStore h(path(), settings());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // SQLite uses an index on an expression only if the query spells the expression the same way,
    // so id >> 10 has to match the index definition. The value 3 stands for ids 3072 to 4095. The
    // statements are written out here, so a query changed in the store has to be changed here too.
    for (const char* sql :
         {"SELECT id, round_time, record FROM history WHERE (id >> 10) = 3 AND data_id = 1 "
          "AND id > 5 ORDER BY id LIMIT 10",
          "SELECT id, round_time FROM history WHERE (id >> 10) = 3 AND data_id = 1 AND id > 5 "
          "ORDER BY id LIMIT 10"}) {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1,
                                     &s, nullptr),
                  SQLITE_OK);
        std::string plan;
        while (sqlite3_step(s) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step; the steps are
            // joined so that one search covers the whole plan.
            plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
            plan += "; ";
        }
        sqlite3_finalize(s);
        EXPECT_NE(plan.find("USING INDEX history_range"), std::string::npos) << plan;
        // SQLite reports a temporary B-tree when it has to sort for ORDER BY. Its absence means
        // the index already delivers the rows in id order.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "no sort: " << plan;
    }
    sqlite3_close(db);
}

struct OtherName {
    const char* name;
    bool symbolic;
};

class HistoryNames : public testing::TestWithParam<OtherName> {};

TEST_P(HistoryNames, AnotherNameOfAHistoryInUseIsRefusedLikeItsPath)
{
    TempDir dir;
    const std::string path = dir.file("h.db");
    // Stays open for the whole test, so the second store always meets a held lock.
    HistoryStore first(path, 10);
    save(first, 1, 1);
    const std::string other = dir.file("other.db");
    // A symlink leads to the file by its path, while a hard link is an equal name for the same
    // inode. A lock tied to the path text would miss both.
    if (GetParam().symbolic) {
        std::filesystem::create_symlink(path, other);
    } else {
        std::filesystem::create_hard_link(path, other);
    }
    const std::string why = errorOf([&] { HistoryStore second(other, 10); });
    // The message gives the name that was tried, not the one the holder used. Both stores live in
    // this process, so the pid is our own; a classic POSIX record lock alone would not do here,
    // since it never conflicts within one process.
    EXPECT_NE(why.find("history " + other + " is in use by another velko-host (process " +
                       std::to_string(getpid()) + ")"),
              std::string::npos)
        << why;
    // The refused attempt must not have disturbed the holder. This store has no spool directory,
    // so the row is in the file without a call to commit().
    save(first, 1, 2);
    EXPECT_EQ(rowsOnDisk(path), (std::vector<std::string>{"1:1", "1:2"}));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "no lock file";
}

INSTANTIATE_TEST_SUITE_P(Names, HistoryNames,
                         testing::Values(OtherName{"HardLink", false}, OtherName{"Symlink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal names the holder while many other locks come and go: the
// kernel lists the locks a page at each read, and every lock released
// between two reads shifts the entries after it, so that one pass over the
// list can miss the holder's.
TEST(HistoryLockHolder, IsToldWhileOtherLocksComeAndGo)
{
    TempDir dir;
    std::vector<int> fds;
    for (int i = 0; i < 400; ++i) {  // some pages of /proc/locks
        const int fd = ::open(dir.file("lock" + std::to_string(i)).c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A fatal failure returns from the test, which is possible here only because the churn
        // thread has not started: destroying a thread that was not joined ends the program.
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        // Each descriptor has a file of its own, so no lock ever waits for another. The flag is
        // read only between rounds, and every round ends with all 400 locks released.
        while (!stop) {
            for (int fd : fds) {
                flock(fd, LOCK_EX);
            }
            for (int fd : fds) {
                flock(fd, LOCK_UN);
            }
            ++cycles;
        }
    });
    const std::string path = dir.file("h.db");
    HistoryStore first(path, 10);
    save(first, 1, 1);
    // Two full rounds show that the list is really changing before the first refusal is tried.
    while (cycles < 2) {
        std::this_thread::yield();
    }
    const std::string told =
        "history " + path + " is in use by another velko-host (process " +
        std::to_string(getpid()) + ")";
    int missed = 0;
    const int tries = 30;
    for (int i = 0; i < tries; ++i) {
        const std::string why = errorOf([&] { HistoryStore second(path, 10); });
        // Counts an attempt as missed if the holder is not named, and also if the second store was
        // not refused at all. The result is checked after the loop, once the thread has been
        // joined.
        missed += why.find(told) == std::string::npos ? 1 : 0;
    }
    // The thread uses the descriptors, so it has to be stopped and joined before they are closed.
    stop = true;
    churn.join();
    for (int fd : fds) {
        ::close(fd);
    }
    EXPECT_GE(cycles.load(), 2);
    EXPECT_EQ(missed, 0) << "of " << tries << " refusals";
}

TEST(HistoryCreate, IsNeverMadeThroughALink)
{
    TempDir dir;
    const std::string target = dir.file("elsewhere/target.db");
    const std::string link = dir.file("h.db");
    std::filesystem::create_symlink(target, link);  // dangling: following it would make target
    // With its directory in place the target could be created, so only the refusal to follow the
    // link keeps it from appearing. Without the directory the test would pass for the wrong
    // reason.
    std::filesystem::create_directory(dir.file("elsewhere"));
    EXPECT_NE(errorOf([&] { HistoryStore h(link, 10); }), "");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(HistoryCreate, APathWithANulByteIsRefused)
{
    TempDir dir;
    const std::string path = dir.write("h.db", "");
    // The length is given because a string built from the literal alone would end at the NUL. C
    // functions would read the result as plain h.db, an existing file.
    const std::string withNul = path + std::string("\0x", 2);
    EXPECT_NE(errorOf([&] { HistoryStore h(withNul, 10); }).find("NUL"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the file the NUL would name is untouched";
}

// Savers of several devices, a reader and the committer at once: every
// row is read back once, in order, with the rows of its device only.
TEST_F(Batched, SaversReadersAndTheCommitterAtOnce)
{
    StoreSettings s = settings(1ms);
    // Far above the 200 rows each device saves, so that no row is trimmed and every id can be
    // accounted for.
    s.keep = 1000000000;
    HistoryStore h(path(), s);
    HistoryReader reader(h);
    constexpr int kDevices = 4;
    constexpr std::uint64_t kCommitsDuring = 20;  // the saves span at least these commits
    std::atomic<bool> go{false};
    std::atomic<int> saving{kDevices};
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<std::int64_t>> saved(kDevices);
    std::vector<std::thread> threads;
    const std::uint64_t before = h.health().commits;
    for (int d = 0; d < kDevices; ++d) {
        threads.emplace_back([&, d] {
            while (!go) {
                std::this_thread::yield();
            }
            const auto id = static_cast<std::uint32_t>(d + 1);
            // A few rows, then a commit, over and over: saves fall between
            // commits, and commits between the saves of the others.
            unsigned i = 0;
            for (std::uint64_t c = 0; c < kCommitsDuring; ++c) {
                // Read before the saves, so that a commit falling among them already counts. If it
                // were read afterwards, that commit might have taken all the waiting rows, and the
                // loop below could wait for one that does not come.
                const std::uint64_t seen = h.health().commits;
                // i runs on across the rounds, from 0 to 199, so each fill value fits in a byte
                // and is used once per device.
                for (int k = 0; k < 10; ++k, ++i) {
                    saved[static_cast<std::size_t>(d)].push_back(
                        save(h, id, static_cast<unsigned char>(i)));
                }
                while (h.health().commits == seen) {
                    std::this_thread::yield();
                }
            }
            // The last saver to finish brings this to 0, which ends the reader's loop.
            --saving;
        });
    }
    std::vector<std::string> problems;
    std::thread readerThread([&] {
        while (!go) {
            std::this_thread::yield();
        }
        while (saving > 0) {
            for (std::uint32_t id = 1; id <= kDevices; ++id) {
                const auto rows = reader.after(id, 0, SIZE_MAX);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    // The first record byte must equal the device id, which shows that the content
                    // belongs to the row. Ids must rise strictly, so a row seen in both the spool
                    // and the file would be caught as a repeat.
                    if (rows[i].dataId != id || rows[i].record[0] != id ||
                        (i > 0 && rows[i].id <= rows[i - 1].id)) {
                        problems.push_back("device " + std::to_string(id) + " row " +
                                           std::to_string(rows[i].id));
                    }
                }
            }
        }
    });
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    // The problems are written by the reader thread alone, and may be looked at only after this
    // join.
    readerThread.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    // Every saver waited for the commit count to change 20 times. The savers can share those
    // commits, so the sum is at least 20 and not 80.
    EXPECT_GE(h.health().commits, before + kCommitsDuring);
    std::size_t total = 0;
    for (const auto& v : saved) {
        total += v.size();
    }
    EXPECT_EQ(total, kDevices * kCommitsDuring * 10);
    // Brings the last waiting rows into the file, so the final read covers the committed state.
    ASSERT_TRUE(h.commit());
    std::set<std::int64_t> all;
    for (std::uint32_t id = 1; id <= kDevices; ++id) {
        const auto rows = reader.after(id, 0, SIZE_MAX);
        std::vector<std::int64_t> ids;
        for (const auto& r : rows) {
            ids.push_back(r.id);
            all.insert(r.id);
        }
        // One thread made all the saves of a device, so the order in which it noted the ids is the
        // order the reader has to return.
        EXPECT_EQ(ids, saved[id - 1]) << "device " << id << ": every row once, in order";
    }
    // The set drops repeats: an id given to two devices would leave fewer than the 800 saved.
    EXPECT_EQ(all.size(), total) << "no id given twice";
}

}  // namespace
