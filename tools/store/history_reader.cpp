#include "tools/store/history_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace velko_store {

namespace {

constexpr int kBusyTimeoutMs = 2000;  // the writer holds its lock only briefly

sqlite3_int64 limitOf(std::size_t limit)
{
    return static_cast<sqlite3_int64>(std::min<std::uint64_t>(limit, INT64_MAX));
}

}  // namespace

HistoryReader::HistoryReader(const std::string& path) : path_(path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("history " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    const char* afterSql =
        "SELECT id, round_time, record, round, round_tenth_ms FROM history "
        "WHERE data_id = ?1 AND id > ?2 "
        "ORDER BY id LIMIT ?3";
    const char* newestSql =
        "SELECT id, round_time, record, round, round_tenth_ms FROM history WHERE data_id = ?1 "
        "ORDER BY id DESC LIMIT ?3";
    const char* countSql =
        "SELECT count(*) FROM history WHERE data_id = ?1 AND id > ?2 AND id <= ?3";
    if (sqlite3_prepare_v2(db_, afterSql, -1, &after_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, newestSql, -1, &newest_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, countSql, -1, &count_, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_finalize(after_);
        sqlite3_finalize(newest_);
        sqlite3_finalize(count_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("history " + path + ": " + why);
    }
}

HistoryReader::~HistoryReader()
{
    sqlite3_finalize(after_);
    sqlite3_finalize(newest_);
    sqlite3_finalize(count_);
    sqlite3_close(db_);
}

void HistoryReader::fail(const std::string& what) const
{
    throw std::runtime_error("history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

std::vector<HistoryRow> HistoryReader::rows(sqlite3_stmt* stmt, std::uint32_t dataId, bool reverse)
{
    std::vector<HistoryRow> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        HistoryRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.dataId = dataId;
        const auto* text = sqlite3_column_text(stmt, 1);
        row.time = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
        const int size = sqlite3_column_bytes(stmt, 2);
        if (blob != nullptr && size > 0) {
            row.record.assign(blob, blob + size);
        }
        if (sqlite3_column_type(stmt, 3) == SQLITE_INTEGER) {
            row.round = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3));
        }
        if (sqlite3_column_type(stmt, 4) == SQLITE_INTEGER) {
            row.roundMs = static_cast<double>(sqlite3_column_int64(stmt, 4)) / 10.0;
        }
        out.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) {
        fail("read");
    }
    if (reverse) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

std::vector<HistoryRow> HistoryReader::after(std::uint32_t dataId, std::int64_t afterId,
                                             std::size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_bind_int64(after_, 1, dataId);
    sqlite3_bind_int64(after_, 2, afterId);
    sqlite3_bind_int64(after_, 3, limitOf(limit));
    return rows(after_, dataId, false);
}

std::vector<HistoryRow> HistoryReader::newest(std::uint32_t dataId, std::size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_bind_int64(newest_, 1, dataId);
    sqlite3_bind_int64(newest_, 3, limitOf(limit));
    return rows(newest_, dataId, true);
}

std::size_t HistoryReader::count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_bind_int64(count_, 1, dataId);
    sqlite3_bind_int64(count_, 2, afterId);
    sqlite3_bind_int64(count_, 3, upToId);
    const int rc = sqlite3_step(count_);
    const auto n = rc == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(count_, 0)) : 0;
    const std::string why = rc == SQLITE_ROW ? "" : sqlite3_errmsg(db_);
    sqlite3_reset(count_);
    sqlite3_clear_bindings(count_);
    if (rc != SQLITE_ROW) {
        throw std::runtime_error("history " + path_ + ": count: " + why);
    }
    return n;
}

}  // namespace velko_store
