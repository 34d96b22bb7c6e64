#include "tools/store/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "tools/common/local_time.h"
#include "tools/store/device_rows.h"
#include "tools/store/history_schema.h"

namespace velko_store {

namespace {

constexpr int kBusyTimeoutMs = 5000;  // another reader (sqlite3 shell) may hold a lock briefly
// Beside the database: the WAL's files, or the rollback journal.
constexpr const char* kSideFiles[3] = {"-wal", "-shm", "-journal"};
// Set in the meta table of a file whose header's user version holds the low
// 32 bits of the last row id handed out: written with every commit in a page
// every commit writes anyway.
constexpr const char* kLastRowInHeader = "last_row_in_header";
constexpr long kJournalSizeLimit = 1 << 20;  // a journal larger after a commit is cut to this
constexpr int kBatchedPageSize = 1024;       // of a new history committed in batches
constexpr std::size_t kMaxRecord = 1u << 20;
constexpr std::time_t kDay = 24 * 60 * 60;

// Rows dropped by retention before they were delivered: by output, device.
using Trimmed = std::map<std::string, std::map<std::uint32_t, std::uint64_t>>;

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

// One pass over /proc/locks for the process holding the flock of a file.
std::string scanLocks(dev_t device, ino_t inode)
{
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr) {
        return "";
    }
    char line[256];
    std::string holder;
    while (holder.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        char kind[16] = {};
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor,
                        &ino) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && ino == inode && major == ::major(device) &&
            minor == ::minor(device)) {
            holder = std::to_string(pid);
        }
    }
    std::fclose(f);
    return holder;
}

// The process holding the flock of a file; empty when it cannot be told.
// The kernel makes /proc/locks a page at each read, and a lock released
// anywhere between two reads shifts the entries after it, so that a pass
// can miss one: on a busy machine it is a long list that keeps changing.
// The lock was held a moment ago, so a pass that misses it is made again.
std::string lockHolder(dev_t device, ino_t inode)
{
    std::string holder;
    for (int pass = 0; pass < 20 && holder.empty(); ++pass) {
        holder = scanLocks(device, inode);
    }
    return holder;
}

// The statement that keeps the low bits of `lastRow` in the file's header.
std::string lastRowHeaderSql(std::int64_t lastRow)
{
    return "PRAGMA user_version=" +
           std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(lastRow)));
}

StoreSettings everySave(std::size_t keep, CorruptHistory onCorrupt)
{
    StoreSettings s;
    s.keep = keep;
    s.onCorrupt = onCorrupt;
    return s;
}

}  // namespace

// ------------------------------------------------------------ life cycle

HistoryStore::HistoryStore(const std::string& path, std::size_t keepPerDevice,
                           CorruptHistory onCorrupt)
    : HistoryStore(path, everySave(keepPerDevice, onCorrupt))
{
}

HistoryStore::HistoryStore(const std::string& path, StoreSettings settings)
    : path_(path), settings_(std::move(settings))
{
    if (settings_.keep < 1) {
        throw HistoryError("history " + path + ": the retention limit must be at least 1");
    }
    if (path.find('\0') != std::string::npos) {
        throw HistoryError("history path holds a NUL byte");
    }
    std::lock_guard<std::mutex> db(dbMutex_);
    try {
        openFile();
    } catch (...) {
        removeMade();
        throw;
    }
    toldGeneration_ = generation_;
    if (!settings_.spoolDir.empty()) {
        try {
            spool_ = std::make_unique<HistorySpool>(settings_.spoolDir, path_);
        } catch (const HistoryError& e) {
            closeDatabase();
            removeMade();
            throw;
        }
        // What a killed run left in the spool goes into the history first,
        // so that the restore finds the newest record.
        std::vector<SpooledRow> left = spool_->rows();
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (SpooledRow& row : left) {
                if (row.id > fileNewest_) {
                    lastRow_ = std::max(lastRow_, row.id);
                    ++uncommitted_[row.dataId];
                    waiting_.push_back(std::move(row));
                    ++taken;
                }
            }
            // And what the receivers acknowledged after the last commit.
            takeSpooledPositions();
        }
        if (taken > 0 && !commitHeld()) {
            closeDatabase();
            throw HistoryError("history " + path_ + ": cannot write the " + std::to_string(taken) +
                               " rows left in its spool " + spool_->path(0) + ": " +
                               faultReason_);
        }
        if (taken > 0) {
            notice({StoreNotice::Kind::Notice,
                    "history " + path_ + ": " + std::to_string(taken) +
                        " rows a stopped run left in its spool are stored",
                    0, 0});
        }
        spool_->rewrite({});
        batched_ = settings_.commitInterval.count() > 0;
    }
    if (batched_) {
        committer_ = std::thread([this] { committerLoop(); });
    }
}

HistoryStore::~HistoryStore()
{
    close();
}

void HistoryStore::close()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (committer_.joinable()) {
        committer_.join();
    }
    {
        std::lock_guard<std::mutex> db(dbMutex_);
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            first = !closed_;
            closed_ = true;
        }
        if (first && db_ != nullptr) {
            commitHeld();  // what waits, and the positions acknowledged since
            std::lock_guard<std::mutex> guard(mutex_);
            if (!waiting_.empty()) {
                notices_.push_back(
                    {StoreNotice::Kind::Notice,
                     "history " + path_ + ": " + std::to_string(waiting_.size()) +
                         " rows could not be written" +
                         (spool_ ? "; they stay in the spool " + spool_->path(0) +
                                       " for the next start"
                                 : ""),
                     0, 0});
            } else if (spool_) {
                spool_->remove();  // every row is in the history
            }
        }
        closeDatabase();
        spool_.reset();
    }
    flushNotices();
}

void HistoryStore::removeMade()
{
    if (!made_) {
        return;
    }
    made_ = false;
    for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
        ::unlink((path_ + suffix).c_str());
    }
}

void HistoryStore::discardIfNew()
{
    bool unused = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        unused = lastRow_ == 0 && waiting_.empty();
    }
    close();
    std::lock_guard<std::mutex> db(dbMutex_);
    if (unused) {
        removeMade();
    }
}

void HistoryStore::committerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, settings_.commitInterval, [this] { return stopping_; });
        if (stopping_) {
            break;
        }
        lock.unlock();
        {
            std::lock_guard<std::mutex> db(dbMutex_);
            commitHeld();
        }
        flushNotices();
        lock.lock();
    }
}

// ---------------------------------------------------------------- opening

void HistoryStore::lockFile()
{
    // The database file itself is locked, so that another name for it (a
    // symlink, a hard link) finds it locked too. It is made here, never
    // through a link, when there is none.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    made_ = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        made_ = fd >= 0;
    }
    if (fd < 0) {
        const int e = errno;
        throw HistoryError("history " + path_ +
                           (isReadOnlyErrno(e) ? ": the location is read-only" : "") + ": " +
                           std::strerror(e));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw HistoryError("history " + path_ + " is no regular file");
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            const std::string holder = lockHolder(st.st_dev, st.st_ino);
            throw HistoryError("history " + path_ + " is in use by another velko-host" +
                               (holder.empty() ? "" : " (process " + holder + ")") +
                               "; two hosts must not write one history");
        }
        throw HistoryError("history " + path_ + ": cannot lock it: " + std::strerror(e));
    }
    fileFd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

void HistoryStore::openFile()
{
    // What the file written before held, for a file opened anew.
    HistoryIdentity previous = 0;
    std::int64_t handedOut = 0;
    Outputs before;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = identity_;
        handedOut = lastRow_;
        before = outputs_;
    }
    const auto restore = [&] {
        std::lock_guard<std::mutex> guard(mutex_);
        identity_ = previous;
        lastRow_ = std::max(lastRow_, handedOut);
        outputs_ = before;
    };
    try {
        try {
            lockFile();
            openDatabase();
        } catch (const CorruptError& e) {
            closeDatabase();
            if (settings_.onCorrupt != CorruptHistory::MoveAside) {
                throw DamagedHistoryError(std::string(e.what()) +
                                          "; left as it is: move it aside, or start without "
                                          "--corrupt-history refuse to have that done");
            }
            moveAside(e.what());
            lockFile();
            openDatabase();
        }
    } catch (...) {
        closeDatabase();
        restore();
        throw;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++generation_;
    if (previous != 0) {
        // Ids go on above every one handed out, in the old file too.
        lastRow_ = std::max(lastRow_, handedOut);
        carryOutputs(previous, std::move(before));
        // Rows waiting with ids the file holds already move above them.
        std::int64_t next = fileNewest_;
        if (!waiting_.empty() && waiting_.front().id <= fileNewest_) {
            renamed_.clear();
            for (SpooledRow& row : waiting_) {
                renamed_[row.id] = ++next;
                row.id = next;
            }
            lastRow_ = std::max(lastRow_, next);
            if (spool_) {
                spool_->rewrite(std::vector<SpooledRow>(waiting_.begin(), waiting_.end()));
            }
        }
    }
}

void HistoryStore::moveAside(const std::string& why)
{
    const std::string aside =
        path_ + ".corrupt-" + velko_common::utcText(std::time(nullptr), "%Y%m%dT%H%M%SZ");
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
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
    notice({StoreNotice::Kind::Notice, why + "; moved aside to " + aside + ", a new history is started",
            0, 0});
}

void HistoryStore::openDatabase()
{
    connect();
    // SQLite opened the path anew: it must be the file locked.
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
        throw HistoryError("history " + path_ + " was replaced while it was opened");
    }
    checkFile();
    createSchema();
    prepareStatements();
    loadState();
    noteSideFiles();
}

void HistoryStore::noteSideFiles()
{
    for (int i = 0; i < 3; ++i) {
        struct stat side {};
        sideInodes_[i] =
            stat((path_ + kSideFiles[i]).c_str(), &side) == 0 ? side.st_ino : ino_t{0};
    }
}

void HistoryStore::connect()
{
    // SQLite makes its journal beside the file: never through a link.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        if (lstat((path_ + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            throw HistoryError("history " + path_ + ": " + path_ + suffix +
                               " is no regular file; it is left as it is");
        }
    }
    if (access(path_.c_str(), W_OK) != 0 && isReadOnlyErrno(errno)) {
        throw HistoryError("history " + path_ + ": the file is read-only: " + std::strerror(errno));
    }
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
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
    if (settings_.spoolDir.empty() || settings_.commitInterval.count() == 0) {
        // Saves committed one by one: WAL keeps readers of the file working
        // while rounds are written; NORMAL sync is durable across a crash of
        // this process and syncs at the WAL's checkpoints.
        if (exec("PRAGMA journal_mode=WAL") != "wal") {
            throw HistoryError("history " + path_ + ": the file system does not support WAL");
        }
        exec("PRAGMA synchronous=NORMAL");
        return;
    }
    // Batched commits: a rollback journal kept between commits writes each
    // new page once (a WAL writes it twice, into the WAL and at the
    // checkpoint), and the new rows are most of a batch. FULL sync: a commit
    // is on the disk when it is made, the bound of what a power cut takes.
    // Small pages for a new file (an existing one keeps its own): the pages
    // a commit rewrites (the header, the roots, the last leaf) and the
    // journal's copies of them then share 4 KiB blocks of the disk instead
    // of taking one each.
    exec("PRAGMA page_size=" + std::to_string(kBatchedPageSize));
    const std::string mode = exec("PRAGMA journal_mode=PERSIST");
    if (mode != "persist") {
        // Another program holds the file open in WAL mode: go on in it.
        notice({StoreNotice::Kind::Notice,
                "history " + path_ + ": kept in " + mode +
                    " mode while another program has it open; batches are committed in it",
                0, 0});
    }
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit));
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
    remove_ = prepare("DELETE FROM history WHERE id = ?1");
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
    try {
        rows_ = std::make_unique<DeviceRows>(db_, "history " + path_);
    } catch (const std::runtime_error& e) {
        throw HistoryError(e.what());
    }
}

void HistoryStore::loadState()
{
    HistoryIdentity identity = 0;
    std::int64_t lastRow = 0;
    bool inHeader = false;
    sqlite3_stmt* s = prepare("SELECT key, value FROM meta");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (key == "identity") {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            identity = std::strtoull(text != nullptr ? text : "", nullptr, 16);
        } else if (key == "last_row") {
            lastRow = sqlite3_column_int64(s, 1);
        } else if (key == kLastRowInHeader) {
            inHeader = true;
        }
    }
    sqlite3_finalize(s);
    const auto lowBits = static_cast<std::uint32_t>(std::stoll(exec("PRAGMA user_version")));
    if (identity == 0) {
        identity = newIdentity();
        StatementUse use(writeMeta_);
        sqlite3_bind_text(writeMeta_, 1, "identity", -1, SQLITE_STATIC);
        const std::string text = identityText(identity);
        sqlite3_bind_text(writeMeta_, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(writeMeta_) != SQLITE_DONE) {
            fail("identity");
        }
    }
    s = prepare("SELECT max(id) FROM history");
    const std::int64_t newest = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    std::map<std::uint32_t, std::size_t> counts;
    s = prepare("SELECT data_id, count(*) FROM history GROUP BY data_id");
    while (sqlite3_step(s) == SQLITE_ROW) {
        counts[static_cast<std::uint32_t>(sqlite3_column_int64(s, 0))] =
            static_cast<std::size_t>(sqlite3_column_int64(s, 1));
    }
    sqlite3_finalize(s);
    Outputs outputs;
    s = prepare("SELECT output, since FROM outputs");
    while (sqlite3_step(s) == SQLITE_ROW) {
        Output& o = outputs[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))];
        o.since = sqlite3_column_int64(s, 1);
        o.sinceWritten = true;
    }
    sqlite3_finalize(s);
    s = prepare("SELECT output, data_id, row_id, trimmed FROM positions");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto it = outputs.find(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        if (it != outputs.end()) {
            Position& p = it->second.devices[static_cast<std::uint32_t>(sqlite3_column_int64(s, 1))];
            p.row = p.writtenRow = sqlite3_column_int64(s, 2);
            p.trimmed = p.writtenTrimmed = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
        }
    }
    sqlite3_finalize(s);
    s = prepare("SELECT output, data_id, from_row, to_row FROM positions_ahead");
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto it = outputs.find(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        if (it != outputs.end()) {
            Position& p =
                positionFor(it->second, static_cast<std::uint32_t>(sqlite3_column_int64(s, 1)));
            p.aheadFrom = p.writtenAheadFrom = sqlite3_column_int64(s, 2);
            p.aheadTo = p.writtenAheadTo = sqlite3_column_int64(s, 3);
        }
    }
    sqlite3_finalize(s);
    oldestHint_.clear();

    std::lock_guard<std::mutex> guard(mutex_);
    identity_ = identity;
    fileNewest_ = newest;
    if (!inHeader) {
        // From now on the header keeps the low bits, set here to the ids
        // handed out so far.
        exec("BEGIN IMMEDIATE");
        int rc = SQLITE_OK;
        try {
            exec(lastRowHeaderSql(std::max(lastRow, newest)));
            StatementUse use(writeMeta_);
            sqlite3_bind_text(writeMeta_, 1, kLastRowInHeader, -1, SQLITE_STATIC);
            sqlite3_bind_int64(writeMeta_, 2, 1);
            rc = sqlite3_step(writeMeta_);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        if (rc != SQLITE_DONE) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            fail("meta");
        }
        exec("COMMIT");
    }
    // Never lowered: a file opened anew while rows are saved goes on above
    // the ids handed out meanwhile too.
    lastRow_ = std::max({lastRow_, lastRow, newest});
    if (inHeader) {
        // The id handed out last is the first at or above the newest row
        // with those low bits: far fewer than 2^31 ids above it never got
        // there (the queue's limit, a file's ids moved over). Low bits
        // behind the newest row are a header that lags, not 2^32 ids more.
        const std::uint32_t above = lowBits - static_cast<std::uint32_t>(newest);
        if (above < (1u << 31)) {
            lastRow_ = std::max(lastRow_, newest + static_cast<std::int64_t>(above));
        }
    }
    fileMax_ = newest;
    committed_ = std::move(counts);
    outputs_ = std::move(outputs);
}

void HistoryStore::closeDatabase()
{
    rows_.reset();
    for (sqlite3_stmt** s : {&insert_, &remove_, &writeMeta_, &writeOutput_, &writePosition_,
                             &writeAhead_, &begin_, &commit_, &rollback_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    // Closed after SQLite's own descriptors: closing one of a file drops
    // every POSIX lock the process holds on it.
    if (fileFd_ >= 0) {
        ::close(fileFd_);
        fileFd_ = -1;
    }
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
            if (p.row > q.row) {
                q.row = p.row;
                q.aheadFrom = p.aheadFrom;
                q.aheadTo = p.aheadTo;
            }
            q.trimmed = std::max(q.trimmed, p.trimmed);
        }
    }
}

bool HistoryStore::reopenIfMoved()
{
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        return false;
    }
    // The connection still writes into the old, unlinked file: finish it
    // and start over at the path. Its WAL and shared memory, or its journal,
    // are left there when the file is gone: the new file must not take them
    // for its own, which would lay the old file's pages over it.
    const dev_t device = device_;
    closeDatabase();
    for (int i = 0; i < 3; ++i) {
        const std::string side = path_ + kSideFiles[i];
        struct stat sst {};
        if (sideInodes_[i] != 0 && lstat(side.c_str(), &sst) == 0 && sst.st_dev == device &&
            sst.st_ino == sideInodes_[i]) {
            ::unlink(side.c_str());
        }
    }
    openFile();
    notice({StoreNotice::Kind::Notice,
            "history " + path_ + " was deleted or replaced while in use; it is opened anew there",
            0, 0});
    return true;
}

// ---------------------------------------------------------------- saving

SavedRow HistoryStore::save(std::uint32_t dataId, const std::string& roundTime,
                            const unsigned char* bytes, std::size_t length, const RoundFacts& facts)
{
    if (length > kMaxRecord) {
        throw HistoryError("history " + path_ + ": a record of " + std::to_string(length) +
                           " bytes is too large to save");
    }
    SpooledRow row;
    row.dataId = dataId;
    row.time = roundTime;
    if (length > 0) {
        row.record.assign(bytes, bytes + length);
    }
    if (facts.round > 0 && facts.round <= static_cast<std::uint64_t>(INT64_MAX)) {
        row.round = facts.round;
    }
    if (facts.roundMs >= 0.0 && facts.roundMs < 1e15) {
        row.roundTenthMs = std::llround(facts.roundMs * 10.0);
    }
    SavedRow saved;
    bool now = !batched_;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) {
            throw HistoryError("history " + path_ + ": save: the history is closed");
        }
        row.id = ++lastRow_;
        saved = SavedRow{row.id, identity_};
        if (spool_ && !spoolFailed_) {
            try {
                spool_->append(row);
            } catch (const HistoryError& e) {
                // Without the spool a row is safe only once committed.
                spoolFailed_ = true;
                notices_.push_back({StoreNotice::Kind::Notice,
                                    std::string(e.what()) + "; every round is committed at once",
                                    0, 0});
            }
            if (spool_->rowsHeld() > 2 * settings_.queueLimit + 1000) {
                try {
                    spool_->rewrite(std::vector<SpooledRow>(waiting_.begin(), waiting_.end()));
                } catch (const HistoryError&) {
                    spoolFailed_ = true;
                }
            }
        }
        now = now || spoolFailed_;
        ++uncommitted_[dataId];
        if (failing_) {
            ++faultQueued_;
        }
        waiting_.push_back(std::move(row));
        enforceQueueLimit();
    }
    if (now) {
        std::lock_guard<std::mutex> db(dbMutex_);
        if (commitHeld()) {
            // In the file written now, which the commit may have opened anew.
            std::lock_guard<std::mutex> guard(mutex_);
            const auto moved = renamed_.find(saved.id);
            if (moved != renamed_.end()) {
                saved.id = moved->second;
            }
            saved.file = identity_;
        }
    }
    flushNotices();
    return saved;
}

void HistoryStore::enforceQueueLimit()
{
    while (waiting_.size() + committing_.size() > settings_.queueLimit && !waiting_.empty()) {
        --uncommitted_[waiting_.front().dataId];
        waiting_.pop_front();
        ++faultLost_;
        ++lost_;
    }
}

bool HistoryStore::commit()
{
    bool ok = false;
    {
        std::lock_guard<std::mutex> db(dbMutex_);
        ok = commitHeld();
    }
    flushNotices();
    return ok;
}

HistoryStore::Batch HistoryStore::takeBatch()
{
    Batch b;
    committing_.assign(std::make_move_iterator(waiting_.begin()),
                       std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    b.rows = committing_;
    for (const SpooledRow& r : b.rows) {
        ++b.perDevice[r.dataId];
    }
    if (spool_) {
        spool_->turn();
    }
    for (auto& [name, o] : outputs_) {
        if (!o.sinceWritten) {
            b.outputs.emplace_back(name, o.since);
        }
        for (const auto& [dataId, p] : o.devices) {
            const bool ahead = p.aheadFrom != p.writtenAheadFrom || p.aheadTo != p.writtenAheadTo;
            if (p.row != p.writtenRow || p.trimmed != p.writtenTrimmed || ahead) {
                b.positions.push_back(
                    {name, dataId, p.row, p.trimmed, p.aheadFrom, p.aheadTo, ahead});
            }
        }
    }
    b.lastRow = lastRow_;
    return b;
}

bool HistoryStore::commitHeld()
{
    try {
        if (db_ == nullptr) {
            openFile();  // an open that failed before: try again
        } else {
            reopenIfMoved();
        }
    } catch (const HistoryError& e) {
        std::lock_guard<std::mutex> guard(mutex_);
        batchFailed(e.what());
        return false;
    }
    Batch batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch = takeBatch();
    }
    Trimmed trimmed;
    std::string why;
    bool corrupt = false;
    try {
        writeBatch(batch, trimmed);
    } catch (const CorruptError& e) {
        why = e.what();
        corrupt = true;
    } catch (const HistoryError& e) {
        why = e.what();
    }
    if (why.empty()) {
        if (!batch.rows.empty()) {
            fileMax_ = std::max(fileMax_, batch.rows.back().id);
        }
        noteSideFiles();  // the journal is made by the first commit
        std::lock_guard<std::mutex> guard(mutex_);
        batchDone(batch, trimmed);
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batchFailed(why);
    }
    if (corrupt && settings_.onCorrupt == CorruptHistory::MoveAside) {
        // Damaged while in use: kept aside, and the rows go to a new one.
        closeDatabase();
        try {
            moveAside(why);
            openFile();
        } catch (const HistoryError& e) {
            std::lock_guard<std::mutex> guard(mutex_);
            batchFailed(e.what());
            return false;
        }
        return commitHeld();
    }
    return false;
}

void HistoryStore::writeBatch(Batch& batch, Trimmed& trimmed)
{
    if (batch.rows.empty() && batch.positions.empty() && batch.outputs.empty()) {
        return;
    }
    run(begin_, "BEGIN IMMEDIATE");
    try {
        insertRows(batch);
        for (const auto& [dataId, n] : batch.perDevice) {
            trimDevice(dataId, n, batch, trimmed);
        }
        writePositions(batch, trimmed);
        run(commit_, "COMMIT");
    } catch (...) {
        sqlite3_step(rollback_);
        sqlite3_reset(rollback_);
        throw;
    }
}

void HistoryStore::insertRows(const Batch& batch)
{
    for (const SpooledRow& r : batch.rows) {
        StatementUse use(insert_);
        sqlite3_bind_int64(insert_, 1, r.id);
        sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(r.dataId));
        sqlite3_bind_text(insert_, 3, r.time.c_str(), static_cast<int>(r.time.size()),
                          SQLITE_STATIC);
        // An empty record is an empty blob; a null pointer would bind NULL.
        if (r.record.empty()) {
            sqlite3_bind_zeroblob(insert_, 4, 0);
        } else {
            sqlite3_bind_blob(insert_, 4, r.record.data(), static_cast<int>(r.record.size()),
                              SQLITE_STATIC);
        }
        // Unbound parameters are NULL: the bindings are cleared after each use.
        if (r.round > 0) {
            sqlite3_bind_int64(insert_, 5, static_cast<sqlite3_int64>(r.round));
        }
        if (r.roundTenthMs >= 0) {
            sqlite3_bind_int64(insert_, 6, r.roundTenthMs);
        }
        if (sqlite3_step(insert_) != SQLITE_DONE) {
            fail("insert");
        }
    }
}

void HistoryStore::trimDevice(std::uint32_t dataId, std::size_t rows, Batch& batch,
                              Trimmed& trimmed)
{
    std::size_t had = 0;
    std::map<std::string, Delivered> delivered;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto c = committed_.find(dataId);
        had = c != committed_.end() ? c->second : 0;
        for (const auto& [name, o] : outputs_) {
            delivered[name] = deliveredLocked(o, dataId);
        }
    }
    const std::size_t now = had + rows;
    std::size_t excess = now > settings_.keep ? now - settings_.keep : 0;
    const bool byAge = settings_.keepDays > 0;
    if (excess == 0 && !byAge) {
        return;
    }
    // The oldest rows, a few at a time from the oldest one known; by age
    // while their round time is older, never the device's newest row.
    const std::string cutoff =
        byAge ? velko_common::utcText(std::time(nullptr) -
                                          static_cast<std::time_t>(settings_.keepDays) * kDay,
                                      "%Y-%m-%dT%H:%M:%S+00:00")
              : std::string();
    std::int64_t from = oldestHint_[dataId];
    std::size_t dropped = 0;
    bool done = false;
    while (!done) {
        std::vector<HistoryRow> oldest;
        try {
            oldest = rows_->oldest(dataId, from, std::max<std::size_t>(excess, 16));
        } catch (const std::runtime_error& e) {
            fail(std::string("retention: ") + e.what());
        }
        if (oldest.empty()) {
            break;
        }
        for (const HistoryRow& r : oldest) {
            const bool old = byAge && r.time < cutoff && dropped + 1 < now;
            if (excess == 0 && !old) {
                done = true;
                break;
            }
            {
                StatementUse use(remove_);
                sqlite3_bind_int64(remove_, 1, r.id);
                if (sqlite3_step(remove_) != SQLITE_DONE) {
                    fail("retention");
                }
            }
            for (const auto& [name, d] : delivered) {
                const bool held = d.aheadTo >= d.aheadFrom && r.id >= d.aheadFrom && r.id <= d.aheadTo;
                if (r.id > d.row && !held) {
                    ++trimmed[name][dataId];
                }
            }
            ++dropped;
            excess -= excess > 0 ? 1 : 0;
            from = r.id + 1;
        }
    }
    oldestHint_[dataId] = from;
    batch.dropped[dataId] = dropped;
}

void HistoryStore::writePositions(const Batch& batch, const Trimmed& trimmed)
{
    // The newest row id handed out is the newest row in the file, unless
    // ids were given to rows that never got there (dropped from the full
    // queue, moved above a file's ids): then it is kept on its own, so that
    // they are never given again.
    exec(lastRowHeaderSql(batch.lastRow));
    const std::int64_t newestStored =
        batch.rows.empty() ? fileMax_ : std::max(fileMax_, batch.rows.back().id);
    if (batch.lastRow > newestStored) {
        StatementUse use(writeMeta_);
        sqlite3_bind_text(writeMeta_, 1, "last_row", -1, SQLITE_STATIC);
        sqlite3_bind_int64(writeMeta_, 2, batch.lastRow);
        if (sqlite3_step(writeMeta_) != SQLITE_DONE) {
            fail("last row");
        }
    }
    for (const auto& [name, since] : batch.outputs) {
        StatementUse use(writeOutput_);
        sqlite3_bind_text(writeOutput_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(writeOutput_, 2, since);
        if (sqlite3_step(writeOutput_) != SQLITE_DONE) {
            fail("output");
        }
    }
    // The positions that changed, and those of devices with rows trimmed
    // before they were delivered.
    std::map<std::pair<std::string, std::uint32_t>, PositionWrite> writes;
    for (const PositionWrite& p : batch.positions) {
        writes[{p.output, p.dataId}] = p;
    }
    for (const auto& [name, devices] : trimmed) {
        for (const auto& [dataId, n] : devices) {
            auto it = writes.find({name, dataId});
            if (it == writes.end()) {
                std::lock_guard<std::mutex> guard(mutex_);
                const Output& o = outputs_.at(name);
                const auto p = o.devices.find(dataId);
                PositionWrite w{name, dataId, positionLocked(o, dataId),
                                p != o.devices.end() ? p->second.trimmed : 0};
                w.ahead = false;
                it = writes.emplace(std::make_pair(name, dataId), w).first;
            }
            it->second.trimmed += n;
        }
    }
    for (const auto& [key, p] : writes) {
        if (p.ahead) {
            StatementUse use(writeAhead_);
            sqlite3_bind_text(writeAhead_, 1, p.output.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(writeAhead_, 2, static_cast<sqlite3_int64>(p.dataId));
            sqlite3_bind_int64(writeAhead_, 3, p.aheadFrom);
            sqlite3_bind_int64(writeAhead_, 4, p.aheadTo);
            if (sqlite3_step(writeAhead_) != SQLITE_DONE) {
                fail("position");
            }
        }
        StatementUse use(writePosition_);
        sqlite3_bind_text(writePosition_, 1, p.output.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(writePosition_, 2, static_cast<sqlite3_int64>(p.dataId));
        sqlite3_bind_int64(writePosition_, 3, p.row);
        sqlite3_bind_int64(writePosition_, 4, static_cast<sqlite3_int64>(p.trimmed));
        if (sqlite3_step(writePosition_) != SQLITE_DONE) {
            fail("position");
        }
    }
}

void HistoryStore::batchDone(const Batch& batch, const Trimmed& trimmed)
{
    if (!batch.rows.empty() || !batch.positions.empty() || !batch.outputs.empty()) {
        ++commits_;
    }
    for (const auto& [dataId, n] : batch.perDevice) {
        const auto d = batch.dropped.find(dataId);
        committed_[dataId] += n - (d != batch.dropped.end() ? d->second : 0);
        uncommitted_[dataId] -= n;
    }
    committing_.clear();
    for (const auto& [name, since] : batch.outputs) {
        (void)since;
        outputs_[name].sinceWritten = true;
    }
    for (const PositionWrite& w : batch.positions) {
        Position& p = outputs_[w.output].devices[w.dataId];
        p.writtenRow = w.row;
        p.writtenTrimmed = w.trimmed;
        if (w.ahead) {
            p.writtenAheadFrom = w.aheadFrom;
            p.writtenAheadTo = w.aheadTo;
        }
    }
    for (const auto& [name, devices] : trimmed) {
        for (const auto& [dataId, n] : devices) {
            Position& p = positionFor(outputs_[name], dataId);
            p.trimmed += n;
            p.untold += n;
            p.writtenTrimmed = p.trimmed;
            if (p.writtenRow < 0) {
                p.writtenRow = p.row;
            }
        }
    }
    if (spool_) {
        try {
            spool_->release();
            if (spoolFailed_) {
                // The spool takes rows again: batches, as before.
                spool_->rewrite(std::vector<SpooledRow>(waiting_.begin(), waiting_.end()));
                spoolFailed_ = false;
            }
        } catch (const HistoryError&) {
            // Its rows are in the history: the next start skips them.
        }
    }
    if (failing_) {
        failing_ = false;
        notices_.push_back({StoreNotice::Kind::FaultEnded,
                            "history " + path_ + " is written again: " +
                                std::to_string(faultQueued_ - std::min(faultQueued_, faultLost_)) +
                                " rounds saved meanwhile are stored" +
                                (faultLost_ > 0 ? ", " + std::to_string(faultLost_) +
                                                      " were dropped from the full queue"
                                                : ""),
                            faultQueued_ - std::min(faultQueued_, faultLost_), faultLost_});
    }
}

void HistoryStore::batchFailed(const std::string& why)
{
    // The rows wait again, before the ones saved meanwhile.
    waiting_.insert(waiting_.begin(), std::make_move_iterator(committing_.begin()),
                    std::make_move_iterator(committing_.end()));
    committing_.clear();
    enforceQueueLimit();
    if (!failing_) {
        failing_ = true;
        ++faults_;
        faultReason_ = why;
        faultQueued_ = waiting_.size();
        faultLost_ = 0;
        notices_.push_back({StoreNotice::Kind::FaultStarted,
                            why + "; polling and the outputs go on, rounds wait in memory (up to " +
                                std::to_string(settings_.queueLimit) +
                                ") until the history can be written",
                            0, 0});
    } else {
        faultReason_ = why;
    }
}

// ------------------------------------------------------ delivery positions

void HistoryStore::addOutput(const std::string& output)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (outputs_.count(output) != 0) {
        return;
    }
    Output fresh;
    fresh.since = lastRow_;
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
    const Position was = p;
    movePosition(p, rowId, aheadFrom, aheadTo);
    if (spool_ && (p.row != was.row || p.aheadFrom != was.aheadFrom || p.aheadTo != was.aheadTo)) {
        spoolPositions();
    }
    return true;
}

void HistoryStore::movePosition(Position& p, std::int64_t rowId, std::int64_t aheadFrom,
                                std::int64_t aheadTo) const
{
    p.row = std::max(p.row, rowId);
    if (aheadTo < aheadFrom || aheadTo > lastRow_) {
        aheadFrom = 0;  // none
        aheadTo = -1;
    } else if (aheadFrom <= p.row + 1) {
        // The position reaches the stretch: both are one.
        p.row = std::max(p.row, aheadTo);
        aheadFrom = 0;
        aheadTo = -1;
    }
    p.aheadFrom = aheadFrom;
    p.aheadTo = aheadTo;
}

// Every output's positions in the file written now, to the spool: a killed
// process's next start goes on from them, not from the last commit.
void HistoryStore::spoolPositions()
{
    std::vector<SpooledPosition> all;
    for (const auto& [name, o] : outputs_) {
        all.push_back({identity_, name, 0, o.since, 0, -1});
        for (const auto& [dataId, p] : o.devices) {
            all.push_back({identity_, name, dataId, p.row, p.aheadFrom, p.aheadTo});
        }
    }
    try {
        spool_->keepPositions(all);
    } catch (const HistoryError&) {
        // They are in the history with the next commit; a kill before it
        // sends again what was acknowledged since the last one.
    }
}

void HistoryStore::takeSpooledPositions()
{
    std::set<std::string> added;  // outputs the file does not know yet
    for (const SpooledPosition& sp : spool_->positions()) {
        if (sp.identity != identity_) {
            continue;  // of a file written before this one
        }
        auto it = outputs_.find(sp.output);
        if (it == outputs_.end()) {
            it = outputs_.emplace(sp.output, Output{}).first;
            added.insert(sp.output);
        }
        if (sp.dataId == 0) {
            if (added.count(sp.output) != 0) {
                it->second.since = std::min(sp.row, lastRow_);
            }
        } else if (sp.row > 0 && sp.row <= lastRow_) {
            movePosition(positionFor(it->second, sp.dataId), sp.row, sp.aheadFrom, sp.aheadTo);
        }
    }
}

HistoryStore::Delivered HistoryStore::deliveredLocked(const Output& output,
                                                      std::uint32_t dataId) const
{
    Delivered d;
    d.row = positionLocked(output, dataId);
    const auto p = output.devices.find(dataId);
    if (p != output.devices.end()) {
        d.aheadFrom = p->second.aheadFrom;
        d.aheadTo = p->second.aheadTo;
    }
    return d;
}

HistoryStore::Delivered HistoryStore::delivered(const std::string& output,
                                                std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return deliveredLocked(outputOf(output), dataId);
}

std::map<std::uint32_t, std::uint64_t> HistoryStore::takeTrimmed(const std::string& output)
{
    std::lock_guard<std::mutex> guard(mutex_);
    outputOf(output);  // throws for one not added
    std::map<std::uint32_t, std::uint64_t> out;
    for (auto& [dataId, p] : outputs_.at(output).devices) {
        if (p.untold > 0) {
            out[dataId] = std::exchange(p.untold, 0);
        }
    }
    return out;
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

HistoryIdentity HistoryStore::identity() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return identity_;
}

// ---------------------------------------------------------------- reading

std::vector<HistoryRow> HistoryStore::waiting(std::uint32_t dataId, std::int64_t afterId,
                                              std::size_t limit, bool newestOnly,
                                              std::int64_t* oldest) const
{
    std::vector<HistoryRow> out;
    std::lock_guard<std::mutex> guard(mutex_);
    if (oldest != nullptr) {
        *oldest = !committing_.empty() ? committing_.front().id
                  : !waiting_.empty()  ? waiting_.front().id
                                       : 0;
    }
    const auto take = [&](const SpooledRow& r) {
        if (r.dataId == dataId && r.id > afterId) {
            HistoryRow row{r.id, r.dataId, r.time, r.record};
            if (r.round > 0) {
                row.round = r.round;
            }
            if (r.roundTenthMs >= 0) {
                row.roundMs = static_cast<double>(r.roundTenthMs) / 10.0;
            }
            out.push_back(std::move(row));
        }
    };
    std::for_each(committing_.begin(), committing_.end(), take);
    std::for_each(waiting_.begin(), waiting_.end(), take);
    keepRows(out, limit, newestOnly);
    return out;
}

std::optional<std::vector<unsigned char>> HistoryStore::last(std::uint32_t dataId) const
{
    {
        auto w = waiting(dataId, 0, 1, true);
        if (!w.empty()) {
            return w.back().record;
        }
    }
    std::lock_guard<std::mutex> db(dbMutex_);
    if (db_ == nullptr) {
        fail("read");
    }
    std::vector<HistoryRow> rows;
    try {
        rows = rows_->newest(dataId, 1);
    } catch (const std::runtime_error& e) {
        throw HistoryError(e.what());
    }
    if (rows.empty()) {
        // Committed between the two looks.
        auto w = waiting(dataId, 0, 1, true);
        if (!w.empty()) {
            return w.back().record;
        }
        return std::nullopt;
    }
    return rows.back().record;
}

std::size_t HistoryStore::count(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto c = committed_.find(dataId);
    const auto u = uncommitted_.find(dataId);
    const std::size_t inFile = c != committed_.end() ? c->second : 0;
    const std::size_t more = u != uncommitted_.end() ? u->second : 0;
    // A device's commit trims it; one without rows to commit keeps its rows.
    return more == 0 ? inFile : std::min(settings_.keep, inFile + more);
}

std::uint64_t HistoryStore::fileGeneration() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return generation_;
}

StoreHealth HistoryStore::health() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    StoreHealth h;
    h.writable = !failing_;
    h.reason = failing_ ? faultReason_ : "";
    h.waiting = waiting_.size() + committing_.size();
    h.lost = lost_;
    h.faults = faults_;
    h.commits = commits_;
    return h;
}

std::string HistoryStore::journalMode() const
{
    std::lock_guard<std::mutex> db(dbMutex_);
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

// ---------------------------------------------------------------- notices

void HistoryStore::notice(StoreNotice n)
{
    std::lock_guard<std::mutex> guard(mutex_);
    notices_.push_back(std::move(n));
}

void HistoryStore::setListener(std::function<void(const StoreNotice&)> listener)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        listener_ = std::move(listener);
    }
    flushNotices();
}

void HistoryStore::flushNotices()
{
    std::vector<StoreNotice> out;
    std::function<void(const StoreNotice&)> listener;
    std::vector<std::function<void()>> letGo;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (toldGeneration_ != generation_) {
            toldGeneration_ = generation_;
            for (const auto& [id, f] : followers_) {
                letGo.push_back(f);
            }
        }
        if (listener_) {
            out.swap(notices_);
            listener = listener_;
        }
    }
    for (const auto& f : letGo) {
        f();
    }
    for (const StoreNotice& n : out) {
        listener(n);
    }
}

int HistoryStore::follow(std::function<void()> letGo) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    followers_[++nextFollower_] = std::move(letGo);
    return nextFollower_;
}

void HistoryStore::unfollow(int follower) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    followers_.erase(follower);
}

std::vector<std::string> HistoryStore::takeNotices()
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const StoreNotice& n : notices_) {
        out.push_back(n.text);
    }
    notices_.clear();
    return out;
}

// ---------------------------------------------------------------- helpers

void HistoryStore::fail(const std::string& what) const
{
    const int rc = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_OK;
    const std::string text = "history " + path_ + ": " + what + ": " +
                             (db_ != nullptr ? sqlite3_errmsg(db_) : "closed");
    if (isCorruption(rc)) {
        throw CorruptError(text);
    }
    throw HistoryError(text);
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

}  // namespace velko_store
