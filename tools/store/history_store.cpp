#include "tools/store/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "tools/common/local_time.h"
#include "tools/store/history_schema.h"

namespace velko_store {

namespace {

constexpr int kBusyTimeoutMs = 5000;  // another reader (sqlite3 shell) may hold a lock briefly
constexpr const char* kSideFiles[2] = {"-wal", "-shm"};  // beside the database, its WAL's files

// Resets a statement when the scope ends, also on an exception.
struct StatementUse {
    explicit StatementUse(sqlite3_stmt* s) : stmt(s) {}
    ~StatementUse()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* stmt;
};

// A damaged file, as opposed to one that cannot be reached.
class CorruptError : public HistoryError {
public:
    using HistoryError::HistoryError;
};

bool isCorruption(int rc)
{
    return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
}

bool isReadOnlyErrno(int e)
{
    return e == EROFS || e == EACCES || e == EPERM;
}

HistoryIdentity newIdentity()
{
    std::random_device random;
    HistoryIdentity id = 0;
    while (id == 0) {
        id = (static_cast<HistoryIdentity>(random()) << 32) | random();
    }
    return id;
}

std::string identityText(HistoryIdentity id)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path, std::size_t keepPerDevice,
                           CorruptHistory onCorrupt)
    : path_(path), keep_(keepPerDevice), onCorrupt_(onCorrupt)
{
    if (keep_ < 1) {
        throw HistoryError("history " + path + ": the retention limit must be at least 1");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    open();
}

HistoryStore::~HistoryStore()
{
    close();
}

void HistoryStore::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ != nullptr && !closed_) {
        // Positions acknowledged since the last save are kept too.
        try {
            run(begin_, "BEGIN IMMEDIATE");
            try {
                writePositions(lastRow_, 0, {});
                run(commit_, "COMMIT");
            } catch (...) {
                sqlite3_step(rollback_);
                sqlite3_reset(rollback_);
            }
        } catch (const HistoryError&) {
            // The file cannot be written: the positions since are owed again.
        }
    }
    closed_ = true;
    closeDatabase();
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock; the file stays for the next host
        lockFd_ = -1;
    }
}

void HistoryStore::closeDatabase()
{
    for (sqlite3_stmt* s : {insert_, trim_, last_, count_, writeMeta_, writeOutput_, writePosition_,
                            writeAhead_, begin_, commit_, rollback_}) {
        sqlite3_finalize(s);
    }
    insert_ = trim_ = last_ = count_ = writeMeta_ = writeOutput_ = writePosition_ = writeAhead_ =
        begin_ = commit_ = rollback_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    counts_.clear();
}

void HistoryStore::lock()
{
    const std::string lp = lockPath();
    const int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        throw HistoryError("history " + path_ +
                           (isReadOnlyErrno(e) ? ": the location is read-only" : "") +
                           ": cannot create its lock file " + lp + ": " + std::strerror(e));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        char pid[32] = {};
        const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (e == EWOULDBLOCK) {
            std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : "";
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
                holder.pop_back();
            }
            throw HistoryError("history " + path_ + " is in use by another velko-host" +
                               (holder.empty() ? "" : " (process " + holder + ")") +
                               "; two hosts must not write one history");
        }
        throw HistoryError("history " + path_ + ": cannot lock " + lp + ": " + std::strerror(e));
    }
    // The holder's process id, for the message a second host gives.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, pid.data(), pid.size(), 0);
    }
    lockFd_ = fd;
}

void HistoryStore::open()
{
    if (lockFd_ < 0) {
        lock();
    }
    // What the file written before held, for a file opened anew.
    const HistoryIdentity previous = identity_;
    const std::int64_t handedOut = lastRow_;
    Outputs before = outputs_;
    try {
        try {
            openDatabase();
        } catch (const CorruptError& e) {
            closeDatabase();
            if (onCorrupt_ != CorruptHistory::MoveAside) {
                throw HistoryError(std::string(e.what()) +
                                   "; left as it is: move it aside, or start with "
                                   "--corrupt-history move-aside to have that done");
            }
            moveAside(e.what());
            openDatabase();
        }
    } catch (...) {
        closeDatabase();
        ::close(lockFd_);
        lockFd_ = -1;
        identity_ = previous;
        lastRow_ = handedOut;
        outputs_ = std::move(before);  // kept for the next try
        throw;
    }
    if (previous != 0) {
        // Ids go on above every one handed out, in the old file too.
        lastRow_ = std::max(lastRow_, handedOut);
        carryOutputs(previous, std::move(before));
    }
}

void HistoryStore::moveAside(const std::string& why)
{
    const std::string aside =
        path_ + ".corrupt-" + velko_common::utcText(std::time(nullptr), "%Y%m%dT%H%M%SZ");
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = path_ + suffix;
        if (access(from.c_str(), F_OK) == 0 &&
            std::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
            throw HistoryError("history " + path_ + ": cannot move " + from +
                               " aside: " + std::strerror(errno));
        }
    }
    if (std::rename(path_.c_str(), aside.c_str()) != 0) {
        throw HistoryError("history " + path_ + ": cannot move it aside: " + std::strerror(errno));
    }
    notices_.push_back(why + "; moved aside to " + aside + ", a new history is started");
}

void HistoryStore::openDatabase()
{
    connect();
    checkFile();
    createSchema();
    prepareStatements();
    loadPositions();
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
        fail("stat");
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    for (int i = 0; i < 2; ++i) {
        struct stat side {};
        sideInodes_[i] = stat((path_ + kSideFiles[i]).c_str(), &side) == 0 ? side.st_ino : ino_t{0};
    }
}

void HistoryStore::connect()
{
    if (access(path_.c_str(), F_OK) == 0 && access(path_.c_str(), W_OK) != 0 &&
        isReadOnlyErrno(errno)) {
        throw HistoryError("history " + path_ + ": the file is read-only: " + std::strerror(errno));
    }
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        if (isCorruption(rc)) {
            throw CorruptError("history " + path_ + " is damaged: " + why);
        }
        throw HistoryError("history " + path_ + ": " + why);
    }
    if (sqlite3_db_readonly(db_, "main") == 1) {
        throw HistoryError("history " + path_ + ": the file is read-only");
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
}

std::string HistoryStore::exec(const std::string& sql)
{
    sqlite3_stmt* s = nullptr;
    int r = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    std::string text;
    if (r == SQLITE_OK) {
        while ((r = sqlite3_step(s)) == SQLITE_ROW) {
            if (text.empty() && sqlite3_column_text(s, 0) != nullptr) {
                text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            }
        }
    }
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    if (r != SQLITE_DONE && r != SQLITE_OK) {
        if (isCorruption(r)) {
            throw CorruptError("history " + path_ + " is damaged: " + why);
        }
        if ((r & 0xFF) == SQLITE_READONLY || (r & 0xFF) == SQLITE_CANTOPEN) {
            throw HistoryError("history " + path_ + ": the location is read-only: " + why);
        }
        throw HistoryError("history " + path_ + ": " + sql + ": " + why);
    }
    return text;
}

void HistoryStore::checkFile()
{
    // Damage shows either as an error of any first statement or in the
    // quick check, which reads every page once.
    const std::string check = exec("PRAGMA quick_check");
    if (check != "ok") {
        throw CorruptError("history " + path_ + " is damaged: " + check);
    }
    // WAL keeps readers of the file working while rounds are written;
    // NORMAL sync is durable across a crash of this process.
    if (exec("PRAGMA journal_mode=WAL") != "wal") {
        throw HistoryError("history " + path_ + ": the file system does not support WAL");
    }
    exec("PRAGMA synchronous=NORMAL");
}

void HistoryStore::createSchema()
{
    exec("BEGIN IMMEDIATE");
    try {
        for (const std::string& sql : schemaStatements()) {
            exec(sql);
        }
        for (const AddedColumn& c : kAddedColumns) {
            if (exec(std::string("SELECT count(*) FROM pragma_table_info('history') WHERE name = '") +
                     c.name + "'") == "0") {
                exec(std::string("ALTER TABLE history ADD COLUMN ") + c.name + " " + c.type);
            }
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void HistoryStore::prepareStatements()
{
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    rollback_ = prepare("ROLLBACK");
    insert_ =
        prepare("INSERT INTO history(id, data_id, round_time, record, round, round_tenth_ms) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    // Walks the device's index from its oldest entry: as many steps as rows
    // are dropped, whatever the number of rows kept.
    trim_ = prepare(
        "DELETE FROM history WHERE id IN "
        "(SELECT id FROM history WHERE data_id = ?1 ORDER BY id LIMIT ?2) RETURNING id");
    writeMeta_ = prepare(
        "INSERT INTO meta(key, value) VALUES(?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    writeOutput_ = prepare(
        "INSERT INTO outputs(output, since) VALUES(?1, ?2) "
        "ON CONFLICT(output) DO UPDATE SET since = excluded.since");
    writePosition_ = prepare(
        "INSERT INTO positions(output, data_id, row_id, trimmed) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(output, data_id) DO UPDATE SET row_id = excluded.row_id, "
        "trimmed = excluded.trimmed");
    writeAhead_ = prepare(
        "INSERT INTO positions_ahead(output, data_id, from_row, to_row) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(output, data_id) DO UPDATE SET from_row = excluded.from_row, "
        "to_row = excluded.to_row");
    last_ = prepare("SELECT record FROM history WHERE data_id = ?1 ORDER BY id DESC LIMIT 1");
    count_ = prepare("SELECT COUNT(*) FROM history WHERE data_id = ?1");
}

void HistoryStore::loadPositions()
{
    identity_ = 0;
    lastRow_ = 0;
    outputs_.clear();
    sqlite3_stmt* s = prepare("SELECT key, value FROM meta");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (key == "identity") {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            identity_ = std::strtoull(text != nullptr ? text : "", nullptr, 16);
        } else if (key == "last_row") {
            lastRow_ = sqlite3_column_int64(s, 1);
        }
    }
    sqlite3_finalize(s);
    if (identity_ == 0) {
        identity_ = newIdentity();
        StatementUse use(writeMeta_);
        sqlite3_bind_text(writeMeta_, 1, "identity", -1, SQLITE_STATIC);
        const std::string text = identityText(identity_);
        sqlite3_bind_text(writeMeta_, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(writeMeta_) != SQLITE_DONE) {
            fail("identity");
        }
    }
    s = prepare("SELECT max(id) FROM history");
    fileNewest_ = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    lastRow_ = std::max(lastRow_, fileNewest_);
    s = prepare("SELECT output, since FROM outputs");
    while (sqlite3_step(s) == SQLITE_ROW) {
        outputs_[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))].since =
            sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    s = prepare("SELECT output, data_id, row_id, trimmed FROM positions");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto it = outputs_.find(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        if (it != outputs_.end()) {
            Position& p =
                it->second.devices[static_cast<std::uint32_t>(sqlite3_column_int64(s, 1))];
            p.row = sqlite3_column_int64(s, 2);
            p.trimmed = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
        }
    }
    sqlite3_finalize(s);
    s = prepare("SELECT output, data_id, from_row, to_row FROM positions_ahead");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto it = outputs_.find(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        if (it != outputs_.end()) {
            Position& p =
                positionFor(it->second, static_cast<std::uint32_t>(sqlite3_column_int64(s, 1)));
            p.aheadFrom = sqlite3_column_int64(s, 2);
            p.aheadTo = sqlite3_column_int64(s, 3);
        }
    }
    sqlite3_finalize(s);
}

void HistoryStore::carryOutputs(HistoryIdentity previous, Outputs before)
{
    // The outputs of the file left, for a copy of it that may come back.
    Outputs& left = earlier_[previous];
    for (const auto& [name, was] : before) {
        left[name] = was;
    }
    const auto same = earlier_.find(identity_);
    for (const auto& [name, was] : before) {
        auto found = outputs_.find(name);
        if (found == outputs_.end()) {
            // Rows of a file this store did not write are not owed.
            Output fresh;
            fresh.since = fileNewest_;
            fresh.changed = true;
            found = outputs_.emplace(name, std::move(fresh)).first;
        }
        if (same == earlier_.end() || same->second.count(name) == 0) {
            continue;
        }
        // The same history back (an older copy of it): what was delivered
        // from it since stays delivered.
        Output& now = found->second;
        for (const auto& [dataId, p] : same->second.at(name).devices) {
            Position& q = positionFor(now, dataId);
            if (p.row > q.row || p.trimmed > q.trimmed) {
                q.row = std::max(q.row, p.row);
                q.trimmed = std::max(q.trimmed, p.trimmed);
                q.changed = true;
            }
        }
    }
}

void HistoryStore::reopenIfMoved()
{
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        return;
    }
    // The connection still writes into the old, unlinked file: finish it
    // and start over at the path. Its WAL and shared memory are left there
    // when the file is gone: the new file must not take them for its own,
    // which would lay the old file's pages over it.
    closeDatabase();
    for (int i = 0; i < 2; ++i) {
        const std::string side = path_ + kSideFiles[i];
        struct stat sst {};
        if (sideInodes_[i] != 0 && lstat(side.c_str(), &sst) == 0 && sst.st_dev == device_ &&
            sst.st_ino == sideInodes_[i]) {
            ::unlink(side.c_str());
        }
    }
    struct stat lst {};
    struct stat held {};
    if (stat(lockPath().c_str(), &lst) != 0 || fstat(lockFd_, &held) != 0 ||
        lst.st_ino != held.st_ino || lst.st_dev != held.st_dev) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
    open();
    notices_.push_back("history " + path_ +
                       " was deleted or replaced while in use; it is opened anew there");
}

std::vector<std::string> HistoryStore::takeNotices()
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

void HistoryStore::fail(const std::string& what) const
{
    throw HistoryError("history " + path_ + ": " + what + ": " +
                       (db_ != nullptr ? sqlite3_errmsg(db_) : "closed"));
}

void HistoryStore::run(sqlite3_stmt* s, const char* what) const
{
    StatementUse use(s);
    if (sqlite3_step(s) != SQLITE_DONE) {
        fail(what);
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
    std::lock_guard<std::mutex> guard(mutex_);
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

SavedRow HistoryStore::save(std::uint32_t dataId, const std::string& roundTime,
                            const unsigned char* bytes, std::size_t length, const RoundFacts& facts)
{
    if (length > static_cast<std::size_t>(INT32_MAX)) {
        throw HistoryError("history " + path_ + ": a record of " + std::to_string(length) +
                           " bytes is too large to save");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
        fail("save");
    }
    if (db_ == nullptr) {
        open();  // a reopen that failed before: try again, or say why again
    } else {
        reopenIfMoved();
    }
    const std::size_t before = countLocked(dataId);
    const std::int64_t id = lastRow_ + 1;
    std::size_t dropped = 0;
    Trimmed trimmed;
    run(begin_, "BEGIN IMMEDIATE");
    try {
        {
            StatementUse use(insert_);
            sqlite3_bind_int64(insert_, 1, id);
            sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(dataId));
            sqlite3_bind_text(insert_, 3, roundTime.c_str(), static_cast<int>(roundTime.size()),
                              SQLITE_TRANSIENT);
            // An empty record is an empty blob; a null pointer would bind NULL.
            if (length == 0) {
                sqlite3_bind_zeroblob(insert_, 4, 0);
            } else {
                sqlite3_bind_blob(insert_, 4, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
            }
            // Unbound parameters are NULL: the statement's bindings are
            // cleared after every use.
            if (facts.round > 0 && facts.round <= static_cast<std::uint64_t>(INT64_MAX)) {
                sqlite3_bind_int64(insert_, 5, static_cast<sqlite3_int64>(facts.round));
            }
            if (facts.roundMs >= 0.0 && facts.roundMs < 1e15) {
                sqlite3_bind_int64(insert_, 6, std::llround(facts.roundMs * 10.0));
            }
            if (sqlite3_step(insert_) != SQLITE_DONE) {
                fail("insert");
            }
        }
        if (before + 1 > keep_) {
            StatementUse use(trim_);
            sqlite3_bind_int64(trim_, 1, static_cast<sqlite3_int64>(dataId));
            sqlite3_bind_int64(trim_, 2, static_cast<sqlite3_int64>(before + 1 - keep_));
            std::vector<std::int64_t> ids;
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(trim_)) == SQLITE_ROW) {
                ids.push_back(sqlite3_column_int64(trim_, 0));
            }
            if (rc != SQLITE_DONE) {
                fail("retention");
            }
            dropped = ids.size();
            countTrimmed(dataId, ids, trimmed);
        }
        writePositions(id, dataId, trimmed);
        run(commit_, "COMMIT");
    } catch (...) {
        sqlite3_step(rollback_);
        sqlite3_reset(rollback_);
        throw;
    }
    lastRow_ = id;
    counts_[dataId] = before + 1 - dropped;
    for (auto& [name, output] : outputs_) {
        output.changed = false;
        for (auto& [device, p] : output.devices) {
            p.changed = false;
        }
        const auto t = trimmed.find(name);
        if (t != trimmed.end()) {
            Position& p = positionFor(output, dataId);
            p.trimmed += t->second;
            p.untold += t->second;
        }
    }
    return SavedRow{id, identity_};
}

void HistoryStore::countTrimmed(std::uint32_t dataId, const std::vector<std::int64_t>& ids,
                                Trimmed& trimmed) const
{
    for (const auto& [name, output] : outputs_) {
        const std::int64_t delivered = positionLocked(output, dataId);
        std::uint64_t n = 0;
        const auto p = output.devices.find(dataId);
        const bool ahead = p != output.devices.end() && p->second.aheadTo >= p->second.aheadFrom;
        for (const std::int64_t id : ids) {
            const bool held = ahead && id >= p->second.aheadFrom && id <= p->second.aheadTo;
            n += id > delivered && !held ? 1 : 0;
        }
        if (n > 0) {
            trimmed[name] = n;
        }
    }
}

void HistoryStore::writePositions(std::int64_t lastRow, std::uint32_t dataId,
                                  const Trimmed& trimmed)
{
    {
        StatementUse use(writeMeta_);
        sqlite3_bind_text(writeMeta_, 1, "last_row", -1, SQLITE_STATIC);
        sqlite3_bind_int64(writeMeta_, 2, lastRow);
        if (sqlite3_step(writeMeta_) != SQLITE_DONE) {
            fail("last row");
        }
    }
    for (const auto& [name, output] : outputs_) {
        if (output.changed) {
            StatementUse use(writeOutput_);
            sqlite3_bind_text(writeOutput_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(writeOutput_, 2, output.since);
            if (sqlite3_step(writeOutput_) != SQLITE_DONE) {
                fail("output");
            }
        }
        const auto t = trimmed.find(name);
        const std::uint64_t more = t != trimmed.end() ? t->second : 0;
        // A structured binding is captured through a name of its own (C++17).
        auto write = [&, &outputName = name](std::uint32_t device, const Position& p,
                                             std::uint64_t extra) {
            StatementUse use(writePosition_);
            sqlite3_bind_text(writePosition_, 1, outputName.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(writePosition_, 2, static_cast<sqlite3_int64>(device));
            sqlite3_bind_int64(writePosition_, 3, p.row);
            sqlite3_bind_int64(writePosition_, 4, static_cast<sqlite3_int64>(p.trimmed + extra));
            if (sqlite3_step(writePosition_) != SQLITE_DONE) {
                fail("position");
            }
            if (p.changed) {
                StatementUse ahead(writeAhead_);
                sqlite3_bind_text(writeAhead_, 1, outputName.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(writeAhead_, 2, static_cast<sqlite3_int64>(device));
                sqlite3_bind_int64(writeAhead_, 3, p.aheadFrom);
                sqlite3_bind_int64(writeAhead_, 4, p.aheadTo);
                if (sqlite3_step(writeAhead_) != SQLITE_DONE) {
                    fail("position");
                }
            }
        };
        for (const auto& [device, p] : output.devices) {
            if (p.changed || (device == dataId && more > 0)) {
                write(device, p, device == dataId ? more : 0);
            }
        }
        if (more > 0 && output.devices.count(dataId) == 0) {
            Position p;
            p.row = output.since;
            write(dataId, p, more);
        }
    }
}

void HistoryStore::addOutput(const std::string& output)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ == nullptr) {
        fail("add output");
    }
    if (outputs_.count(output) != 0) {
        return;
    }
    Output fresh;
    fresh.since = lastRow_;
    fresh.changed = true;
    outputs_.emplace(output, std::move(fresh));
}

bool HistoryStore::acknowledge(const std::string& output, HistoryIdentity identity,
                               std::uint32_t dataId, std::int64_t rowId)
{
    return acknowledge(output, identity, dataId, rowId, 0, -1);
}

bool HistoryStore::acknowledge(const std::string& output, HistoryIdentity identity,
                               std::uint32_t dataId, std::int64_t rowId, std::int64_t aheadFrom,
                               std::int64_t aheadTo)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = outputs_.find(output);
    if (it == outputs_.end()) {
        outputOf(output);  // throws
    }
    if (identity != identity_ || rowId <= 0 || rowId > lastRow_) {
        return false;
    }
    Position& p = positionFor(it->second, dataId);
    if (rowId > p.row) {
        p.row = rowId;
        p.changed = true;
    }
    if (aheadTo < aheadFrom || aheadTo > lastRow_) {
        aheadFrom = 0;  // none
        aheadTo = -1;
    } else if (aheadFrom <= p.row + 1) {
        // The position reaches the stretch: both are one.
        if (aheadTo > p.row) {
            p.row = aheadTo;
            p.changed = true;
        }
        aheadFrom = 0;
        aheadTo = -1;
    }
    if (aheadFrom != p.aheadFrom || aheadTo != p.aheadTo) {
        p.aheadFrom = aheadFrom;
        p.aheadTo = aheadTo;
        p.changed = true;
    }
    return true;
}

HistoryStore::Delivered HistoryStore::delivered(const std::string& output,
                                                std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Output& o = outputOf(output);
    Delivered d;
    d.row = positionLocked(o, dataId);
    const auto p = o.devices.find(dataId);
    if (p != o.devices.end()) {
        d.aheadFrom = p->second.aheadFrom;
        d.aheadTo = p->second.aheadTo;
    }
    return d;
}

HistoryStore::Position& HistoryStore::positionFor(Output& output, std::uint32_t dataId)
{
    auto it = output.devices.find(dataId);
    if (it == output.devices.end()) {
        Position p;
        p.row = output.since;
        it = output.devices.emplace(dataId, p).first;
    }
    return it->second;
}

const HistoryStore::Output& HistoryStore::outputOf(const std::string& output) const
{
    const auto it = outputs_.find(output);
    if (it == outputs_.end()) {
        throw HistoryError("history " + path_ + ": no output " + output + " was added");
    }
    return it->second;
}

std::int64_t HistoryStore::positionLocked(const Output& output, std::uint32_t dataId) const
{
    const auto p = output.devices.find(dataId);
    return p != output.devices.end() ? p->second.row : output.since;
}

std::int64_t HistoryStore::position(const std::string& output, std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return positionLocked(outputOf(output), dataId);
}

std::uint64_t HistoryStore::trimmedUndelivered(const std::string& output,
                                               std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Output& o = outputOf(output);
    const auto p = o.devices.find(dataId);
    return p != o.devices.end() ? p->second.trimmed : 0;
}

std::map<std::uint32_t, std::uint64_t> HistoryStore::takeTrimmed(const std::string& output)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::map<std::uint32_t, std::uint64_t> out;
    const auto it = outputs_.find(output);
    if (it == outputs_.end()) {
        outputOf(output);  // throws
    }
    for (auto& [dataId, p] : it->second.devices) {
        if (p.untold > 0) {
            out[dataId] = std::exchange(p.untold, 0);
        }
    }
    return out;
}

HistoryIdentity HistoryStore::identity() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return identity_;
}

std::optional<std::vector<unsigned char>> HistoryStore::last(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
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
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(last_, 0));
    const int size = sqlite3_column_bytes(last_, 0);
    return std::vector<unsigned char>(blob, blob + size);
}

std::size_t HistoryStore::countLocked(std::uint32_t dataId) const
{
    if (db_ == nullptr) {
        fail("count");
    }
    const auto it = counts_.find(dataId);
    if (it != counts_.end()) {
        return it->second;
    }
    StatementUse use(count_);
    sqlite3_bind_int64(count_, 1, static_cast<sqlite3_int64>(dataId));
    if (sqlite3_step(count_) != SQLITE_ROW) {
        fail("count");
    }
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(count_, 0));
    counts_[dataId] = n;
    return n;
}

std::size_t HistoryStore::count(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return countLocked(dataId);
}

}  // namespace velko_store
