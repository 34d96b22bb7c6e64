// What the network outputs read back from the device history: rows of one
// device in row order, and a row's record decoded into the snapshot's keys.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velko_out {

struct HistoryRow {
    std::int64_t id = 0;
    std::string time;  // the round time as saved
    std::vector<unsigned char> record;
};

class HistoryRows {
public:
    virtual ~HistoryRows() = default;
    // Up to `limit` rows of the device with an id above `afterId`, oldest first.
    virtual std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                          std::size_t limit) = 0;
    // The device's newest `limit` rows, oldest first.
    virtual std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) = 0;
};

// Reads the history file velko-host writes, on a read-only connection of
// its own, so the outputs never wait on the writer's lock. Safe from any
// thread.
class HistoryFileRows : public HistoryRows {
public:
    explicit HistoryFileRows(const std::string& path);
    ~HistoryFileRows() override;
    HistoryFileRows(const HistoryFileRows&) = delete;
    HistoryFileRows& operator=(const HistoryFileRows&) = delete;

    std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                  std::size_t limit) override;
    std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) override;

private:
    std::vector<HistoryRow> rows(::sqlite3_stmt* stmt, bool reverse);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    std::mutex mutex_;
    ::sqlite3* db_ = nullptr;
    ::sqlite3_stmt* after_ = nullptr;
    ::sqlite3_stmt* newest_ = nullptr;
};

// The snapshot keys of a saved record, as the driver builds them; throws
// std::invalid_argument when the bytes are not a whole record.
Json::Value decodeRecord(const std::vector<unsigned char>& record);

// JSON text with UTF-8 as it stands (no \u escapes), on one line.
std::string compactUtf8(const Json::Value& value);

}  // namespace velko_out
