// Keeps a TrendCache level with the history, on a thread of its own: a
// device's rows are read once, in batches, from where the cache left it
// (the whole last week at start, then what each round stored), so neither
// a line thread nor a page request decodes a record for a trend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tools/sinks/trend_cache.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

class TrendFeed {
public:
    // `clock` gives the present time (seconds since 1970); rows older than
    // the longest trend are passed over. `pause` parts two passes, so that
    // rounds stored meanwhile are read together.
    explicit TrendFeed(
        TrendCache& cache,
        std::function<std::int64_t()> clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
        std::chrono::milliseconds pause = std::chrono::milliseconds(1000));
    ~TrendFeed();
    TrendFeed(const TrendFeed&) = delete;
    TrendFeed& operator=(const TrendFeed&) = delete;

    void start();
    // Ends the thread after the batch it is reading.
    void stop();

    // Where the rows are read; null: nowhere. Another history starts every
    // device's trends anew from it. Waits for a batch being read.
    void setHistory(velko_store::HistoryRows* history);
    // The device stored a round (or is polled from now on): its rows are read
    // soon, within a pass's pause. `file` is the identity of the history
    // file the row went to (0: not known); a new one starts its trends anew.
    void stored(std::uint32_t dataId, std::uint64_t file = 0);
    // The device is no longer polled: its trends are dropped.
    void forget(std::uint32_t dataId);
    // Waits until every device announced so far is read up to its newest
    // row (tests); false when `timeout` passed first.
    bool settle(std::chrono::milliseconds timeout);

    static constexpr std::size_t kBatchRows = 2000;  // per read: ~300 KB of rows

private:
    void run();
    // Reads what the device stored since the cache's last row; false when
    // there is more to read.
    bool readDevice(std::uint32_t dataId);

    TrendCache& cache_;
    std::function<std::int64_t()> clock_;
    std::chrono::milliseconds pause_;
    std::mutex historyMutex_;  // held while a batch is read and added, so the history stays
    velko_store::HistoryRows* history_ = nullptr;
    std::mutex mutex_;  // the sets below, never held for a read: line threads take it
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::set<std::uint32_t> pending_;
    std::map<std::uint32_t, std::uint64_t> files_;  // each device's history file
    std::set<std::uint32_t> known_;
    std::set<std::uint32_t> renew_;  // their history file changed: start their trends anew
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace velko_sinks
