// The device history in SQLite, written: one row per saved record (data id,
// round time, the record's bytes; see history_schema.h), newest rows kept up
// to a limit per device. One host owns a history at a time: a lock file
// beside it keeps a second one out, the file is checked at open and watched
// for removal while open. Rows are read back through history_reader.h.
//
// Outputs that forward rows (MQTT) keep their delivery position in the file
// itself: per output and device, the last row the receiver acknowledged,
// written with the rows. Row ids rise and are never given again, not even
// after the rows that had them were dropped; a file made anew has a new
// identity, and an acknowledgement of a row of another file is not applied.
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

// A history file's identity.
using HistoryIdentity = std::uint64_t;

// What the host knows of a round beside its record, kept with the row so
// that a round sent from the history says what it said live.
struct RoundFacts {
    std::uint64_t round = 0;  // the device's rounds since the host started, this one included; 0: not known
    double roundMs = -1.0;    // how long it took on the line; below 0: not known
};

// A saved row: its id, and the history file it is in.
struct SavedRow {
    std::int64_t id = 0;
    HistoryIdentity file = 0;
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
    // transaction; returns the new row's id (above every id handed out
    // before, in any file) and the file's identity. A history file deleted or replaced since it was
    // opened is noticed here and opened anew at its path (see takeNotices).
    // The round's facts are kept to a tenth of a millisecond. Safe from any
    // thread.
    SavedRow save(std::uint32_t dataId, const std::string& roundTime, const unsigned char* bytes,
                  std::size_t length, const RoundFacts& facts = {});
    // ---- delivery positions

    // Makes `output` one that the rows are owed to. An output this history
    // has not known starts at its newest row (older rows are not owed to
    // it); a known one keeps its positions.
    void addOutput(const std::string& output);
    // The receiver of `output` holds every row of device dataId up to rowId
    // of the history file `identity`: the position moves there (never back)
    // and is written with the next commit of rows. False, and nothing
    // changes, when that file is not the one written now (it was deleted or
    // replaced since) or rowId was never handed out.
    bool acknowledge(const std::string& output, HistoryIdentity identity, std::uint32_t dataId,
                     std::int64_t rowId);
    // The same, and the receiver also holds every row from aheadFrom to
    // aheadTo above rowId (none when aheadTo < aheadFrom): rows sent live
    // while older ones are still owed. That stretch replaces the one kept
    // before; retention does not count its rows as undelivered.
    bool acknowledge(const std::string& output, HistoryIdentity identity, std::uint32_t dataId,
                     std::int64_t rowId, std::int64_t aheadFrom, std::int64_t aheadTo);
    // Every row up to `row` delivered, and those from aheadFrom to aheadTo.
    struct Delivered {
        std::int64_t row = 0;
        std::int64_t aheadFrom = 0;
        std::int64_t aheadTo = -1;
    };
    Delivered delivered(const std::string& output, std::uint32_t dataId) const;
    // The last row of the device that `output` delivered; every row above it
    // is owed. Throws HistoryError for an output not added.
    std::int64_t position(const std::string& output, std::uint32_t dataId) const;
    // Rows of the device that retention dropped before `output` delivered
    // them, counted since the output was added to this history file.
    std::uint64_t trimmedUndelivered(const std::string& output, std::uint32_t dataId) const;
    // The same counted since this store opened the file, by device, for the
    // devices whose count grew since the last call.
    std::map<std::uint32_t, std::uint64_t> takeTrimmed(const std::string& output);
    // The identity of the history file written now, which the rows saved
    // carry: random, made when the file was created (or first opened by a
    // build that keeps one), never 0.
    HistoryIdentity identity() const;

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
    struct Position {
        std::int64_t row = 0;
        std::int64_t aheadFrom = 0;  // a delivered stretch above row; none when aheadTo < aheadFrom
        std::int64_t aheadTo = -1;
        std::uint64_t trimmed = 0;
        std::uint64_t untold = 0;  // of trimmed, not taken by takeTrimmed yet
        bool changed = false;  // not written to the file yet
    };
    struct Output {
        std::int64_t since = 0;  // the position of a device without one of its own
        bool changed = false;
        std::map<std::uint32_t, Position> devices;
    };
    using Outputs = std::map<std::string, Output>;
    // Rows dropped by retention before their output delivered them, by
    // output, in a save not yet committed.
    using Trimmed = std::map<std::string, std::uint64_t>;

    void open();
    // Opens the file at the path: connect, check it, bring its schema up
    // to date, prepare the statements of a save, read its positions.
    void openDatabase();
    void connect();
    void checkFile();
    void createSchema();
    void prepareStatements();
    // Reads the identity, the newest row id and the outputs of the file just
    // opened; gives a file without an identity one.
    void loadPositions();
    // Runs one statement of the opening; its first text column, if any. A
    // damaged file throws CorruptError, a read-only place says so.
    std::string exec(const std::string& sql);
    void lock();
    void closeDatabase();
    void moveAside(const std::string& why);
    void reopenIfMoved();
    // Carries the outputs known before a reopen into the file now open.
    void carryOutputs(HistoryIdentity previous, Outputs before);
    std::size_t countLocked(std::uint32_t dataId) const;
    std::int64_t positionLocked(const Output& output, std::uint32_t dataId) const;
    // The device's position in `output`, made at its `since` if it had none.
    static Position& positionFor(Output& output, std::uint32_t dataId);
    const Output& outputOf(const std::string& output) const;  // throws for one not added
    // The rows of dataId just dropped, by id, counted against each output.
    void countTrimmed(std::uint32_t dataId, const std::vector<std::int64_t>& ids,
                      Trimmed& trimmed) const;
    // Writes the newest row id and the changed positions, inside a save's
    // transaction; `trimmed` are dataId's rows dropped in it.
    void writePositions(std::int64_t lastRow, std::uint32_t dataId, const Trimmed& trimmed);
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
    ino_t sideInodes_[2] = {0, 0};  // its -wal and -shm files then
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;
    sqlite3_stmt* last_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* writeMeta_ = nullptr;
    sqlite3_stmt* writeOutput_ = nullptr;
    sqlite3_stmt* writePosition_ = nullptr;
    sqlite3_stmt* writeAhead_ = nullptr;
    // Prepared once: parsing them again cost more than the insert of a round.
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    // Rows per device, counted once and then kept up to date by save, so a
    // save never counts or walks the device's rows; valid because no other
    // writer can hold the history while it is locked.
    mutable std::map<std::uint32_t, std::size_t> counts_;
    std::vector<std::string> notices_;

    HistoryIdentity identity_ = 0;
    std::int64_t lastRow_ = 0;     // the newest row id handed out, in any file
    std::int64_t fileNewest_ = 0;  // the newest row of the file when it was opened
    Outputs outputs_;
    // The outputs of the files written before, by identity.
    std::map<HistoryIdentity, Outputs> earlier_;
};

}  // namespace velko_store
