// The device history in SQLite, written: one row per saved record (data id,
// round time, the record's bytes; see history_schema.h), newest rows kept up
// to a limit per device. One host owns a history at a time: a lock file
// beside it keeps a second one out, the file is checked at open and watched
// for removal while open. Rows are read back through history_reader.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velko_store {

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What opening a damaged history does.
enum class CorruptHistory {
    Refuse,     // throw HistoryError and leave the file as it is
    MoveAside,  // rename it (and its WAL) to <path>.corrupt-<UTC time> and start a new one
};

class HistoryStore {
public:
    // Opens or creates the database in WAL mode; keepPerDevice >= 1.
    HistoryStore(const std::string& path, std::size_t keepPerDevice,
                 CorruptHistory onCorrupt = CorruptHistory::Refuse);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Adds a row and drops the device's oldest rows beyond the limit, in one
    // transaction; returns the new row's id. A history file deleted or
    // replaced since it was opened is noticed here and opened anew at its
    // path (see takeNotices). Safe from any thread.
    std::int64_t save(std::uint32_t dataId, const std::string& roundTime,
                      const unsigned char* bytes, std::size_t length);
    // The newest record of a device, if any.
    std::optional<std::vector<unsigned char>> last(std::uint32_t dataId) const;
    std::size_t count(std::uint32_t dataId) const;
    std::string journalMode() const;
    const std::string& path() const { return path_; }
    std::string lockPath() const { return path_ + ".lock"; }

    // Lines worth telling the user about what the store did on its own (a
    // corrupt file moved aside, a deleted file replaced), oldest first.
    std::vector<std::string> takeNotices();

    // Finishes the WAL and closes the file; later calls throw. The
    // destructor closes too.
    void close();

private:
    void open();
    // Opens the file at the path: connect, check it, bring its schema up
    // to date, prepare the statements of a save.
    void openDatabase();
    void connect();
    void checkFile();
    void createSchema();
    void prepareStatements();
    // Runs one statement of the opening; its first text column, if any. A
    // damaged file throws CorruptError, a read-only place says so.
    std::string exec(const std::string& sql);
    void lock();
    void closeDatabase();
    void moveAside(const std::string& why);
    void reopenIfMoved();
    std::size_t countLocked(std::uint32_t dataId) const;
    // Steps a statement that returns no rows (BEGIN, COMMIT); throws with `what`.
    void run(sqlite3_stmt* s, const char* what) const;
    sqlite3_stmt* prepare(const char* sql) const;
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    std::size_t keep_;
    CorruptHistory onCorrupt_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    int lockFd_ = -1;
    dev_t device_ = 0;  // the database file's identity when it was opened
    ino_t inode_ = 0;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;
    sqlite3_stmt* last_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    // Prepared once: parsing them again cost more than the insert of a round.
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    // Rows per device, counted once and then kept up to date by save, so a
    // save never counts or walks the device's rows; valid because no other
    // writer can hold the history while it is locked.
    mutable std::map<std::uint32_t, std::size_t> counts_;
    std::vector<std::string> notices_;
};

}  // namespace velko_store
