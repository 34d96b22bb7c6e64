// velko-host on a history under faults: a second host on the same file, a
// damaged file at start, the file deleted while polling, and rows that must
// not be restored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/store/history_store.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // each wait ends as soon as its condition holds
// A round counts only when a line of standard output starts with this text; the tests that expect
// no polling search for it anywhere in the output.
const char kRoundHead[] = "device 1 round ";

// velko-host polling the simulated meter without line timing.
class Host {
public:
    // The extra options go after the fixed ones, so each test states only what differs, such as a
    // limit on rounds.
    explicit Host(const std::string& history, std::vector<std::string> extra = {})
        : process_(args(history, std::move(extra)))
    {
    }

    // The count covers the whole output since the process started. A caller that wants new rounds
    // must ask for the present count plus some, as the tests do with shown + 3 and atNotice + 3.
    bool waitForRounds(std::size_t rounds)
    {
        return process_.pump([&] { return roundLines() >= rounds; }, kWait);
    }
    // Searches all of the error output so far, so a message that came before the call satisfies it
    // too.
    bool waitForError(const std::string& part)
    {
        return process_.pump([&] { return process_.err.find(part) != std::string::npos; }, kWait);
    }
    int stop()
    {
        process_.signal(SIGTERM);
        return process_.finish(kWait);
    }
    int finish() { return process_.finish(kWait); }
    // Counts afresh from the output at each call. rfind with position 0 can match only at the
    // start of a line, so the text further along a line is not counted.
    std::size_t roundLines() const
    {
        std::size_t n = 0;
        for (const auto& l : process_.outLines()) {
            n += l.rfind(kRoundHead, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    const std::string& err() const { return process_.err; }
    const std::string& out() const { return process_.out; }

private:
    // Static because it runs in the constructor's initializer list, before process_ exists.
    static std::vector<std::string> args(const std::string& history, std::vector<std::string> extra)
    {
        // Commits every second: what the tests wait for comes soon.
        std::vector<std::string> a{VELKO_HOST_PATH, "--simulate",        "--interval",
                                   "10",            "--history",         history,
                                   "--driver-log",  "/dev/null",         "--commit-interval",
                                   "1"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    ChildProcess process_;
};

// What a test reads back from a history file. An empty integrity means the check itself gave no
// row, so comparing with "ok" fails then too.
struct Rows {
    std::string integrity;
    std::vector<std::uint32_t> recordIds;  // the data id inside each record, in id order
};

// Reads the file through SQLite directly, not through HistoryStore, so the result does not depend
// on the code under test. A query that cannot be prepared leaves its part of the result empty
// instead of throwing.
Rows readRows(const std::string& path)
{
    Rows r;
    sqlite3* db = nullptr;
    // Read-only, so a missing file is an error here and is not created by the check.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        r.integrity = "cannot open";
        // SQLite can hand back a handle even when opening fails, and it must still be closed;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return r;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        // A sound database gives the single row "ok"; otherwise this is the first problem found.
        r.integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    if (sqlite3_prepare_v2(db, "SELECT record FROM history ORDER BY id", -1, &s, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 0));
            // The id is little-endian in the first four bytes: 4D 00 00 00 gives 77. A record
            // shorter than that gives 0xFFFFFFFF and its bytes are not touched. The top byte is
            // widened to unsigned before the shift, since shifting it by 24 as an int could reach
            // the sign bit.
            r.recordIds.push_back(
                sqlite3_column_bytes(s, 0) < 4
                    ? 0xFFFFFFFFu
                    : static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) |
                          (static_cast<std::uint32_t>(b[3]) << 24));
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return r;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostHistory, ASecondHostOnTheSameHistoryIsRefusedAndTheFirstGoesOn)
{
    TempDir dir;
    const auto history = dir.file("h.db");
    Host first(history);
    ASSERT_TRUE(first.waitForRounds(3));

    // One round at most, so this host would end by itself even if it were not refused, and the
    // test would fail without hanging.
    Host second(history, {"--rounds", "1"});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_NE(
        second.err().find("history " + history + " is in use by another velko-host (process "),
        std::string::npos)
        << second.err();
    EXPECT_EQ(second.out().find(kRoundHead), std::string::npos) << "the second host polled";

    // Taken after the second host has ended, so the three further rounds must come after its
    // attempt.
    const std::size_t shown = first.roundLines();
    ASSERT_TRUE(first.waitForRounds(shown + 3)) << "the first host goes on";
    ASSERT_EQ(first.stop(), 0);
    const Rows rows = readRows(history);
    EXPECT_EQ(rows.integrity, "ok");
    // Every row is one of the first host's rounds.
    EXPECT_GE(rows.recordIds.size(), first.roundLines());
    // One row more than the lines is allowed, for a round stored but not yet shown when the signal
    // came: 6 lines accept 6 or 7 rows.
    EXPECT_LE(rows.recordIds.size(), first.roundLines() + 1);
}

// A history of the first host's rounds with its last page overwritten.
std::string damagedHistory(const TempDir& dir)
{
    const auto path = dir.file("h.db");
    {
        // The inner scope destroys the store before the file is read back and overwritten.
        velko_store::HistoryStore h(path, 1000);
        std::vector<unsigned char> r(141, 7);
        // 200 records of 141 bytes are 28200 bytes, so the file spans several pages and
        // overwriting the last 4096 bytes leaves its header alone.
        for (int i = 0; i < 200; ++i) {
            h.save(1, "2024-03-07T08:05:02+00:00", r.data(), r.size());
        }
    }
    std::string bytes = contents(path);
    // Needs a file of at least 4096 bytes; the subtraction is unsigned and would wrap on a smaller
    // one.
    for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0x5A ^ i);
    }
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

TEST(HostHistory, ADamagedHistoryIsRefusedOnRequestWithOneClearLineAndExit2)
{
    TempDir dir;
    const auto history = damagedHistory(dir);
    const std::string before = contents(history);
    Host host(history, {"--rounds", "1", "--corrupt-history", "refuse"});
    EXPECT_EQ(host.finish(), 2) << "a restart would not mend it";
    EXPECT_NE(host.err().find("history " + history + " is damaged"), std::string::npos)
        << host.err();
    EXPECT_NE(host.err().find("--corrupt-history refuse"), std::string::npos) << host.err();
    EXPECT_EQ(host.out().find(kRoundHead), std::string::npos);
    EXPECT_EQ(contents(history), before) << "nothing was appended";
}

// The parameter is the list of options added to the command line; an empty list tests the default.
class HostDamaged : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HostDamaged, ADamagedHistoryIsMovedAsideAndPollingGoesOn)
{
    TempDir dir;
    const auto history = damagedHistory(dir);
    const std::string before = contents(history);
    std::vector<std::string> args{"--rounds", "2"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    Host host(history, args);
    EXPECT_EQ(host.finish(), 0) << host.err();
    EXPECT_NE(host.err().find("moved aside to " + history + ".corrupt-"), std::string::npos)
        << host.err();
    std::string aside;
    // The end of the new name is not known here, so the directory is searched for the prefix.
    // SQLite's -wal and -shm companions may share it and are passed over.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("h.db.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos) {
            aside = e.path().string();
        }
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(contents(aside), before);
    const Rows rows = readRows(history);
    EXPECT_EQ(rows.integrity, "ok");
    // Two rounds, two rows of data id 1. The damaged file's records are filled with 7s and would
    // read as 0x07070707, so this also shows that none was carried over.
    EXPECT_EQ(rows.recordIds, (std::vector<std::uint32_t>{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Options, HostDamaged,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--corrupt-history",
                                                                  "move-aside"}),
                         [](const auto& info) {
                             return info.param.empty() ? std::string("ByDefault")
                                                       : std::string("OnRequest");
                         });

TEST(HostHistory, AHistoryDeletedWhilePollingIsNoticedAndStartedAnew)
{
    TempDir dir;
    const auto history = dir.file("h.db");
    Host host(history);
    ASSERT_TRUE(host.waitForRounds(3));
    // Past a commit: the rows committed so far go with the file.
    std::this_thread::sleep_for(1500ms);
    // The write-ahead log and its shared memory go too, so nothing of the old database stays at
    // the path. Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(history + suffix);
    }
    ASSERT_TRUE(host.waitForError("history " + history +
                                  " was deleted or replaced while in use; it is opened anew there"))
        << host.err();
    const std::size_t atNotice = host.roundLines();
    ASSERT_TRUE(host.waitForRounds(atNotice + 3));
    ASSERT_EQ(host.stop(), 0);
    const Rows rows = readRows(history);
    EXPECT_EQ(rows.integrity, "ok");
    // The rounds after the deletion are in the new file at the path.
    EXPECT_GE(rows.recordIds.size(), host.roundLines() - atNotice);
    // Fewer rows than rounds shows that the early rows went with the old file. With 150 lines at
    // the notice and 200 at the end, 50 to 199 rows pass.
    EXPECT_LT(rows.recordIds.size(), host.roundLines());
}

// A start that fails after the history was opened leaves nothing of its
// own making: no new history, no spool; an existing history stays as it was.
TEST(HostHistory, AFailedStartRemovesWhatItMade)
{
    TempDir dir;
    // Made beforehand because is_empty below throws on a directory that does not exist.
    std::filesystem::create_directory(dir.file("spool"));
    const std::vector<std::string> failing{"--plugin", dir.file("no-such-plugin.so"),
                                           "--history-spool", dir.file("spool")};
    {
        Host host(dir.file("new.db"), failing);
        EXPECT_EQ(host.finish(), 1) << host.err();
        EXPECT_NE(host.err().find("cannot load the plug-in"), std::string::npos) << host.err();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.db")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("spool")));

    const auto kept = dir.file("kept.db");
    {
        velko_store::HistoryStore h(kept, 10);
        std::vector<unsigned char> r(141, 7);
        h.save(1, "2024-03-07T08:05:02+00:00", r.data(), r.size());
    }
    Host host(kept, failing);
    EXPECT_EQ(host.finish(), 1) << host.err();
    EXPECT_EQ(readRows(kept).recordIds.size(), 1u) << "an existing history is kept";
}

// A record to plant in the history, and the words the host must give for not restoring it.
struct BadRow {
    const char* name;
    std::vector<unsigned char> record;
    const char* reason;
};

// Builds a 141-byte record with the data id little-endian in bytes 0 to 3 and the time stamp in
// the last seven, year first and low byte first: 2024 is 0x07E8, stored as E8 07. Nothing is
// range-checked, so month 148 goes in as it is.
std::vector<unsigned char> row(std::uint32_t dataId, int year, int month, int day)
{
    std::vector<unsigned char> r(141, 0x11);
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    r[134] = static_cast<unsigned char>(year & 0xFF);
    r[135] = static_cast<unsigned char>(year >> 8);
    r[136] = static_cast<unsigned char>(month);
    r[137] = static_cast<unsigned char>(day);
    r[138] = 9;
    r[139] = 5;
    r[140] = 2;
    return r;
}

class HostRestore : public testing::TestWithParam<BadRow> {};

TEST_P(HostRestore, ARowThatIsNotTheDevicesOwnIsNotRestored)
{
    TempDir dir;
    const auto history = dir.file("h.db");
    {
        velko_store::HistoryStore h(history, 100);
        // The time passed beside the record is a valid one in every case, so only the record's own
        // bytes can be the reason for the refusal.
        h.save(1, "2024-03-07T08:05:02+00:00", GetParam().record.data(), GetParam().record.size());
    }
    Host host(history, {"--rounds", "2"});
    EXPECT_EQ(host.finish(), 0) << host.err();
    EXPECT_NE(host.err().find(std::string("device 1: the last record in the history is not "
                                          "restored: ") +
                              GetParam().reason + "; starting without it"),
              std::string::npos)
        << host.err();
    EXPECT_EQ(host.out().find("restored the record"), std::string::npos) << host.out();
    // The new rounds carry the device's own data id.
    const Rows rows = readRows(history);
    // The planted row stays in the history as the first by id, and the two rounds follow it.
    ASSERT_EQ(rows.recordIds.size(), 3u);
    EXPECT_EQ(rows.recordIds[1], 1u);
    EXPECT_EQ(rows.recordIds[2], 1u);
}

// Each record has one thing wrong: the foreign id comes with a plausible stamp, and the bad stamps
// come with the right id.
INSTANTIATE_TEST_SUITE_P(Rows, HostRestore,
                         testing::Values(BadRow{"ForeignDataId", row(77, 2024, 3, 7),
                                                "it carries data id 77, not the device's"},
                                         BadRow{"GarbageStamp", row(1, 59225, 148, 229),
                                                "its time stamp is no valid date and time"},
                                         BadRow{
                                             "FutureStamp", row(1, 2200, 1, 1),
                                             "its time stamp lies more than a day in the future"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
