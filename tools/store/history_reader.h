// Rows read back from the device history: the one reader of rows, which the
// outputs use for the replay and the trends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/store/history_row.h"

struct sqlite3;

namespace velko_store {

class DeviceRows;
class HistoryStore;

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

// Reads a history file on a read-only connection of its own, so that a
// reader never waits on the writer's lock. Given the store that writes it,
// it follows the store: it reads the file the store writes (opened anew
// when the store opens a new one, so a deleted file is let go), and the rows
// saved and not yet committed too. Safe from any thread; a read that fails
// throws std::runtime_error.
class HistoryReader : public HistoryRows {
public:
    // The file must exist.
    explicit HistoryReader(const std::string& path);
    explicit HistoryReader(const HistoryStore& store);
    ~HistoryReader() override;
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                  std::size_t limit) override;
    std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) override;
    std::size_t count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId) override;

private:
    // Opens the connection if there is none, or anew when the store's file
    // changed.
    void follow();
    void open();
    void closeConnection();

    const std::string path_;
    const HistoryStore* store_ = nullptr;
    std::mutex mutex_;
    ::sqlite3* db_ = nullptr;
    std::unique_ptr<DeviceRows> rows_;
    std::uint64_t generation_ = 0;  // the store's file this connection reads
    int follower_ = 0;
};

}  // namespace velko_store
