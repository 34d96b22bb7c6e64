/*
 * Keeps records in one SQLite table through four statements, prepared when the store opens and
 * reused by later calls. Statements and connection are shared between threads, so a call holds the
 * mutex for as long as it uses them. save inserts and trims in one transaction; last and count
 * read the rows of one device. close sets the handle to null, which is what later calls test
 * before they throw.
 */
#include "tools/runner/history.h"

#include <sqlite3.h>

namespace velko_runner {

namespace {

constexpr int kBusyTimeoutMs = 5000;  // another reader (sqlite3 shell) may hold a lock briefly

// Resets a statement when the scope ends, also on an exception.
struct StatementUse {
    explicit StatementUse(sqlite3_stmt* s) : stmt(s) {}
    ~StatementUse()
    {
        // SQLite refuses to bind to a statement that was stepped and not reset, and one stopped on
        // a row keeps its read transaction open.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* stmt;
};

}  // namespace

HistoryStore::HistoryStore(const std::string& path, std::size_t keepPerDevice)
    : path_(path), keep_(keepPerDevice)
{
    if (keep_ < 1) {
        throw HistoryError("history " + path + ": the retention limit must be at least 1");
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open can still hand back a connection that must be closed. The message belongs
        // to it, so it is copied first.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError("history " + path + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // WAL keeps readers of the file working while rounds are written;
        // NORMAL sync is durable across a crash of this process.
        if (journalMode() != "wal") {
            exec("PRAGMA journal_mode=WAL");
        }
        // SQLite reports no error when it cannot change the mode, so the mode is read back.
        if (journalMode() != "wal") {
            throw HistoryError("history " + path + ": the file system does not support WAL");
        }
        exec("PRAGMA synchronous=NORMAL");
        exec(
            "CREATE TABLE IF NOT EXISTS history ("
            " id INTEGER PRIMARY KEY,"
            " data_id INTEGER NOT NULL,"
            " round_time TEXT NOT NULL,"
            " record BLOB NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS history_device ON history(data_id, id)");
        insert_ = prepare("INSERT INTO history(data_id, round_time, record) VALUES(?1, ?2, ?3)");
        // With keep_ at 3 and a device's ids 4, 7, 9 and 12, offset 3 from the newest lands on 4,
        // so 4 and anything older goes. With 3 rows or fewer the subquery gives NULL and nothing
        // is deleted.
        trim_ = prepare(
            "DELETE FROM history WHERE data_id = ?1 AND id <= "
            "(SELECT id FROM history WHERE data_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
        last_ = prepare("SELECT record FROM history WHERE data_id = ?1 ORDER BY id DESC LIMIT 1");
        count_ = prepare("SELECT COUNT(*) FROM history WHERE data_id = ?1");
    } catch (...) {
        // The destructor does not run for a constructor that throws, so what was opened and
        // prepared so far is released here.
        close();
        throw;
    }
}

HistoryStore::~HistoryStore()
{
    close();
}

void HistoryStore::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Statements go first, since sqlite3_close refuses while any are left. Finalizing null does
    // nothing, so closing twice or after a half-done construction works.
    for (sqlite3_stmt* s : {insert_, trim_, last_, count_}) {
        sqlite3_finalize(s);
    }
    insert_ = trim_ = last_ = count_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

void HistoryStore::fail(const std::string& what) const
{
    // The message is that of the latest SQLite call, so call this before any other: in save it is
    // taken ahead of the reset and the ROLLBACK.
    throw HistoryError("history " + path_ + ": " + what + ": " +
                       (db_ != nullptr ? sqlite3_errmsg(db_) : "closed"));
}

void HistoryStore::exec(const char* sql) const
{
    // Takes no lock, as save calls this with mutex_ held and std::mutex cannot be locked twice by
    // one thread.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sql);
    }
}

sqlite3_stmt* HistoryStore::prepare(const char* sql) const
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
        fail("prepare");
    }
    return s;
}

std::string HistoryStore::journalMode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) {
        fail("journal mode");
    }
    sqlite3_stmt* s = prepare("PRAGMA journal_mode");
    std::string mode;
    if (sqlite3_step(s) == SQLITE_ROW) {
        mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return mode;
}

void HistoryStore::save(std::uint32_t dataId, const std::string& roundTime,
                        const unsigned char* bytes, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) {
        fail("save");
    }
    // IMMEDIATE takes the write lock now, waiting up to the busy time-out. It stands outside the
    // try because a failed BEGIN leaves nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        {
            StatementUse use(insert_);
            sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(dataId));
            sqlite3_bind_text(insert_, 2, roundTime.c_str(), static_cast<int>(roundTime.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert_, 3, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
            if (sqlite3_step(insert_) != SQLITE_DONE) {
                fail("insert");
            }
        }
        {
            StatementUse use(trim_);
            sqlite3_bind_int64(trim_, 1, static_cast<sqlite3_int64>(dataId));
            sqlite3_bind_int64(trim_, 2, static_cast<sqlite3_int64>(keep_));
            if (sqlite3_step(trim_) != SQLITE_DONE) {
                fail("retention");
            }
        }
        exec("COMMIT");
    } catch (...) {
        // Not run through exec, whose own exception would replace the one being passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<std::vector<unsigned char>> HistoryStore::last(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) {
        fail("read");
    }
    StatementUse use(last_);
    sqlite3_bind_int64(last_, 1, static_cast<sqlite3_int64>(dataId));
    const int rc = sqlite3_step(last_);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        fail("read");
    }
    // The blob is SQLite's and lasts until the reset, so it is copied before the statement's scope
    // ends. An empty record gives an empty vector, unlike the nullopt of a device without rows.
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(last_, 0));
    const int size = sqlite3_column_bytes(last_, 0);
    return std::vector<unsigned char>(blob, blob + size);
}

std::size_t HistoryStore::count(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) {
        fail("count");
    }
    StatementUse use(count_);
    sqlite3_bind_int64(count_, 1, static_cast<sqlite3_int64>(dataId));
    // COUNT(*) yields a row even for an unknown device, holding 0, so any other result is a
    // failure.
    if (sqlite3_step(count_) != SQLITE_ROW) {
        fail("count");
    }
    return static_cast<std::size_t>(sqlite3_column_int64(count_, 0));
}

}  // namespace velko_runner
