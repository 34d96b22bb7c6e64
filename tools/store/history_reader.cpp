#include "tools/store/history_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "tools/store/device_rows.h"
#include "tools/store/history_store.h"

namespace velko_store {

namespace {

constexpr int kBusyTimeoutMs = 2000;  // the writer holds its lock only briefly

// Rows of two lists in id order, each id once, at most `limit`: the first
// ones (or the last ones with `newestOnly`).
std::vector<HistoryRow> merged(std::vector<HistoryRow> a, std::vector<HistoryRow> b,
                               std::size_t limit, bool newestOnly)
{
    std::vector<HistoryRow> out;
    out.reserve(a.size() + b.size());
    std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
               std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
               std::back_inserter(out),
               [](const HistoryRow& x, const HistoryRow& y) { return x.id < y.id; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const HistoryRow& x, const HistoryRow& y) { return x.id == y.id; }),
              out.end());
    keepRows(out, limit, newestOnly);
    return out;
}

}  // namespace

HistoryReader::HistoryReader(const std::string& path) : path_(path)
{
    open();
}

HistoryReader::HistoryReader(const HistoryStore& store) : path_(store.path()), store_(&store)
{
    generation_ = store.fileGeneration();
    open();
    // The store's new file: the old one's connection goes at once.
    follower_ = store.follow([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        closeConnection();
    });
}

HistoryReader::~HistoryReader()
{
    if (store_ != nullptr) {
        store_->unfollow(follower_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closeConnection();
}

void HistoryReader::closeConnection()
{
    rows_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
}

void HistoryReader::open()
{
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        closeConnection();
        throw std::runtime_error("history " + path_ + ": " + why);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        rows_ = std::make_unique<DeviceRows>(db_, "history " + path_);
    } catch (...) {
        closeConnection();
        throw;
    }
}

void HistoryReader::follow()
{
    if (store_ != nullptr) {
        const std::uint64_t now = store_->fileGeneration();
        if (now != generation_) {
            closeConnection();
            generation_ = now;
        }
    }
    if (db_ == nullptr) {
        open();
    }
}

std::vector<HistoryRow> HistoryReader::after(std::uint32_t dataId, std::int64_t afterId,
                                             std::size_t limit)
{
    // Rows waiting for their commit first: one committed meanwhile is then
    // in the file.
    std::vector<HistoryRow> waiting;
    if (store_ != nullptr) {
        waiting = store_->waiting(dataId, afterId, limit);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    follow();
    return merged(rows_->after(dataId, afterId, limit), std::move(waiting), limit, false);
}

std::vector<HistoryRow> HistoryReader::newest(std::uint32_t dataId, std::size_t limit)
{
    std::vector<HistoryRow> waiting;
    if (store_ != nullptr) {
        waiting = store_->waiting(dataId, 0, limit, true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    follow();
    return merged(rows_->newest(dataId, limit), std::move(waiting), limit, true);
}

std::size_t HistoryReader::count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId)
{
    // Every row in the file is older than every row waiting: the file
    // counts below the oldest waiting one, the waiting rows above it.
    std::vector<HistoryRow> waiting;
    std::int64_t oldest = 0;
    if (store_ != nullptr) {
        waiting = store_->waiting(dataId, afterId, SIZE_MAX, false, &oldest);
    }
    std::int64_t fileUpTo = upToId;
    std::size_t n = 0;
    if (store_ != nullptr) {
        if (oldest > 0) {
            fileUpTo = std::min(upToId, oldest - 1);
        }
        for (const HistoryRow& r : waiting) {
            n += r.id > afterId && r.id <= upToId && r.id > fileUpTo ? 1 : 0;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    follow();
    return n + rows_->count(dataId, afterId, fileUpTo);
}

}  // namespace velko_store
