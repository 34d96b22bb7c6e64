/*
 * Reads one device's history rows by walking the id ranges one after another. Each public read
 * first asks bounds() for the lowest and highest id in the table, so that only ranges between them
 * are queried, then runs one prepared statement per range until the limit or the last range is
 * reached. The statements live as long as the object and are reset after each use, ready for the
 * next binding. SQLite failures surface as std::runtime_error.
 */
#include "tools/store/device_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "tools/store/history_schema.h"

namespace velko_store {

namespace {

// SQLite uses an index on an expression only where the query writes the same expression, so this
// text has to agree with the index definition.
const std::string kRange = "(id >> " + std::to_string(kBucketShift) + ")";

sqlite3_int64 limitOf(std::size_t limit)
{
    // SQLite takes a negative LIMIT as no limit, and a plain cast of SIZE_MAX would give -1;
    // larger values are therefore cut to INT64_MAX.
    return static_cast<sqlite3_int64>(std::min<std::uint64_t>(limit, INT64_MAX));
}

}  // namespace

DeviceRows::DeviceRows(sqlite3* db, const std::string& what) : db_(db), what_(what)
{
    const std::string after = "SELECT id, round_time, record, round, round_tenth_ms FROM history WHERE " + kRange +
                              " = ?1 AND data_id = ?2 AND id > ?3 ORDER BY id LIMIT ?4";
    const std::string before = "SELECT id, round_time, record, round, round_tenth_ms FROM history WHERE " + kRange +
                               " = ?1 AND data_id = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?4";
    const std::string oldest = "SELECT id, round_time FROM history WHERE " + kRange +
                               " = ?1 AND data_id = ?2 AND id > ?3 ORDER BY id LIMIT ?4";
    const std::string count = "SELECT count(*) FROM history WHERE " + kRange +
                              " = ?1 AND data_id = ?2 AND id > ?3 AND id <= ?4";
    struct Statement {
        const std::string& sql;
        sqlite3_stmt** stmt;
    };
    const std::string low = "SELECT min(id) FROM history";
    const std::string high = "SELECT max(id) FROM history";
    for (const Statement& s :
         {Statement{after, &after_}, Statement{before, &before_}, Statement{oldest, &oldest_},
          Statement{count, &count_}, Statement{low, &low_}, Statement{high, &high_}}) {
        if (sqlite3_prepare_v3(db_, s.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, s.stmt,
                               nullptr) != SQLITE_OK) {
            // The message is copied before finalize(), since later SQLite calls may replace it.
            // The cleanup is needed here because the destructor does not run when a constructor
            // throws.
            const std::string why = sqlite3_errmsg(db_);
            finalize();
            throw std::runtime_error(what_ + ": " + why);
        }
    }
}

DeviceRows::~DeviceRows()
{
    finalize();
}

void DeviceRows::finalize()
{
    for (sqlite3_stmt** s : {&after_, &before_, &oldest_, &count_, &low_, &high_}) {
        // Finalizing a null statement does nothing, so this also works when only some of them were
        // prepared.
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

void DeviceRows::fail() const
{
    throw std::runtime_error(what_ + ": " + sqlite3_errmsg(db_));
}

DeviceRows::Bounds DeviceRows::bounds()
{
    Bounds b;
    // Two separate statements, because SQLite answers a lone min or max of the id with one seek,
    // but scans when both are in one query.
    for (sqlite3_stmt* s : {low_, high_}) {
        const int rc = sqlite3_step(s);
        // On an empty table min() and max() still return one row, holding NULL. That means empty,
        // while any result other than a row is an error.
        const bool found = rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL;
        const std::int64_t v = found ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_reset(s);
        if (rc != SQLITE_ROW) {
            fail();
        }
        if (!found) {
            return b;
        }
        (s == low_ ? b.low : b.high) = v;
    }
    b.empty = false;
    return b;
}

void DeviceRows::collect(sqlite3_stmt* stmt, std::uint32_t dataId, bool records,
                         std::vector<HistoryRow>& out)
{
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        HistoryRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.dataId = dataId;
        const auto* text = sqlite3_column_text(stmt, 1);
        row.time = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (records) {
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
            // The size is asked for after the blob, the order SQLite advises, so that no
            // conversion happens between the two calls.
            const int size = sqlite3_column_bytes(stmt, 2);
            if (blob != nullptr && size > 0) {
                row.record.assign(blob, blob + size);
            }
            // A NULL round or duration leaves the field at its default instead of turning into 0.
            if (sqlite3_column_type(stmt, 3) == SQLITE_INTEGER) {
                row.round = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3));
            }
            if (sqlite3_column_type(stmt, 4) == SQLITE_INTEGER) {
                // Stored in tenths of a millisecond: 125 becomes 12.5 ms.
                row.roundMs = static_cast<double>(sqlite3_column_int64(stmt, 4)) / 10.0;
            }
        }
        out.push_back(std::move(row));
    }
    // Reset comes before the throw, so that a failed read leaves the statement ready for reuse and
    // holds no read lock.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        fail();
    }
}

std::vector<HistoryRow> DeviceRows::forward(sqlite3_stmt* stmt, std::uint32_t dataId,
                                            std::int64_t from, std::size_t limit, bool records)
{
    std::vector<HistoryRow> out;
    const Bounds b = bounds();
    if (b.empty || limit == 0) {
        return out;
    }
    // Skips the ranges below the first row: with from 0 and a lowest id of 5000, the walk starts
    // at the range of id 4999.
    std::int64_t after = std::max(from, b.low - 1);
    // The range of `after` itself is included, as higher ids may share it. Ids below 0 are raised
    // to 0 before the shift.
    for (std::int64_t range = std::max<std::int64_t>(after, 0) >> kBucketShift;
         range <= (b.high >> kBucketShift) && out.size() < limit; ++range) {
        sqlite3_bind_int64(stmt, 1, range);
        sqlite3_bind_int64(stmt, 2, dataId);
        sqlite3_bind_int64(stmt, 3, after);
        // Each range may fill only what is left: with a limit of 100 and 30 rows found, the next
        // one gets 70.
        sqlite3_bind_int64(stmt, 4, limitOf(limit - out.size()));
        collect(stmt, dataId, records, out);
    }
    return out;
}

std::vector<HistoryRow> DeviceRows::after(std::uint32_t dataId, std::int64_t afterId,
                                          std::size_t limit)
{
    return forward(after_, dataId, afterId, limit, true);
}

std::vector<HistoryRow> DeviceRows::oldest(std::uint32_t dataId, std::int64_t from,
                                           std::size_t limit)
{
    // The statement asks for ids strictly above its bound, so from - 1 makes `from` itself count.
    return forward(oldest_, dataId, from - 1, limit, false);
}

std::size_t DeviceRows::count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId)
{
    const Bounds b = bounds();
    if (b.empty || upToId <= afterId) {
        return 0;
    }
    std::size_t n = 0;
    // The clamped ends only shorten the walk over ranges; the statement still compares with the
    // caller's own ids.
    const std::int64_t from = std::max(afterId, b.low - 1);
    const std::int64_t to = std::min(upToId, b.high);
    for (std::int64_t range = std::max<std::int64_t>(from, 0) >> kBucketShift;
         range <= (to >> kBucketShift); ++range) {
        sqlite3_bind_int64(count_, 1, range);
        sqlite3_bind_int64(count_, 2, dataId);
        sqlite3_bind_int64(count_, 3, afterId);
        sqlite3_bind_int64(count_, 4, upToId);
        const int rc = sqlite3_step(count_);
        if (rc == SQLITE_ROW) {
            n += static_cast<std::size_t>(sqlite3_column_int64(count_, 0));
        }
        sqlite3_reset(count_);
        // count(*) gives a row even when nothing matches, so no row means a failure.
        if (rc != SQLITE_ROW) {
            fail();
        }
    }
    return n;
}

std::vector<HistoryRow> DeviceRows::newest(std::uint32_t dataId, std::size_t limit)
{
    std::vector<HistoryRow> out;
    const Bounds b = bounds();
    if (b.empty || limit == 0) {
        return out;
    }
    // Walks from the highest range down, each read in descending id order, so the list as a whole
    // descends and one reverse puts it right: 9, 8 from one range and 5, 3 from the next become 3,
    // 5, 8, 9.
    for (std::int64_t range = b.high >> kBucketShift;
         range >= (b.low >> kBucketShift) && out.size() < limit; --range) {
        sqlite3_bind_int64(before_, 1, range);
        sqlite3_bind_int64(before_, 2, dataId);
        sqlite3_bind_int64(before_, 3, INT64_MAX);
        sqlite3_bind_int64(before_, 4, limitOf(limit - out.size()));
        collect(before_, dataId, true, out);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace velko_store
