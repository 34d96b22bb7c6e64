// The history store: row ids and reading rows back in order, retention, the
// lock that keeps a second host out, damaged, deleted and read-only files,
// the checks on a row before it is restored, the stored round time and the
// readings view against the driver's own snapshot numbers.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"
#include "tests/support/temp_dir.h"
#include "tests/history/history_files.h"
#include "tests/support/zone_guard.h"
#include "tools/store/history_reader.h"
#include "tools/store/history_store.h"
#include "tools/store/stored_record.h"

namespace {

using history_test::errorOf;
using history_test::rowsOnDisk;
using velko_store::CorruptHistory;
using velko_store::HistoryError;
using velko_store::HistoryReader;
using velko_store::HistoryStore;

// Builds a record in which each byte is `fill`, then writes the data id into bytes 0 to 3 and the
// stamp into bytes 134 to 140. Byte 10 stays at `fill`, so it tells apart rows that rowsOnDisk and
// the tests read back. The stamp parts are not checked, which lets the restore tests build a month
// 13 or an hour 24.
std::vector<unsigned char> record(std::uint32_t dataId, unsigned char fill, int year = 2024,
                                  int month = 3, int day = 7, int hour = 9, int minute = 5,
                                  int second = 2)
{
    std::vector<unsigned char> r(velko_record::kSize, fill);
    for (int i = 0; i < 4; ++i) {
        // Low byte first: 0x8000002A becomes 2A 00 00 80, so the lowest byte alone can look like
        // device 42.
        r[i] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    // The year takes two bytes, low one first: 2024 is 0x07E8, so byte 134 gets 0xE8 and byte 135
    // gets 0x07. The other stamp parts take one byte each.
    r[134] = static_cast<unsigned char>(year & 0xFF);
    r[135] = static_cast<unsigned char>((year >> 8) & 0xFF);
    r[136] = static_cast<unsigned char>(month);
    r[137] = static_cast<unsigned char>(day);
    r[138] = static_cast<unsigned char>(hour);
    r[139] = static_cast<unsigned char>(minute);
    r[140] = static_cast<unsigned char>(second);
    return r;
}

// Saves `r` under `dataId`, which is handed over apart from the id inside the record, so the two
// may differ. The default time is the UTC form of record()'s default stamp in central Europe:
// 09:05:02 in winter is 08:05:02. Only the row id is returned; a test that needs the file's
// identity too calls h.save itself.
std::int64_t save(HistoryStore& h, std::uint32_t dataId, const std::vector<unsigned char>& r,
                  const std::string& time = "2024-03-07T08:05:02+00:00")
{
    return h.save(dataId, time, r.data(), r.size()).id;
}

// Reads the whole file in binary, so that two calls compare byte for byte. A file that cannot be
// opened reads as an empty string.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `f` in a forked child process; what it returned.
std::string inChild(const std::function<std::string()>& f)
{
    int fds[2];
    // The failure text goes back as if `f` had returned it; the callers search the result for an
    // expected message, so it shows up in their failure output.
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // `f` runs on a copy of the parent's memory: what it changes there, and a user id it gives
        // up, stay in the child. Only the text goes back, through the pipe.
        const std::string out = f();
        (void)!write(fds[1], out.data(), out.size());
        // Ends the child here without the exit handlers and unflushed stdio buffers it copied from
        // the parent. Returning instead would let the child run the rest of the test a second
        // time.
        _exit(0);
    }
    // The parent's copy of the write end must go before the loop: read reports the end only once
    // no write end is open, so with this one left open the loop would not finish.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n = 0;
    // The pipe is emptied before waitpid. The other way round, a text larger than the pipe's
    // buffer would block the child in write while the parent waits for it to exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return out;
}

// A zone with summer time that needs no zone database.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// ------------------------------------------------------------ rows and ids

TEST(HistoryRows, SaveGivesRisingIdsAndRowsAfterReadsOneDeviceInOrder)
{
    TempDir dir;
    // The second argument is the number of rows kept for each device; 100 is far above the five
    // saved for either, so retention removes nothing here.
    HistoryStore h(dir.file("h.db"), 100);
    HistoryReader rows(dir.file("h.db"));
    std::vector<std::int64_t> ids7;
    // The two devices take turns, so ids of device 7 have those of device 8 between them. That is
    // why the ids are checked to rise and not to be consecutive.
    for (unsigned char i = 1; i <= 5; ++i) {
        ids7.push_back(save(h, 7, record(7, i), "t" + std::to_string(i)));
        save(h, 8, record(8, static_cast<unsigned char>(100 + i)));
    }
    for (std::size_t i = 1; i < ids7.size(); ++i) {
        EXPECT_GT(ids7[i], ids7[i - 1]);
    }

    // `after` excludes the id it is given; 0 lies below the first id, so this reads from the
    // oldest row.
    const auto all = rows.after(7, 0, 100);
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].id, ids7[i]);
        EXPECT_EQ(all[i].dataId, 7u);
        EXPECT_EQ(all[i].time, "t" + std::to_string(i + 1));
        EXPECT_EQ(all[i].record, record(7, static_cast<unsigned char>(i + 1)));
    }
    // Paging: after a row, at most `limit` rows, none of the other device.
    const auto page = rows.after(7, ids7[1], 2);
    // Starting after the second of five rows with a limit of 2 gives the third and fourth; the
    // fifth is left for the next page.
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, ids7[2]);
    EXPECT_EQ(page[1].id, ids7[3]);
    // Nothing after the newest row, a limit of 0 and a device without rows all give an empty list,
    // not an error.
    EXPECT_TRUE(rows.after(7, ids7[4], 10).empty());
    EXPECT_TRUE(rows.after(7, 0, 0).empty());
    EXPECT_TRUE(rows.after(9, 0, 10).empty());
}

TEST(HistoryRows, RowsOfAnyLengthComeBackAsTheyWereSaved)
{
    TempDir dir;
    HistoryStore h(dir.file("h.db"), 10);
    HistoryReader reader(dir.file("h.db"));
    // The store treats a record as plain bytes: none, one, a usual record and 400 bytes all have
    // to come back with their length unchanged. The device comes from the data id argument, so
    // even the empty row is filed under device 1.
    for (const std::vector<unsigned char>& r :
         {std::vector<unsigned char>{}, std::vector<unsigned char>{0}, record(1, 0),
          std::vector<unsigned char>(400, 0xFF)}) {
        const std::int64_t id = save(h, 1, r);
        EXPECT_EQ(h.last(1), r) << r.size() << " bytes";
        // With `after` excluding its id, id - 1 and a limit of 1 pick out just the row saved last.
        const auto rows = reader.after(1, id - 1, 1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].record, r) << r.size() << " bytes";
    }
}

// A row keeps the round's number and its time on the line (to a tenth of a
// millisecond), so that a round sent from the history says what it said live.
TEST(HistoryRows, TheRoundsFactsComeBackWithTheRow)
{
    // `facts` is what goes in with the row; `round` and `roundMs` are what the reader must give
    // back, nullopt where the row holds no such value.
    struct Case {
        velko_store::RoundFacts facts;
        std::optional<std::uint64_t> round;
        std::optional<double> roundMs;
    };
    // 311.94 is kept as 311.9 and 0.05 rounds up to 0.1. 4000000000 does not fit a signed 32-bit
    // number and must come back whole. A time of 0.0 is a value like others, while -1.0 means none
    // was measured: the time is left out and round 3 stays.
    const Case cases[] = {
        {{7, 311.94}, 7, 311.9},
        {{1, 0.05}, 1, 0.1},
        {{4000000000ULL, 0.0}, 4000000000ULL, 0.0},
        {{}, std::nullopt, std::nullopt},
        {{3, -1.0}, 3, std::nullopt},
    };
    TempDir dir;
    HistoryStore h(dir.file("h.db"), 10);
    HistoryReader reader(dir.file("h.db"));
    for (const auto& c : cases) {
        const auto r = record(1, 0);
        const std::int64_t id = h.save(1, "t", r.data(), r.size(), c.facts).id;
        const auto rows = reader.after(1, id - 1, 1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].round, c.round);
        EXPECT_EQ(rows[0].roundMs, c.roundMs);
    }
}

// A file of a host that kept no round facts gains their columns; its rows
// read back without them, the rows saved now with them.
TEST(HistoryRows, AFileWithoutTheRoundFactsGainsThemAndKeepsItsRows)
{
    TempDir dir;
    const std::string path = dir.file("h.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT "
                               "NULL, round_time TEXT NOT NULL, record BLOB NOT NULL);"
                               "INSERT INTO history(data_id, round_time, record) "
                               "VALUES(1, '2024-03-07T08:05:02+00:00', x'00');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    HistoryStore h(path, 10);
    const auto r = record(1, 0);
    h.save(1, "t", r.data(), r.size(), {2, 250.0});
    HistoryReader reader(path);
    const auto rows = reader.after(1, 0, 10);
    // The row put in by hand has the lower id and comes first. Its one-byte record tells it from
    // the row saved by the store.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record, std::vector<unsigned char>{0});
    EXPECT_FALSE(rows[0].round);
    EXPECT_FALSE(rows[0].roundMs);
    EXPECT_EQ(rows[1].round, 2u);
    EXPECT_EQ(rows[1].roundMs, 250.0);
}

TEST(HistoryRows, RetentionDropsTheOldestRowsOfTheSavingDeviceOnly)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    {
        HistoryStore h(path, 100);
        for (unsigned char i = 1; i <= 8; ++i) {
            save(h, 1, record(1, i));
        }
        save(h, 2, record(2, 50));
    }
    // Opened again with a lower limit: the first save brings the device
    // down to it at once; the other device keeps its rows until it saves.
    HistoryStore h(path, 3);
    // Opening with the lower limit removes nothing by itself, so all eight rows are still counted
    // before the first save.
    EXPECT_EQ(h.count(1), 8u);
    // One save can drop several rows: 8 and the new one make 9, and six go to leave fills 7, 8 and
    // 9. The save of 10 below then drops 7, which leaves the 8, 9 and 10 checked further on.
    const std::int64_t id = save(h, 1, record(1, 9));
    EXPECT_EQ(h.count(1), 3u);
    EXPECT_EQ(h.count(2), 1u);
    save(h, 1, record(1, 10));
    const auto rows = HistoryReader(path).after(1, 0, 100);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].record[10], 8);
    EXPECT_EQ(rows[1].id, id);
    EXPECT_EQ(rows[2].record[10], 10);
    h.close();
    // All devices share one sequence of ids, so the row of device 2, saved between 8 and 9 of
    // device 1, stands between them in the file.
    EXPECT_EQ(rowsOnDisk(path), (std::vector<std::string>{"1:8", "2:50", "1:9", "1:10"}));
}

TEST(HistoryRows, ACommitThatFailsWritesNothingAndItsRowsWaitForTheNext)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    // With a limit of 2 the file is full after two saves. The third has to delete a row, and that
    // is what sets off the trigger below.
    HistoryStore h(path, 2);
    save(h, 1, record(1, 1));
    save(h, 1, record(1, 2));
    // Another writer makes every delete fail: the insert goes back with it,
    // and the row waits.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    const char* refuse =
        "CREATE TRIGGER refuse BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'no'); END";
    ASSERT_EQ(sqlite3_exec(other, refuse, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(errorOf([&] { save(h, 1, record(1, 3)); }), "") << "a save does not fail";
    // Insert and delete belong to one transaction. Had the insert been kept alone, 1:3 would be
    // here and the device would be over its limit.
    EXPECT_EQ(rowsOnDisk(path), (std::vector<std::string>{"1:1", "1:2"}));
    EXPECT_FALSE(h.health().writable);
    EXPECT_NE(h.health().reason.find("retention"), std::string::npos) << h.health().reason;
    EXPECT_EQ(h.health().waiting, 1u);
    // last() has to look at the waiting rows before the file, where the newest is still fill 2.
    EXPECT_EQ(h.last(1), record(1, 3)) << "the newest record is the waiting one";
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // This save writes the waiting row 3 together with row 4 and then trims 1 and 2, which brings
    // the device back to its limit of 2.
    save(h, 1, record(1, 4));
    EXPECT_TRUE(h.health().writable);
    EXPECT_EQ(h.count(1), 2u);
    EXPECT_EQ(rowsOnDisk(path), (std::vector<std::string>{"1:3", "1:4"}));
    // Notices gather until they are taken, so a single call here sees both ends of the fault. The
    // closing one says 2 rounds although one was waiting, because the save that got through counts
    // as well.
    const auto notices = h.takeNotices();
    ASSERT_EQ(notices.size(), 2u) << "once when it starts, once when it ends";
    EXPECT_NE(notices[0].find("rounds wait in memory"), std::string::npos) << notices[0];
    EXPECT_EQ(notices[1], "history " + path + " is written again: 2 rounds saved meanwhile are stored");
}

TEST(HistoryRows, DevicesSavingAtOnceFromTheirOwnThreadsKeepTheirOwnLimits)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    constexpr int kSaves = 300;
    constexpr std::size_t kKeep = 40;
    HistoryStore h(path, kKeep);
    // Both threads start together and each waits, after every save, until
    // the other has saved as often: the saves of the two devices alternate.
    std::mutex m;
    std::condition_variable cv;
    int done[2] = {0, 0};
    bool go = false;
    // `self` is 0 or 1 and picks the thread's counter; its device id is one higher, so 1 - self is
    // the other thread's counter.
    auto saver = [&](int self) {
        const std::uint32_t id = static_cast<std::uint32_t>(self + 1);
        {
            std::unique_lock<std::mutex> lock(m);
            // Neither thread saves until `go` is set. Without this the first could be through
            // several saves before the second had started.
            cv.wait(lock, [&] { return go; });
        }
        for (int i = 0; i < kSaves; ++i) {
            save(h, id, record(id, static_cast<unsigned char>(i)));
            // The mutex is taken after the save and guards only the counters, so the test does not
            // itself keep the two saves apart; that is left to the store.
            std::unique_lock<std::mutex> lock(m);
            ++done[self];
            cv.notify_all();
            // A thread waits only while it is ahead. The one behind, or level, goes on, so both
            // cannot wait at once, and the counts differ by at most one. After the last save both
            // stand at 300 and both waits end.
            cv.wait(lock, [&] { return done[1 - self] >= done[self]; });
        }
    };
    std::thread a(saver, 0);
    std::thread b(saver, 1);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    for (std::uint32_t id : {1u, 2u}) {
        EXPECT_EQ(h.count(id), kKeep);
        const auto rows = HistoryReader(path).after(id, 0, 1000);
        ASSERT_EQ(rows.size(), kKeep);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].record[0], id);
            // The last 40 of 300 saves are i = 260 to 299. As fill bytes these wrap round to 4 to
            // 43, hence the cast on the expected side as well.
            EXPECT_EQ(rows[i].record[10], static_cast<unsigned char>(kSaves - kKeep + i));
        }
    }
    h.close();
    EXPECT_EQ(rowsOnDisk(path).size(), 2 * kKeep);
}

// ------------------------------------------------------ delivery positions

// A value of the file as another connection sees it; -1: no such row.
std::int64_t onDisk(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::int64_t v = -1;
    sqlite3_stmt* s = nullptr;
    // Each step runs only when the one before it worked. A file that does not open, a statement
    // that does not compile, such as one on a table that is not there, and an empty result all
    // leave v at -1.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        v = sqlite3_column_int64(s, 0);
    }
    // Both calls accept a null pointer, so they can run whichever step failed. A handle can come
    // back even from a failed open and has to be closed too.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
}

// The table holds a row for each pair of output and device; row_id is the newest row the output
// has acknowledged for that device.
std::string positionSql(const std::string& output, std::uint32_t dataId)
{
    return "SELECT row_id FROM positions WHERE output = '" + output +
           "' AND data_id = " + std::to_string(dataId);
}

TEST(HistoryPositions, AnAcknowledgementRidesTheNextSaveAndSurvivesAReopen)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    velko_store::HistoryIdentity identity = 0;
    std::int64_t second = 0;
    {
        HistoryStore h(path, 100);
        const std::int64_t before = save(h, 1, record(1, 1));
        h.addOutput("mqtt");
        // Added now: the rows before are not owed to it.
        EXPECT_EQ(h.position("mqtt", 1), before);
        // Device 2 has no rows yet, but ids are shared by all devices, so its position too starts
        // at the newest id handed out, not at 0.
        EXPECT_EQ(h.position("mqtt", 2), before);
        const std::int64_t first = save(h, 1, record(1, 2));
        second = save(h, 1, record(1, 3));
        identity = h.identity();
        EXPECT_NE(identity, 0u);
        // The identity goes along with the row id because an id means something only within its
        // own file; with another identity the call returns false and moves nothing.
        EXPECT_TRUE(h.acknowledge("mqtt", identity, 1, first));
        EXPECT_EQ(h.position("mqtt", 1), first);
        EXPECT_EQ(onDisk(path, positionSql("mqtt", 1)), -1) << "written with the next save";
        // The save of any device carries the waiting position: a row of device 2 brings the
        // acknowledgement of device 1 to the file.
        save(h, 2, record(2, 9));
        EXPECT_EQ(onDisk(path, positionSql("mqtt", 1)), first);
        // Acknowledged after the last save: kept by the close.
        EXPECT_TRUE(h.acknowledge("mqtt", identity, 1, second));
    }
    // The block above has closed the first store. That wrote the last position and released the
    // lock; with the first one still open this line would throw.
    HistoryStore again(path, 100);
    EXPECT_EQ(again.identity(), identity);
    again.addOutput("mqtt");  // known: keeps its positions
    EXPECT_EQ(again.position("mqtt", 1), second);
    // Asking for an output that was not added is an error that names it, not a position of 0,
    // which would read as everything still owed.
    EXPECT_NE(errorOf([&] { again.position("other", 1); }).find("no output other"),
              std::string::npos);
}

struct AckCase {
    const char* name;
    bool otherIdentity;
    std::int64_t rowFromNewest;  // the row acknowledged, relative to the newest handed out
    // What acknowledge must return. It is true also for an older row of this file, where the
    // position stays: a late acknowledgement is accepted and changes nothing.
    bool applied;
};

class HistoryAcknowledge : public testing::TestWithParam<AckCase> {};

TEST_P(HistoryAcknowledge, MovesThePositionOnlyForwardAndOnlyForRowsOfThisFile)
{
    TempDir dir;
    HistoryStore h(dir.file("h.db"), 100);
    h.addOutput("mqtt");
    std::int64_t newest = 0;
    for (unsigned char i = 0; i < 6; ++i) {
        newest = save(h, 1, record(1, i));
    }
    // Only one device saves, so the ids are consecutive. With six rows in a new file the newest is
    // 6 and the position held is 4; the case Newer then acknowledges 5, OlderStaysWhereItWas 2 and
    // NeverHandedOut 7.
    const std::int64_t held = newest - 2;
    ASSERT_TRUE(h.acknowledge("mqtt", h.identity(), 1, held));
    const AckCase& c = GetParam();
    const std::int64_t row = newest + c.rowFromNewest;
    // Flipping the lowest bit gives an identity sure to differ from the file's own.
    const velko_store::HistoryIdentity id = c.otherIdentity ? h.identity() ^ 1 : h.identity();
    EXPECT_EQ(h.acknowledge("mqtt", id, 1, row), c.applied);
    EXPECT_EQ(h.position("mqtt", 1), c.applied ? std::max(row, held) : held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryAcknowledge,
    testing::Values(AckCase{"Newer", false, -1, true}, AckCase{"Newest", false, 0, true},
                    AckCase{"OlderStaysWhereItWas", false, -4, true},
                    AckCase{"NeverHandedOut", false, 1, false},
                    AckCase{"OfAnotherFile", true, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows sent live while older ones are still owed: the stretch is kept beside
// the position, across a reopen; retention does not count its rows as
// undelivered; a position that reaches it takes it in.
TEST(HistoryPositions, AStretchDeliveredAheadIsKeptAndSparedFromTheTrimmedCount)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    constexpr std::size_t kKeep = 8;
    std::vector<std::int64_t> r;
    {
        HistoryStore h(path, kKeep);
        h.addOutput("mqtt");
        for (unsigned char i = 0; i < 8; ++i) {
            r.push_back(save(h, 1, record(1, i)));
        }
        // Delivered up to r[1] and, ahead of that, from r[4] to r[6], both ends included. r[2],
        // r[3] and r[7] are still owed. Eight rows just fill the limit, so nothing has been
        // trimmed yet.
        ASSERT_TRUE(h.acknowledge("mqtt", h.identity(), 1, r[1], r[4], r[6]));
        const auto d = h.delivered("mqtt", 1);
        EXPECT_EQ(d.row, r[1]);
        EXPECT_EQ(d.aheadFrom, r[4]);
        EXPECT_EQ(d.aheadTo, r[6]);
    }
    HistoryStore h(path, kKeep);
    h.addOutput("mqtt");
    const auto kept = h.delivered("mqtt", 1);
    EXPECT_EQ(kept.row, r[1]);
    EXPECT_EQ(kept.aheadFrom, r[4]);
    EXPECT_EQ(kept.aheadTo, r[6]);
    // Seven more rows trim r[0] to r[6]: r[2] and r[3] were not delivered.
    for (unsigned char i = 8; i < 15; ++i) {
        r.push_back(save(h, 1, record(1, i)));
    }
    EXPECT_EQ(h.trimmedUndelivered("mqtt", 1), 2u);
    r.push_back(save(h, 1, record(1, 15)));  // trims r[7], never delivered
    EXPECT_EQ(h.trimmedUndelivered("mqtt", 1), 3u);

    // The cases run in order on one store, each on the position the one before it left. The first
    // moves to r[9] and joins r[10] to r[12] to it, giving r[12]. In the second r[13] already lies
    // past the stretch. In the third r[14] is still owed, so r[15] stays a stretch of its own. No
    // stretch is written as 0 to -1.
    const struct {
        const char* what;
        std::size_t row, from, to;  // indexes into r
        std::int64_t row2, from2, to2;
    } cases[] = {
        {"a position next to the stretch takes it in", 9, 10, 12, r[12], 0, -1},
        {"a stretch reached already is none", 13, 11, 12, r[13], 0, -1},
        {"a later stretch replaces the one kept", 13, 15, 15, r[13], r[15], r[15]},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(h.acknowledge("mqtt", h.identity(), 1, r[c.row], r[c.from], r[c.to]));
        const auto d = h.delivered("mqtt", 1);
        EXPECT_EQ(d.row, c.row2) << c.what;
        EXPECT_EQ(d.aheadFrom, c.from2) << c.what;
        EXPECT_EQ(d.aheadTo, c.to2) << c.what;
    }
    EXPECT_FALSE(h.acknowledge("mqtt", h.identity() ^ 1, 1, r[14], r[15], r[15]))
        << "a stretch of another file";
}

TEST(HistoryPositions, IdsAreNeverGivenAgainOnceTheNewestRowsAreGone)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    std::int64_t newest = 0;
    {
        HistoryStore h(path, 100);
        for (unsigned char i = 0; i < 4; ++i) {
            newest = save(h, 1, record(1, i));
        }
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Only row 1 is left, so counting on from the highest id present would give 2 again. The next
    // id must be 5: positions are row ids, and a new row with id 2 could pass for one delivered
    // long ago.
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM history WHERE id >= 2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    HistoryStore h(path, 100);
    EXPECT_EQ(save(h, 1, record(1, 9)), newest + 1);
}

// The last id handed out survives a killed process too, and a file of an
// older build, which kept no such count, goes on above its newest row.
TEST(HistoryPositions, IdsGoOnAboveEveryIdHandedOutAfterAKillAndInAnOlderFile)
{
    TempDir dir;
    const auto killed = dir.file("killed.db");
    // The fork is there so that a process can die in the middle of its work without taking the
    // test along.
    const pid_t child = fork();
    if (child == 0) {
        HistoryStore h(killed, 100);
        for (unsigned char i = 0; i < 5; ++i) {
            save(h, 1, record(1, i));
        }
        // SIGKILL runs no destructor, so the store is not closed. What the test finds afterwards
        // must have been written by the saves themselves.
        kill(getpid(), SIGKILL);
    }
    // The file is touched only once the child is gone; until then the child could still be saving
    // and would hold the lock.
    waitpid(child, nullptr, 0);
    const auto older = dir.file("older.db");
    // In the killed file ids 1 to 5 were handed out and rows 3 to 5 are then deleted, so the next
    // is 6. The older file is created by its own SQL with rows 7 and 8 and no count beside them,
    // so the next is 9.
    const struct {
        std::string path;
        const char* sql;
        std::int64_t next;
    } cases[] = {
        {killed, "DELETE FROM history WHERE id >= 3", 6},
        {older,
         "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
         "round_time TEXT NOT NULL, record BLOB NOT NULL);"
         "INSERT INTO history VALUES(7, 1, 't', x'00'), (8, 1, 't', x'00')",
         9},
    };
    for (const auto& c : cases) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(c.path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.path;
        sqlite3_close(db);
        HistoryStore h(c.path, 100);
        EXPECT_EQ(save(h, 1, record(1, 9)), c.next) << c.path;
    }
}

TEST(HistoryPositions, RowsTrimmedBeforeTheyWereDeliveredAreCountedPerOutputAndDevice)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    constexpr std::size_t kKeep = 3;
    std::vector<std::int64_t> ids;
    {
        HistoryStore h(path, kKeep);
        // Both outputs are added before the first row and so owe every row from the start. "late"
        // acknowledges nothing, which makes its count that of all rows trimmed.
        h.addOutput("mqtt");
        h.addOutput("late");
        for (unsigned char i = 0; i < 4; ++i) {
            ids.push_back(save(h, 1, record(1, i)));
        }
        // Rows 0..3 saved, row 0 trimmed: undelivered to both.
        EXPECT_EQ(h.trimmedUndelivered("mqtt", 1), 1u);
        using Counts = std::map<std::uint32_t, std::uint64_t>;
        // trimmedUndelivered is a running total, while takeTrimmed gives what has been added since
        // it was last called for that output, by device. Devices with nothing new are not in the
        // map.
        EXPECT_EQ(h.takeTrimmed("mqtt"), (Counts{{1, 1}}));
        EXPECT_EQ(h.takeTrimmed("mqtt"), Counts{}) << "taken once";
        ASSERT_TRUE(h.acknowledge("mqtt", h.identity(), 1, ids[2]));
        for (unsigned char i = 4; i < 7; ++i) {
            ids.push_back(save(h, 1, record(1, i)));
        }
        // Rows 1..3 trimmed as 4..6 came: 1 and 2 were delivered to mqtt.
        EXPECT_EQ(h.trimmedUndelivered("mqtt", 1), 2u);
        // Rows 0 to 3 are gone by now and "late" had none of them, so its total is 4. For mqtt
        // only rows 0 and 3 count, and as row 0 was taken above, the next call gives 1.
        EXPECT_EQ(h.trimmedUndelivered("late", 1), 4u);
        EXPECT_EQ(h.takeTrimmed("mqtt"), (Counts{{1, 1}}));
        EXPECT_EQ(h.takeTrimmed("late"), (Counts{{1, 4}}));
        EXPECT_EQ(h.trimmedUndelivered("mqtt", 2), 0u);
        save(h, 2, record(2, 1));
        EXPECT_EQ(h.trimmedUndelivered("mqtt", 2), 0u) << "nothing of device 2 trimmed";
    }
    // The counts are the file's.
    HistoryStore h(path, kKeep);
    // The total can be read before the output is added again, since it comes from the file.
    // takeTrimmed starts from that total and so has nothing to give yet.
    EXPECT_EQ(h.trimmedUndelivered("late", 1), 4u);
    h.addOutput("late");
    EXPECT_TRUE(h.takeTrimmed("late").empty()) << "counted before this store opened the file";
    EXPECT_EQ(onDisk(path, "SELECT trimmed FROM positions WHERE output = 'mqtt' AND data_id = 1"),
              2);
}

TEST(HistoryPositions, AFileReplacedWhileOpenHasItsOwnIdentityAndIdsGoOnAboveTheOldOnes)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    TempDir elsewhere;
    const auto copy = elsewhere.file("copy.db");
    HistoryStore h(path, 100);
    h.addOutput("mqtt");
    const velko_store::HistoryIdentity first = h.identity();
    save(h, 1, record(1, 1));
    const std::int64_t early = save(h, 1, record(1, 2));
    ASSERT_TRUE(h.acknowledge("mqtt", first, 1, early));
    save(h, 1, record(1, 3));  // the position is written with it
    {
        // An older copy of the file, taken as a backup would be.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // VACUUM INTO writes a complete database of what is committed now. The copy has rows 1 to
        // 3, the identity of the file and mqtt's position at row 2, while the original goes on to
        // row 6.
        ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + copy + "'").c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    std::int64_t newest = 0;
    for (unsigned char i = 4; i <= 6; ++i) {
        newest = save(h, 1, record(1, i));
    }
    ASSERT_TRUE(h.acknowledge("mqtt", first, 1, newest));

    // Deleted: the next save makes a new file, with a new identity; the
    // output owes every row of it, and ids go on.
    std::filesystem::remove(path);
    // The temporary records live until the end of the full statement, so the pointer stays valid
    // during the call. h.save is called directly because the identity of the file the row went to
    // is needed too.
    const velko_store::SavedRow inNew = h.save(1, "t", record(1, 7).data(), record(1, 7).size());
    EXPECT_NE(inNew.file, first);
    EXPECT_EQ(inNew.file, h.identity());
    EXPECT_EQ(inNew.id, newest + 1);
    // A new file starts with nothing delivered, and its row 7 is owed. Had position 6 been taken
    // over from the old file, it would claim rows that this file does not hold.
    EXPECT_EQ(h.position("mqtt", 1), 0);
    EXPECT_FALSE(h.acknowledge("mqtt", first, 1, newest)) << "a row of the deleted file";

    // The older copy put back: the same history, so what was delivered from
    // it stays delivered, and no id is given twice.
    std::filesystem::remove(path);
    std::filesystem::copy_file(copy, path);
    const velko_store::SavedRow back = h.save(1, "t", record(1, 8).data(), record(1, 8).size());
    EXPECT_EQ(back.file, first);
    EXPECT_EQ(back.id, inNew.id + 1);
    // The copy itself says that row 2 was the last one delivered, but the store still knows of row
    // 6 for this identity, and the higher one counts. Rows 1, 2, 3 and 8 are in the file, so just
    // row 8 is left to send.
    EXPECT_EQ(h.position("mqtt", 1), newest);
    EXPECT_EQ(HistoryReader(path).after(1, h.position("mqtt", 1), 10).size(), 1u);
}

// ------------------------------------------------------------------- lock

TEST(HistoryLock, ASecondStoreOnOneHistoryIsRefusedUntilTheFirstCloses)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    // Held by pointer so that the test can close it midway with reset() and so release the lock.
    auto first = std::make_unique<HistoryStore>(path, 10);
    save(*first, 1, record(1, 1));
    // The second store is refused within the same process too, so the lock belongs to the store
    // and not to the process. The process named in the message is therefore the test's own.
    const std::string why = errorOf([&] { HistoryStore second(path, 10); });
    EXPECT_NE(why.find("history " + path + " is in use by another velko-host (process " +
                       std::to_string(getpid()) + ")"),
              std::string::npos)
        << why;
    // The refused one changed nothing; the first goes on.
    save(*first, 1, record(1, 2));
    first.reset();
    HistoryStore again(path, 10);
    EXPECT_EQ(again.count(1), 2u);
}

TEST(HistoryLock, TheLockHoldsAcrossProcesses)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    HistoryStore held(path, 10);
    const std::string why =
        inChild([&] { return errorOf([&] { HistoryStore second(path, 10); }); });
    // getpid() runs here in the parent, so the refused child must name the process that holds the
    // lock and not itself.
    EXPECT_NE(why.find("is in use by another velko-host (process " + std::to_string(getpid())),
              std::string::npos)
        << why;
}

// ---------------------------------------------------------------- damage

// A history of a few pages, closed cleanly.
std::string makeHistory(const TempDir& dir, int rows)
{
    const auto path = dir.file("h.db");
    HistoryStore h(path, 1000);
    for (int i = 0; i < rows; ++i) {
        save(h, 1, record(1, static_cast<unsigned char>(i)));
    }
    // The store closes as the function returns, so the rows are all in the main file and none wait
    // in a log beside it; damage() changes that one file only.
    return path;
}

struct Damage {
    const char* name;
    long offset;  // from the start; negative: from the end
    std::size_t length;
};

class HistoryDamage : public testing::TestWithParam<Damage> {};

// Overwrites one stretch of the file and writes the whole back. The size stays the same, so what
// the store finds wrong is the content and not a short file.
void damage(const std::string& path, const Damage& d)
{
    std::string bytes = contents(path);
    // A negative offset counts from the end: -4096 in a file of 40960 bytes starts at 36864, which
    // is the last page.
    const std::size_t at = d.offset >= 0 ? static_cast<std::size_t>(d.offset)
                                         : bytes.size() - static_cast<std::size_t>(-d.offset);
    // In a helper a failed ASSERT leaves only the helper; the test is marked as failed but goes
    // on.
    ASSERT_LE(at + d.length, bytes.size());
    for (std::size_t i = 0; i < d.length; ++i) {
        // The pattern changes from byte to byte (A5, A4, A7 and so on), so the stretch does not
        // look like a zeroed or evenly filled page.
        bytes[at + i] = static_cast<char>(0xA5 ^ i);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_P(HistoryDamage, IsRefusedAndLeftAsItIs)
{
    TempDir dir;
    const auto path = makeHistory(dir, 200);
    damage(path, GetParam());
    const std::string before = contents(path);
    const std::string why = errorOf([&] { HistoryStore h(path, 10); });
    EXPECT_NE(why.find("history " + path + " is damaged"), std::string::npos) << why;
    EXPECT_NE(why.find("--corrupt-history refuse"), std::string::npos) << why;
    EXPECT_EQ(contents(path), before) << "nothing is written to a damaged history";
}

TEST_P(HistoryDamage, IsMovedAsideOnRequestAndANewOneStarted)
{
    TempDir dir;
    const auto path = makeHistory(dir, 200);
    damage(path, GetParam());
    const std::string before = contents(path);
    HistoryStore h(path, 10, CorruptHistory::MoveAside);
    const auto notices = h.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("is damaged"), std::string::npos) << notices[0];
    const auto at = notices[0].find("moved aside to " + path + ".corrupt-");
    ASSERT_NE(at, std::string::npos) << notices[0];
    // "moved aside to " is 15 characters long, so the name starts at at + 15 and runs to the next
    // comma.
    const std::string aside = notices[0].substr(at + 15, notices[0].find(',', at) - at - 15);
    EXPECT_EQ(contents(aside), before) << aside;
    // The store is usable at once: the constructor has already put an empty history at the old
    // path.
    EXPECT_EQ(h.count(1), 0u);
    save(h, 1, record(1, 1));
    EXPECT_EQ(h.count(1), 1u);
}

// Offsets go by pages of 4096 bytes: the 100 bytes of the database header, the whole last page,
// the whole fourth page, and the first 64 bytes of the third, where its own header lies while most
// of its content is left alone.
INSTANTIATE_TEST_SUITE_P(Pages, HistoryDamage,
                         testing::Values(Damage{"Header", 0, 100}, Damage{"LastPage", -4096, 4096},
                                         Damage{"MiddlePage", 4096 * 3, 4096},
                                         Damage{"PageHeaders", 4096 * 2, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- deleted

struct Removal {
    const char* name;
    std::vector<const char*> suffixes;  // removed beside the database file
    bool replace;                       // a fresh database put in its place
};

class HistoryRemoved : public testing::TestWithParam<Removal> {};

TEST_P(HistoryRemoved, WhileOpenIsNoticedAtTheNextSaveAndOpenedAnew)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    HistoryStore h(path, 10);
    save(h, 1, record(1, 1));
    save(h, 1, record(1, 2));
    // On Linux a removed file lives on for those who have it open, so writes to it would go on
    // succeeding with no name left to read them by. The store has to compare the path with what it
    // holds to notice.
    std::filesystem::remove(path);
    for (const char* s : GetParam().suffixes) {
        std::filesystem::remove(path + s);
    }
    // The replacement is made by a store that is closed before the copy, so the one file is
    // complete without its log.
    if (GetParam().replace) {
        TempDir other;
        {
            HistoryStore fresh(other.file("h.db"), 10);
            save(fresh, 5, record(5, 55));
        }
        std::filesystem::copy_file(other.file("h.db"), path);
    }
    // Nothing is noticed in between: the check belongs to the save, so there is no notice until
    // the next one.
    EXPECT_TRUE(h.takeNotices().empty());
    save(h, 1, record(1, 3));
    const auto notices = h.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "history " + path + " was deleted or replaced while in use; it is opened anew there");
    save(h, 1, record(1, 4));
    EXPECT_TRUE(h.takeNotices().empty()) << "noticed once";
    EXPECT_EQ(h.count(1), 2u);
    // The rows since are in the file at the path, where readers look.
    const std::vector<std::string> expected = GetParam().replace
                                                  ? std::vector<std::string>{"5:55", "1:3", "1:4"}
                                                  : std::vector<std::string>{"1:3", "1:4"};
    // A valid history put in place is carried on, not moved aside: the row 5:55 it came with
    // stays. Rows 1 and 2 went with the old file in each case.
    EXPECT_EQ(rowsOnDisk(path), expected);
    // And the new file is locked like the first one.
    EXPECT_NE(errorOf([&] { HistoryStore second(path, 10); }).find("in use"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, HistoryRemoved,
                         testing::Values(Removal{"DatabaseOnly", {}, false},
                                         Removal{
                                             "WithWalAndLock", {"-wal", "-shm", ".lock"}, false},
                                         Removal{"ReplacedByAnother", {"-wal", "-shm"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- read-only

// Opens a store in a child process that runs without root's right to write
// anywhere; its error text.
std::string openAsUnprivileged(const std::string& path)
{
    // The rights are given up in a child because a process that has dropped root for good cannot
    // take it back, and the tests after this one need the parent as it was.
    return inChild([&]() -> std::string {
        // The group has to change first; once the user id is no longer root, setgid would be
        // refused. A run that is not root to begin with keeps its own user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return "cannot drop root";
        }
        const std::string why = errorOf([&] { HistoryStore h(path, 10); });
        // Success gets a word of its own, so that a store which opened against expectation can be
        // read in the failure output.
        return why.empty() ? "opened" : why;
    });
}

TEST(HistoryReadOnly, AReadOnlyDirectoryOrFileSaysSo)
{
    TempDir dir;
    namespace fs = std::filesystem;
    // The other user must be able to get through the outer directory. Otherwise the open would
    // fail there and say nothing about the directory or file under test.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    // A directory nobody may write to, with no history yet.
    fs::create_directory(dir.file("ro"));
    fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const std::string inDir = openAsUnprivileged(dir.file("ro/h.db"));
    EXPECT_NE(inDir.find("history " + dir.file("ro/h.db") + ": the location is read-only"),
              std::string::npos)
        << inDir;
    // A history file nobody may write to, in a directory anybody may.
    fs::create_directory(dir.file("rw"));
    fs::permissions(dir.file("rw"), fs::perms::all);
    {
        // Created with the rights of the test and closed at the end of the block, so the history
        // is a finished one before its write permission is taken away.
        HistoryStore made(dir.file("rw/h.db"), 10);
    }
    fs::permissions(dir.file("rw/h.db"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The directory can be written to here, so the message has to blame the file and not the
    // location as above.
    const std::string file = openAsUnprivileged(dir.file("rw/h.db"));
    EXPECT_NE(file.find("history " + dir.file("rw/h.db") + ": the file is read-only"),
              std::string::npos)
        << file;
}

// ------------------------------------------------------- restore checks

struct RestoreCase {
    const char* name;
    std::vector<unsigned char> row;
    const char* refusal;  // a part of the reason, or empty: restored
};

class RestoreCheck : public testing::TestWithParam<RestoreCase> {};

// 2024-03-07 12:00:00 local: "now" for every case.
std::time_t restoreNow()
{
    // tm counts years from 1900 and months from 0, so 124 and 2 are March 2024. With tm_isdst at
    // -1 mktime works out summer time from the zone in force, so the caller must have set the zone
    // first.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST_P(RestoreCheck, OnlyTheDevicesOwnRecordWithAPlausibleStampIsRestored)
{
    // Set before restoreNow() is called, as the stamps and "now" must be taken in the same local
    // time.
    ZoneGuard zone(kCentralEurope);
    const auto refusal = velko_store::restoreRefusal(GetParam().row, 42, restoreNow());
    if (std::string(GetParam().refusal).empty()) {
        EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(GetParam().refusal), std::string::npos) << *refusal;
    }
}

// The seed is fixed and mt19937 is defined by the standard, so the bytes are the same in each run.
// Bytes 0 to 3 are then set to data id 42: the row gets past the id check and must be refused for
// its stamp.
std::vector<unsigned char> randomRecord()
{
    std::mt19937 rng(12345);
    std::vector<unsigned char> r(141);
    for (auto& b : r) {
        b = static_cast<unsigned char>(rng());
    }
    r[0] = 42;
    r[1] = r[2] = r[3] = 0;
    return r;
}

constexpr const char* kBadStamp = "no valid date and time";

// 0x8000002A must be shown unsigned, as 2147483690, and not pass for 42 by its low byte. 1900 is
// no leap year, though divisible by 4. April 31 also lies ahead of "now" but is refused as no
// date, so it is not turned into May 1. The row of five bytes is too short to hold a stamp and is
// restored on its id alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreCheck,
    testing::Values(
        RestoreCase{"Own", record(42, 1), ""},
        RestoreCase{"ADayAgo", record(42, 1, 2024, 3, 6, 12), ""},
        RestoreCase{"AnHourAhead", record(42, 1, 2024, 3, 7, 13), ""},
        RestoreCase{"LeapDay", record(42, 1, 2024, 2, 29), ""},
        RestoreCase{"EndOfYear", record(42, 1, 2023, 12, 31, 23, 59, 59), ""},
        RestoreCase{"OtherDataId", record(43, 1), "carries data id 43, not the device's"},
        RestoreCase{"TopBitDataId", record(0x8000002Au, 1), "data id 2147483690"},
        RestoreCase{"RandomBytes", randomRecord(), kBadStamp},
        RestoreCase{"MonthZero", record(42, 1, 2024, 0, 7), kBadStamp},
        RestoreCase{"Month13", record(42, 1, 2024, 13, 7), kBadStamp},
        RestoreCase{"DayZero", record(42, 1, 2024, 3, 0), kBadStamp},
        RestoreCase{"April31", record(42, 1, 2024, 4, 31), kBadStamp},
        RestoreCase{"Feb29NoLeapYear", record(42, 1, 2023, 2, 29), kBadStamp},
        RestoreCase{"Feb29Year1900", record(42, 1, 1900, 2, 29), kBadStamp},
        RestoreCase{"Hour24", record(42, 1, 2024, 3, 7, 24), kBadStamp},
        RestoreCase{"Minute60", record(42, 1, 2024, 3, 7, 9, 60), kBadStamp},
        RestoreCase{"Second60", record(42, 1, 2024, 3, 7, 9, 5, 60), kBadStamp},
        RestoreCase{"YearZero", record(42, 1, 0), kBadStamp},
        RestoreCase{"AllZero", std::vector<unsigned char>{42, 0, 0, 0, 0}, ""},
        RestoreCase{"TwoDaysAhead", record(42, 1, 2024, 3, 9, 12), "more than a day in the future"},
        RestoreCase{"FarFuture", record(42, 1, 59225, 12, 1), "more than a day in the future"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ round time

TEST(HistoryRoundTime, IsTheStampInUtcWithItsOffset)
{
    ZoneGuard zone(kCentralEurope);
    struct Case {
        std::vector<unsigned char> r;
        const char* text;
    };
    const Case cases[] = {
        {record(1, 0, 2024, 3, 7, 9, 5, 2), "2024-03-07T08:05:02+00:00"},   // winter, +1
        {record(1, 0, 2024, 7, 1, 0, 30, 0), "2024-06-30T22:30:00+00:00"},  // summer, +2
        {record(1, 0, 2024, 1, 1, 0, 0, 0), "2023-12-31T23:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velko_store::historyRoundTime(c.r.data(), c.r.size()), c.text);
    }
    // Texts of later stamps sort later, across the change to summer time.
    const auto before = record(1, 0, 2024, 3, 31, 1, 59, 59);
    // At 02:00 on this day the clock jumps to 03:00, so the two stamps are one second apart:
    // 00:59:59 and 01:00:00 in UTC.
    const auto after = record(1, 0, 2024, 3, 31, 3, 0, 0);
    EXPECT_LT(velko_store::historyRoundTime(before.data(), before.size()),
              velko_store::historyRoundTime(after.data(), after.size()));
    // No valid stamp: the time now, in the same form.
    const auto bad = record(1, 0, 2024, 13, 40);
    const std::string now = velko_store::historyRoundTime(bad.data(), bad.size());
    // 19 characters of date and time and 6 of offset; only the form is checked, since the time
    // itself is that of the run.
    ASSERT_EQ(now.size(), 25u) << now;
    EXPECT_EQ(now.substr(19), "+00:00");
    EXPECT_EQ(now[10], 'T');
}

// ---------------------------------------------------------- readings view

// Every column of the view for one row against what the snapshot shows for
// the same record; `s` is a step of SELECT * over the view.
void expectViewMatchesSnapshot(sqlite3_stmt* s, const std::vector<unsigned char>& r)
{
    using namespace velko_snapshot;
    // Copied into the struct and not read through a cast pointer, as the vector's bytes need not
    // be aligned for it. `r` must be at least as long as the struct.
    velko_Data_t rec{};
    std::memcpy(&rec, r.data(), sizeof rec);
    Json::Value snapshot;
    buildSnapshot(snapshot, rec);
    std::map<std::string, int> columns;
    // Columns are looked up by name, so the order in which the view lists them does not matter.
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
        columns[sqlite3_column_name(s, c)] = c;
    }
    for (const SnapshotKey& k : kSnapshotKeys) {
        const auto it = columns.find(k.key);
        // UpdateTime is left out of this rule: the view must have a column for it whatever its
        // offset says.
        if (k.offset == kNoSource && k.kind != KeyKind::UpdateTime) {
            EXPECT_EQ(it, columns.end()) << k.key << ": a key with no register has no column";
            continue;
        }
        ASSERT_NE(it, columns.end()) << k.key;
        const int c = it->second;
        const Json::Value& want = snapshot[k.key];
        if (want.isString()) {
            // The type is checked first, and with ASSERT: for a NULL column sqlite3_column_text
            // gives a null pointer, which must not reach the comparison.
            ASSERT_EQ(sqlite3_column_type(s, c), SQLITE_TEXT) << k.key;
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, c)), want.asString())
                << k.key;
        } else if (k.kind == KeyKind::Scaled) {
            EXPECT_EQ(sqlite3_column_type(s, c), SQLITE_FLOAT) << k.key;
            // The snapshot divides in single precision; the view's double
            // quotient rounds to that very float.
            EXPECT_EQ(static_cast<float>(sqlite3_column_double(s, c)),
                      static_cast<float>(want.asDouble()))
                << k.key << " of " << sqlite3_column_double(s, c);
        } else {
            EXPECT_EQ(sqlite3_column_type(s, c), SQLITE_INTEGER) << k.key;
            EXPECT_EQ(static_cast<double>(sqlite3_column_int64(s, c)), want.asDouble()) << k.key;
        }
    }
    // The random records carry any id in their first four bytes, so 3 can come only from the id
    // the row was saved under.
    EXPECT_EQ(sqlite3_column_int64(s, columns.at("data_id")), 3);
}

TEST(HistoryView, DecodesEveryRegisterAsTheSnapshotShowsIt)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> rows;
    {
        HistoryStore h(path, 1000);
        // Edge words in every register, then random records.
        for (const unsigned w : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 99u, 100u, 799u, 800u, 999u, 1000u,
                                 22990u, 32767u, 32768u, 65534u, 65535u}) {
            // Each part of the stamp is taken from w and stays valid; a day of at most 28 exists
            // in each month. For w = 65535 this gives 2034-04-16 15:15:15.
            auto r = record(3, 0, 1999 + (w % 100), 1 + w % 12, 1 + w % 28, w % 24, w % 60, w % 60);
            // Puts the same word into each register, low byte first, and stops before the stamp so
            // that it stays valid.
            for (std::size_t b = velko_record::kFirstRegisterByte; b < velko_record::kStampByte;
                 b += 2) {
                r[b] = static_cast<unsigned char>(w & 0xFF);
                r[b + 1] = static_cast<unsigned char>(w >> 8);
            }
            rows.emplace_back(save(h, 3, r), r);
        }
        std::mt19937 rng(20241218);
        for (int i = 0; i < 300; ++i) {
            // Here the stamp is random as well, so the view and the snapshot must also agree on
            // dates that do not exist.
            std::vector<unsigned char> r(velko_record::kSize);
            for (auto& b : r) {
                b = static_cast<unsigned char>(rng());
            }
            rows.emplace_back(save(h, 3, r), r);
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM history_readings ORDER BY id", -1, &s, nullptr),
              SQLITE_OK);
    std::size_t seen = 0;
    // The second condition keeps rows[seen] within the list; the count after the loop tells
    // whether the view gave too few rows.
    while (sqlite3_step(s) == SQLITE_ROW && seen < rows.size()) {
        EXPECT_EQ(sqlite3_column_int64(s, 0), rows[seen].first);
        expectViewMatchesSnapshot(s, rows[seen].second);
        ++seen;
        // A failed ASSERT in the helper returns only from the helper. Stopping here avoids
        // repeating the same failure for hundreds of rows.
        if (testing::Test::HasFatalFailure()) {
            break;
        }
    }
    EXPECT_EQ(seen, rows.size());
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(HistoryView, ShowsOldLocalRoundTimesInUtcAndSkipsRowsThatAreNoRecord)
{
    ZoneGuard zone(kCentralEurope);
    TempDir dir;
    const auto path = dir.file("h.db");
    {
        HistoryStore h(path, 10);
        // This time has no offset and so is local: 09:05:02 in winter is 08:05:02 in UTC. The zone
        // guard stays in place until the view has been read.
        save(h, 1, record(1, 1), "2024-03-07 09:05:02");  // as rows were written before
        save(h, 1, record(1, 2), "2024-03-07T08:06:00+00:00");
        // 140 bytes end just before the seconds of the stamp at offset 140. The store takes the
        // row all the same; the view has to leave it out, so three saves give two times.
        const std::vector<unsigned char> shortRow(140, 1);
        h.save(1, "2024-03-07T08:07:00+00:00", shortRow.data(), shortRow.size());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT round_time FROM history_readings ORDER BY round_time",
                                 -1, &s, nullptr),
              SQLITE_OK);
    std::vector<std::string> times;
    while (sqlite3_step(s) == SQLITE_ROW) {
        times.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(times,
              (std::vector<std::string>{"2024-03-07T08:05:02+00:00", "2024-03-07T08:06:00+00:00"}));
}

}  // namespace
