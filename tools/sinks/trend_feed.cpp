/*
 * Brings history rows into the trend cache on a worker thread. stored() only marks a device as
 * pending and wakes run(), which takes the whole pending set and has readDevice() fetch one batch
 * for each device, continuing from the row id the cache last noted. Devices with more rows go back
 * into the set. Where both locks are needed, historyMutex_ is taken before mutex_, and that order
 * must hold to avoid a deadlock.
 */
#include "tools/sinks/trend_feed.h"

namespace velko_sinks {

TrendFeed::TrendFeed(TrendCache& cache, std::function<std::int64_t()> clock,
                     std::chrono::milliseconds pause)
    : cache_(cache), clock_(std::move(clock)), pause_(pause)
{
}

TrendFeed::~TrendFeed()
{
    stop();
}

void TrendFeed::start()
{
    if (thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void TrendFeed::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    idle_.notify_all();
}

void TrendFeed::setHistory(velko_store::HistoryRows* history)
{
    std::lock_guard<std::mutex> reading(historyMutex_);
    if (history == history_) {
        return;
    }
    history_ = history;
    std::lock_guard<std::mutex> lock(mutex_);
    // With its trends forgotten, a device has last row 0 in the cache, so the next read begins at
    // the oldest row of the new history.
    for (std::uint32_t id : known_) {
        cache_.forget(id);
        if (history_ != nullptr) {
            pending_.insert(id);
        }
    }
    // Otherwise the first file identity reported under the new history would count as a change and
    // renew the trends once more.
    files_.clear();
    wake_.notify_all();
}

void TrendFeed::stored(std::uint32_t dataId, std::uint64_t file)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known_.insert(dataId);
        if (file != 0) {
            const auto [it, added] = files_.emplace(dataId, file);
            if (!added && it->second != file) {
                it->second = file;
                renew_.insert(dataId);
            }
        }
        // A device already pending needs no second wake: the worker tests the set before it
        // sleeps.
        if (!pending_.insert(dataId).second) {
            return;
        }
    }
    wake_.notify_all();
}

void TrendFeed::forget(std::uint32_t dataId)
{
    // Waits for a batch being read, which could otherwise put rows back into the cache after they
    // were dropped.
    std::lock_guard<std::mutex> reading(historyMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known_.erase(dataId);
        pending_.erase(dataId);
        files_.erase(dataId);
        renew_.erase(dataId);
    }
    cache_.forget(dataId);
}

bool TrendFeed::settle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.notify_all();
    // busy_ counts too, because run() empties pending_ before it reads the devices.
    return idle_.wait_for(lock, timeout, [this] { return (pending_.empty() && !busy_) || stop_; });
}

bool TrendFeed::readDevice(std::uint32_t dataId)
{
    std::lock_guard<std::mutex> reading(historyMutex_);
    bool renew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (known_.count(dataId) == 0) {
            return true;  // forgotten meanwhile
        }
        renew = renew_.erase(dataId) != 0;
    }
    if (renew) {
        cache_.forget(dataId);
    }
    if (history_ == nullptr) {
        return true;
    }
    std::vector<velko_store::HistoryRow> rows;
    try {
        rows = history_->after(dataId, cache_.lastRow(dataId), kBatchRows);
    } catch (const std::exception&) {
        return true;  // the history cannot be read now: the next round tries again
    }
    const std::int64_t oldest = clock_() - kMaxTrendSeconds;
    for (const auto& row : rows) {
        if (isoSeconds(row.time) >= oldest) {
            cache_.add(row);
        } else {
            cache_.skip(row);
        }
    }
    // A full batch may have more behind it; exactly 2000 rows cost one further, empty read.
    return rows.size() < kBatchRows;
}

void TrendFeed::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        if (stop_) {
            return;
        }
        const std::set<std::uint32_t> devices = std::move(pending_);
        pending_.clear();
        busy_ = true;
        lock.unlock();
        std::set<std::uint32_t> more;
        for (std::uint32_t id : devices) {
            if (!readDevice(id)) {
                more.insert(id);
            }
        }
        lock.lock();
        busy_ = false;
        // A device forgotten during the pass may return here; readDevice() then drops it, as it is
        // no longer in known_.
        pending_.insert(more.begin(), more.end());
        if (pending_.empty()) {
            idle_.notify_all();
        }
        if (more.empty()) {
            // Rounds stored meanwhile wait for the next pass, read together.
            wake_.wait_for(lock, pause_, [this] { return stop_; });
        }
    }
}

}  // namespace velko_sinks
