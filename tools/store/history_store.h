// The device history in SQLite, written: one row per saved record (data id,
// round time, the record's bytes; see history_schema.h), the newest rows of
// each device kept up to a count and an age. Rows are read back through
// history_reader.h.
//
// Saved rows are committed in batches, every commit interval, so that a
// round costs the flash a share of one commit instead of one commit of its
// own: until its commit a row waits in memory and in a spool file in a
// memory file system (history_spool.h), which a killed process leaves
// behind for the next start. A power cut takes at most the rows of one
// commit interval. Without a spool every save is committed at once.
//
// A history that cannot be written (disk full, damaged, replaced by a file
// of another host, read-only) stops nothing: the rows wait in a bounded
// queue and are written when it can be written again; the fault is told
// once when it starts and once when it ends.
//
// One host writes a history: the database file itself is locked (flock on
// the file, so a symlink or a hard link to it is refused like its path).
//
// Outputs that forward rows (MQTT) keep their delivery position in the file
// itself: per output and device, the last row the receiver acknowledged,
// written with the rows. Row ids rise and are never given again, not even
// after the rows that had them were dropped; a file made anew has a new
// identity, and an acknowledgement of a row of another file is not applied.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/store/history_row.h"
#include "tools/store/history_spool.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velko_store {

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A damaged history refused at open (CorruptHistory::Refuse).
class DamagedHistoryError : public HistoryError {
public:
    using HistoryError::HistoryError;
};

class DeviceRows;

// What opening a damaged history does.
enum class CorruptHistory {
    Refuse,     // throw HistoryError and leave the file as it is
    MoveAside,  // rename it (and its journal) to <path>.corrupt-<UTC time> and start a new one
};

struct StoreSettings {
    std::size_t keep = 100000;  // rows kept per device, at least 1
    unsigned keepDays = 0;      // rows whose round time is older are dropped; 0: no limit
    // Saved rows are committed this often; 0: each save at once.
    std::chrono::milliseconds commitInterval{0};
    // The directory of the spool files; empty: none, and each save is
    // committed at once whatever the interval.
    std::string spoolDir;
    // Rows kept in memory while the history cannot be written; beyond, the
    // oldest are dropped (and counted).
    std::size_t queueLimit = 50000;
    CorruptHistory onCorrupt = CorruptHistory::Refuse;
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

// What the store tells: lines for people, and the start and end of a fault.
struct StoreNotice {
    enum class Kind { Notice, FaultStarted, FaultEnded };
    Kind kind = Kind::Notice;
    std::string text;       // the line to log
    std::size_t queued = 0;  // FaultEnded: rows written that had waited
    std::size_t lost = 0;    // FaultEnded: rows dropped from the full queue
};

// The store's state, for the metrics.
struct StoreHealth {
    bool writable = true;   // the last commit (or open) succeeded
    std::string reason;     // why not
    std::size_t waiting = 0;        // rows saved and not yet committed
    std::uint64_t lost = 0;         // rows dropped from the full queue since start
    std::uint64_t faults = 0;       // faults since start
    std::uint64_t commits = 0;      // commits that wrote rows or positions
};

class HistoryStore {
public:
    // Opens or creates the database; keep >= 1. Rows a killed process left
    // in the spool are committed first. Throws HistoryError when the file
    // cannot be used at all (locked by another host, damaged and refused,
    // not creatable).
    HistoryStore(const std::string& path, StoreSettings settings);
    // Every save committed at once, no spool.
    HistoryStore(const std::string& path, std::size_t keepPerDevice,
                 CorruptHistory onCorrupt = CorruptHistory::Refuse);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Adds a row; its id rises above every id handed out before, in any
    // file. It is in the spool (or committed) when this returns, and in the
    // history file with the next commit, which also drops the device's rows
    // beyond its limits. A history that cannot be written keeps it waiting
    // (see health()); a file deleted or replaced since it was opened is
    // noticed at the commit and opened anew at its path. Safe from any
    // thread; throws HistoryError only when the store is closed or the
    // record is too large. The round's facts are kept to a tenth of a
    // millisecond.
    SavedRow save(std::uint32_t dataId, const std::string& roundTime, const unsigned char* bytes,
                  std::size_t length, const RoundFacts& facts = {});
    // Commits the rows saved so far; false when the history cannot be
    // written now (the rows wait).
    bool commit();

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

    // ---- reading

    // The newest record of a device, if any, waiting rows included.
    std::optional<std::vector<unsigned char>> last(std::uint32_t dataId) const;
    // The device's rows, waiting ones included: with rows waiting, as many
    // as their commit keeps by count.
    std::size_t count(std::uint32_t dataId) const;
    // Rows of the device not yet committed, with an id above afterId, oldest
    // first, at most `limit`; `newestOnly`: the newest `limit` of them. With
    // `oldest`, the id of the oldest row of any device not yet in the file
    // (0: none); every row in the file is older.
    std::vector<HistoryRow> waiting(std::uint32_t dataId, std::int64_t afterId, std::size_t limit,
                                    bool newestOnly = false, std::int64_t* oldest = nullptr) const;
    // Counts the files opened: a reader opens the file anew when it changes.
    std::uint64_t fileGeneration() const;
    // `letGo` is called, on no lock of the store's, each time the store opens
    // another file: a reader closes its connection to the old one then, so
    // that a deleted file's space is freed. Returns the follower's number.
    int follow(std::function<void()> letGo) const;
    void unfollow(int follower) const;
    std::string journalMode() const;
    const std::string& path() const { return path_; }
    StoreHealth health() const;

    // Lines worth telling the user about what the store did on its own (a
    // corrupt file moved aside, a deleted file replaced, a fault), oldest
    // first. With a listener set they go to it instead, as they happen.
    std::vector<std::string> takeNotices();
    void setListener(std::function<void(const StoreNotice&)> listener);

    // Commits what waits, finishes and closes the file; later saves throw.
    // The destructor closes too.
    void close();
    // Closes the store and removes the file when this store made it and no
    // row was saved to it: what a failed start leaves.
    void discardIfNew();

private:
    struct Position {
        std::int64_t row = 0;
        std::int64_t aheadFrom = 0;  // a delivered stretch above row; none when aheadTo < aheadFrom
        std::int64_t aheadTo = -1;
        std::uint64_t trimmed = 0;
        std::uint64_t untold = 0;  // of trimmed, not taken by takeTrimmed yet
        // What the file holds: writtenRow -1, nothing.
        std::int64_t writtenRow = -1;
        std::int64_t writtenAheadFrom = 0;
        std::int64_t writtenAheadTo = -1;
        std::uint64_t writtenTrimmed = 0;
    };
    struct Output {
        std::int64_t since = 0;  // the position of a device without one of its own
        bool sinceWritten = false;
        std::map<std::uint32_t, Position> devices;
    };
    using Outputs = std::map<std::string, Output>;
    // A position to be written by a commit.
    struct PositionWrite {
        std::string output;
        std::uint32_t dataId = 0;
        std::int64_t row = 0;
        std::uint64_t trimmed = 0;
        std::int64_t aheadFrom = 0;
        std::int64_t aheadTo = -1;
        bool ahead = false;  // the stretch changed
    };
    // What one commit writes.
    struct Batch {
        std::vector<SpooledRow> rows;
        std::vector<std::pair<std::string, std::int64_t>> outputs;  // output, since
        std::vector<PositionWrite> positions;
        std::map<std::uint32_t, std::size_t> perDevice;  // rows of the batch by device
        std::map<std::uint32_t, std::size_t> dropped;    // rows retention dropped, by device
        std::int64_t lastRow = 0;
    };

    // -- opening (db side, under dbMutex_)
    void openFile();
    void lockFile();
    void openDatabase();
    void connect();
    void checkFile();
    void createSchema();
    void prepareStatements();
    void loadState();
    // Notes the files SQLite keeps beside the database, to tell them from
    // another file's after a reopen.
    void noteSideFiles();
    void moveAside(const std::string& why);
    void closeDatabase();
    // Removes the file and its journal when this store made them.
    void removeMade();
    bool reopenIfMoved();
    // Runs one statement of the opening; its first text column, if any. A
    // damaged file throws CorruptError, a read-only place says so.
    std::string exec(const std::string& sql);

    // -- committing (dbMutex_ held)
    bool commitHeld();
    void writeBatch(Batch& batch, std::map<std::string, std::map<std::uint32_t, std::uint64_t>>&
                                      trimmed);
    void insertRows(const Batch& batch);
    void trimDevice(std::uint32_t dataId, std::size_t rows, Batch& batch,
                    std::map<std::string, std::map<std::uint32_t, std::uint64_t>>& trimmed);
    void writePositions(const Batch& batch,
                        const std::map<std::string, std::map<std::uint32_t, std::uint64_t>>&
                            trimmed);
    void committerLoop();

    // -- state (mutex_ held)
    Batch takeBatch();
    void batchDone(const Batch& batch,
                   const std::map<std::string, std::map<std::uint32_t, std::uint64_t>>& trimmed);
    void batchFailed(const std::string& why);
    void enforceQueueLimit();
    void carryOutputs(HistoryIdentity previous, Outputs before);
    void movePosition(Position& p, std::int64_t rowId, std::int64_t aheadFrom,
                      std::int64_t aheadTo) const;
    void spoolPositions();
    // The positions a killed run acknowledged after its last commit.
    void takeSpooledPositions();
    void notice(StoreNotice n);
    void flushNotices();
    std::int64_t positionLocked(const Output& output, std::uint32_t dataId) const;
    Delivered deliveredLocked(const Output& output, std::uint32_t dataId) const;
    static Position& positionFor(Output& output, std::uint32_t dataId);
    const Output& outputOf(const std::string& output) const;  // throws for one not added

    // Steps a statement that returns no rows; throws with `what`.
    void run(sqlite3_stmt* s, const char* what) const;
    sqlite3_stmt* prepare(const char* sql) const;
    [[noreturn]] void fail(const std::string& what) const;

    const std::string path_;
    const StoreSettings settings_;
    bool batched_ = false;  // commits every interval, rows spooled meanwhile

    // The database side: the connection, its statements, the lock and the
    // spool. Taken before mutex_ when both are.
    mutable std::mutex dbMutex_;
    int fileFd_ = -1;  // the database file, locked; -1: not open
    bool made_ = false;  // this store made the file
    dev_t device_ = 0;
    ino_t inode_ = 0;
    ino_t sideInodes_[3] = {0, 0, 0};  // its -wal, -shm and -journal files, as last seen
    std::int64_t fileMax_ = 0;         // the newest row id in the file
    sqlite3* db_ = nullptr;
    std::unique_ptr<DeviceRows> rows_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* writeMeta_ = nullptr;
    sqlite3_stmt* writeOutput_ = nullptr;
    sqlite3_stmt* writePosition_ = nullptr;
    sqlite3_stmt* writeAhead_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    std::map<std::uint32_t, std::int64_t> oldestHint_;  // no row of the device below it
    std::unique_ptr<HistorySpool> spool_;  // its files are written under mutex_

    // The store's state.
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::deque<SpooledRow> waiting_;      // saved, not yet in a commit
    std::vector<SpooledRow> committing_;  // in the commit being written
    std::map<std::uint32_t, std::size_t> committed_;  // rows in the file, by device
    std::map<std::uint32_t, std::size_t> uncommitted_;  // rows waiting or committing
    HistoryIdentity identity_ = 0;
    std::int64_t lastRow_ = 0;      // the newest row id handed out, in any file
    std::int64_t fileNewest_ = 0;   // the newest row of the file when it was opened
    std::uint64_t generation_ = 0;  // files opened
    Outputs outputs_;
    std::map<HistoryIdentity, Outputs> earlier_;  // outputs of files written before
    // Waiting rows given new ids by the last file opened anew (a file
    // holding their ids already): old id, new id.
    std::map<std::int64_t, std::int64_t> renamed_;
    bool spoolFailed_ = false;  // the spool could not take a row: commit each save
    // The fault, while there is one.
    bool failing_ = false;
    std::string faultReason_;
    std::size_t faultQueued_ = 0;  // rows saved since it started
    std::size_t faultLost_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t faults_ = 0;
    std::uint64_t commits_ = 0;
    std::vector<StoreNotice> notices_;  // not yet handed out
    mutable std::map<int, std::function<void()>> followers_;
    mutable int nextFollower_ = 0;
    std::uint64_t toldGeneration_ = 0;  // the file the followers were told of
    std::function<void(const StoreNotice&)> listener_;

    // The committer of a batched store.
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread committer_;
};

}  // namespace velko_store
