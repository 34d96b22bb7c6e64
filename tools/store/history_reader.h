// Rows read back from the device history: the one row type, and the one
// reader of rows, which the outputs use for the replay and the trends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velko_store {

struct HistoryRow {
    std::int64_t id = 0;  // ascending in the order the rows were saved
    std::uint32_t dataId = 0;
    std::string time;  // the round time as saved
    std::vector<unsigned char> record;
    // Saved with the record where the host knew them (rows of older files
    // have neither).
    std::optional<std::uint64_t> round = std::nullopt;  // the device's rounds since its host started
    std::optional<double> roundMs = std::nullopt;       // to a tenth of a millisecond
};

// What the outputs read the history through.
class HistoryRows {
public:
    virtual ~HistoryRows() = default;
    // Up to `limit` rows of the device with an id above `afterId`, oldest
    // first (afterId 0: from the oldest row kept).
    virtual std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                          std::size_t limit) = 0;
    // The device's newest `limit` rows, oldest first.
    virtual std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) = 0;
    // How many rows of the device have an id above afterId and at most upToId.
    virtual std::size_t count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId) = 0;
};

// Reads the history file the store writes, on a read-only connection of
// its own, so that a reader never waits on the writer's lock. The file must
// exist. Safe from any thread.
class HistoryReader : public HistoryRows {
public:
    explicit HistoryReader(const std::string& path);
    ~HistoryReader() override;
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                  std::size_t limit) override;
    std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) override;
    std::size_t count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId) override;

private:
    std::vector<HistoryRow> rows(::sqlite3_stmt* stmt, std::uint32_t dataId, bool reverse);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    std::mutex mutex_;
    ::sqlite3* db_ = nullptr;
    ::sqlite3_stmt* after_ = nullptr;
    ::sqlite3_stmt* newest_ = nullptr;
    ::sqlite3_stmt* count_ = nullptr;
};

}  // namespace velko_store
