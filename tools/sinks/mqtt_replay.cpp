#include "tools/sinks/mqtt_replay.h"

namespace velko_sinks {

ReplayTracker::Device& ReplayTracker::device(std::uint32_t dataId, std::int64_t row)
{
    auto it = devices_.find(dataId);
    if (it == devices_.end()) {
        // The first round this process saw: what came before went out (or
        // not) in an earlier run and is not ours to resend.
        Device d;
        d.lastSent = row > 0 ? row - 1 : 0;
        d.replay = !connected_;
        it = devices_.emplace(dataId, d).first;
    }
    return it->second;
}

bool ReplayTracker::offer(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId, row);
    return row <= 0 || !d.replay;
}

void ReplayTracker::overflow(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId, row);
    if (row > 0) {
        d.replay = true;
    }
}

bool ReplayTracker::take(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId, row);
    if (row <= 0) {
        return true;
    }
    return !d.replay && row > d.lastSent;
}

void ReplayTracker::sent(std::uint32_t dataId, std::int64_t row)
{
    if (row <= 0) {
        return;
    }
    Device& d = device(dataId, row);
    if (row > d.lastSent) {
        d.lastSent = row;
    }
    d.inFlight.insert(row);
}

void ReplayTracker::acknowledged(std::uint32_t dataId, std::int64_t row)
{
    auto it = devices_.find(dataId);
    if (it != devices_.end()) {
        it->second.inFlight.erase(row);
    }
}

void ReplayTracker::connected()
{
    connected_ = true;
}

void ReplayTracker::disconnected()
{
    connected_ = false;
    for (auto& [id, d] : devices_) {
        if (!d.inFlight.empty()) {
            d.lastSent = *d.inFlight.begin() - 1;
            d.inFlight.clear();
        }
        d.replay = true;
    }
}

std::vector<std::uint32_t> ReplayTracker::replaying() const
{
    std::vector<std::uint32_t> ids;
    for (const auto& [id, d] : devices_) {
        if (d.replay) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::int64_t ReplayTracker::lastSent(std::uint32_t dataId) const
{
    auto it = devices_.find(dataId);
    return it == devices_.end() ? 0 : it->second.lastSent;
}

void ReplayTracker::caughtUp(std::uint32_t dataId)
{
    auto it = devices_.find(dataId);
    if (it != devices_.end()) {
        it->second.replay = false;
    }
}

std::size_t ReplayTracker::inFlight() const
{
    std::size_t n = 0;
    for (const auto& [id, d] : devices_) {
        n += d.inFlight.size();
    }
    return n;
}

}  // namespace velko_sinks
