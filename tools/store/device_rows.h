// One device's rows read from a history connection through the index by id
// range and device (history_schema.h): the rows of a range of 2^kBucketShift
// ids are grouped by device there, so a device's rows are found a range at
// a time, each range one seek. Not thread-safe: its owner serialises use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/store/history_row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velko_store {

class DeviceRows {
public:
    // Prepares its statements on db; throws std::runtime_error with `what`
    // and SQLite's reason when it cannot.
    DeviceRows(sqlite3* db, const std::string& what);
    ~DeviceRows();
    DeviceRows(const DeviceRows&) = delete;
    DeviceRows& operator=(const DeviceRows&) = delete;

    // Up to `limit` rows of the device with an id above afterId, oldest first.
    std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId, std::size_t limit);
    // The device's newest `limit` rows, oldest first.
    std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit);
    // How many rows of the device have an id above afterId and at most upToId.
    std::size_t count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId);
    // The id and round time of the device's oldest `limit` rows from id
    // `from` on, oldest first (the record is left out).
    std::vector<HistoryRow> oldest(std::uint32_t dataId, std::int64_t from, std::size_t limit);

private:
    struct Bounds {
        std::int64_t low = 0;
        std::int64_t high = 0;
        bool empty = true;
    };
    Bounds bounds();
    // Steps stmt (its parameters bound) and appends its rows; `records`:
    // the statement has the record column.
    void collect(sqlite3_stmt* stmt, std::uint32_t dataId, bool records,
                 std::vector<HistoryRow>& out);
    std::vector<HistoryRow> forward(sqlite3_stmt* stmt, std::uint32_t dataId, std::int64_t from,
                                    std::size_t limit, bool records);
    [[noreturn]] void fail() const;
    void finalize();

    sqlite3* db_;
    std::string what_;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* before_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* low_ = nullptr;
    sqlite3_stmt* high_ = nullptr;
};

}  // namespace velko_store
