/*
 * Keeps the books, per device, on which history rows the receiver has and which path sends the
 * rest. Row ids are split at liveFrom: rows from there on pass through offer, take and
 * acknowledged, those below through nextRead, replayRow and acknowledged, with readEnd closing a
 * read. Both paths meet in settle, which raises the watermark upTo as acknowledgements close the
 * gaps; acknowledged live rows above a gap wait in ahead once their stretch closes. Nothing is
 * replayed for a device until restore has loaded its position. RateLimit is a separate token
 * bucket that counts rounds.
 */
#include "tools/sinks/mqtt_replay.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velko_sinks {

ReplayTracker::Device& ReplayTracker::device(std::uint32_t dataId)
{
    auto it = devices_.find(dataId);
    if (it == devices_.end()) {
        it = devices_.emplace(dataId, Device{}).first;
        if (connected_) {
            openStretch(it->second);
        }
    }
    return it->second;
}

void ReplayTracker::openStretch(Device& d) const
{
    d.open = true;
    // Every row offered so far came before this connection: delivered, or
    // owed from the history. Without one, the next offered round decides.
    d.liveFrom = d.lastOffered > 0 ? std::max(d.lastOffered, d.cursor) + 1 : 0;
    // One below liveFrom means nothing is acknowledged yet. With lastOffered 40 and cursor 25,
    // live starts at 41, liveTo is 40 and the replay owes 26 to 40.
    d.liveTo = d.liveFrom - 1;
    d.liveSent = 0;
    d.liveInFlight.clear();
    d.idle = false;
    ++d.stretch;
}

void ReplayTracker::closeStretch(Device& d)
{
    // Only the acknowledged part is kept: with 41 to 43 sent and liveTo at 42, ahead gets 41 to 42
    // and row 43 is owed from the history.
    if (d.open && d.liveFrom > 0 && d.liveTo >= d.liveFrom) {
        std::int64_t& to = d.ahead[d.liveFrom];
        to = std::max(to, d.liveTo);
    }
    d.open = false;
    d.liveFrom = 0;
    d.liveSent = 0;
    d.liveInFlight.clear();
    ++d.stretch;
    settle(d);
}

void ReplayTracker::settle(Device& d)
{
    // The watermark stops just below the oldest unacknowledged replay row: cursor 10 with 8 and 9
    // in flight gives 7.
    std::int64_t low = d.cursor;
    if (!d.replayInFlight.empty()) {
        low = std::min(low, *d.replayInFlight.begin() - 1);
    }
    d.upTo = std::max(d.upTo, low);
    // One stretch absorbed may bring the next within reach, so this repeats until nothing moves.
    // From upTo 10, a stretch 11 to 20 lifts it to 20, and a live stretch from 21 can then join.
    bool moved = true;
    while (moved) {
        moved = false;
        while (!d.ahead.empty() && d.ahead.begin()->first <= d.upTo + 1) {
            d.upTo = std::max(d.upTo, d.ahead.begin()->second);
            d.ahead.erase(d.ahead.begin());
        }
        if (d.open && d.liveFrom > 0 && d.upTo >= d.liveFrom - 1 && d.liveTo > d.upTo) {
            d.upTo = d.liveTo;
            moved = true;
        }
    }
    d.cursor = std::max(d.cursor, d.upTo);
}

Delivered ReplayTracker::position(const Device& d)
{
    Delivered p;
    p.upTo = d.upTo;
    if (d.open && d.liveFrom > d.upTo + 1 && d.liveTo >= d.liveFrom) {
        p.aheadFrom = d.liveFrom;
        p.aheadTo = d.liveTo;
    } else if (!d.ahead.empty()) {
        // One stretch is kept in the history: the newest.
        p.aheadFrom = d.ahead.rbegin()->first;
        p.aheadTo = d.ahead.rbegin()->second;
    }
    return p;
}

bool ReplayTracker::owes(const Device& d) const
{
    if (!connected_ || !d.loaded || d.idle) {
        return false;
    }
    // While liveFrom is 0 the replay has no row to stop at, so it goes on until a read sets idle.
    return !(d.open && d.liveFrom > 0 && d.cursor >= d.liveFrom - 1);
}

bool ReplayTracker::offer(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId);
    if (row <= 0) {
        return true;  // not saved: live or not at all
    }
    if (d.firstOffered == 0) {
        d.firstOffered = row;
    }
    d.lastOffered = std::max(d.lastOffered, row);
    if (!connected_) {
        return false;
    }
    if (!d.open || d.liveFrom == 0) {
        // The first round of a stretch: what the replay handed over already
        // stays with it.
        d.open = true;
        // If the replay already took row 12, the cursor is 12 and live starts at 13; offer then
        // returns false for row 12, which keeps it from going out twice.
        d.liveFrom = std::max(row, d.cursor + 1);
        d.liveTo = d.liveFrom - 1;
        d.liveSent = 0;
        d.idle = false;
        ++d.stretch;
    }
    return row >= d.liveFrom;
}

void ReplayTracker::overflow(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId);
    if (row > 0 && d.open) {
        // The next round offered opens a new stretch at its own row. Rows still queued from before
        // fall below that start, so take refuses them and the replay sends them.
        closeStretch(d);
    }
}

bool ReplayTracker::take(std::uint32_t dataId, std::int64_t row)
{
    if (row <= 0) {
        return true;
    }
    Device& d = device(dataId);
    if (!connected_ || !d.open || d.liveFrom == 0 || row < d.liveFrom) {
        return false;
    }
    // Overwritten without a comparison, so a device's rows have to be taken in rising order.
    d.liveSent = row;
    d.liveInFlight.insert(row);
    return true;
}

void ReplayTracker::cut(std::uint32_t dataId)
{
    Device& d = device(dataId);
    if (d.open) {
        closeStretch(d);
    }
}

std::vector<std::uint32_t> ReplayTracker::unloaded() const
{
    std::vector<std::uint32_t> ids;
    for (const auto& [id, d] : devices_) {
        if (!d.loaded) {
            ids.push_back(id);
        }
    }
    return ids;
}

void ReplayTracker::restore(std::uint32_t dataId, const Delivered& position)
{
    Device& d = device(dataId);
    d.upTo = std::max(d.upTo, position.upTo);
    if (position.aheadFrom > 0 && position.aheadTo >= position.aheadFrom) {
        std::int64_t& to = d.ahead[position.aheadFrom];
        to = std::max(to, position.aheadTo);
    }
    d.cursor = std::max(d.cursor, d.upTo);
    if (!d.loaded) {
        d.loaded = true;
        d.recorded = position;
    }
    settle(d);
}

void ReplayTracker::startAtFirstOffered(std::uint32_t dataId)
{
    const Device& d = device(dataId);
    if (d.firstOffered > 0) {
        // A first offered row 58 gives a watermark of 57, so older rows count as delivered.
        restore(dataId, Delivered{d.firstOffered - 1, 0, -1});
    }
}

std::optional<ReplayTracker::Read> ReplayTracker::nextRead(Clock::time_point now)
{
    if (devices_.empty()) {
        return std::nullopt;
    }
    // Round-robin: from the device after the one read last, wrapping round.
    auto start = devices_.upper_bound(lastRead_);
    // One full turn at most: with devices 3, 7 and 9 and 7 read last, the order is 9, 3, 7.
    for (std::size_t n = 0; n < devices_.size(); ++n, ++start) {
        if (start == devices_.end()) {
            start = devices_.begin();
        }
        Device& d = start->second;
        if (owes(d) && d.retryAt <= now) {
            lastRead_ = start->first;
            d.readStretch = d.stretch;
            return Read{start->first, d.cursor};
        }
    }
    return std::nullopt;
}

ReplayTracker::Row ReplayTracker::replayRow(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId);
    if (!connected_) {
        return Row::Done;
    }
    if (d.open && d.liveFrom > 0 && row >= d.liveFrom) {
        // Rows arrive in rising order, so reaching the live start means none below it is left to
        // read.
        d.cursor = std::max(d.cursor, d.liveFrom - 1);
        settle(d);
        return Row::Done;
    }
    if (row <= d.cursor) {
        return Row::Skip;
    }
    // A row of a stretch acknowledged on an earlier connection.
    auto it = d.ahead.upper_bound(row);
    // Finds the last stretch that starts at or before the row. With 20 to 30 in ahead, row 24
    // moves the cursor to 30, and the test above then skips 25 to 30.
    if (it != d.ahead.begin() && row <= std::prev(it)->second) {
        d.cursor = std::prev(it)->second;
        settle(d);
        return Row::Skip;
    }
    // The cursor passes the row before it is acknowledged; the entry in replayInFlight is what
    // holds the watermark below it.
    d.cursor = row;
    d.replayInFlight.insert(row);
    return Row::Publish;
}

void ReplayTracker::unsent(std::uint32_t dataId, std::int64_t row)
{
    Device& d = device(dataId);
    // Stepping back makes the next read return the row again. Call this before passing a later row
    // to replayRow, while the cursor still stands at this one.
    if (d.replayInFlight.erase(row) > 0 && d.cursor == row) {
        d.cursor = row - 1;
    }
}

bool ReplayTracker::readEnd(std::uint32_t dataId, bool full)
{
    Device& d = device(dataId);
    // A full read may have left rows behind, and one begun before the stretch changed may have
    // missed rows owed since, so neither proves that the end was reached.
    if (!full && d.readStretch == d.stretch && connected_) {
        if (d.open && d.liveFrom > 0) {
            // Every row below the live stretch was saved before it began, so
            // the read saw all of them.
            d.cursor = std::max(d.cursor, d.liveFrom - 1);
            settle(d);
        } else {
            d.idle = true;  // nothing more until the next round is offered
        }
    }
    return d.loaded && !owes(d) && !d.idle;
}

bool ReplayTracker::readFailed(std::uint32_t dataId, Clock::time_point now)
{
    Device& d = device(dataId);
    const bool first = d.retryMs == 0;
    // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until readWorked resets them.
    d.retryMs = first ? kRetryMinMs : std::min(2 * d.retryMs, kRetryMaxMs);
    d.retryAt = now + std::chrono::milliseconds(d.retryMs);
    return first;
}

bool ReplayTracker::readWorked(std::uint32_t dataId)
{
    Device& d = device(dataId);
    const bool failed = d.retryMs > 0;
    d.retryMs = 0;
    d.retryAt = {};
    return failed;
}

void ReplayTracker::connected()
{
    connected_ = true;
    for (auto& [id, d] : devices_) {
        openStretch(d);
    }
}

void ReplayTracker::disconnected()
{
    for (auto& [id, d] : devices_) {
        // This has to come before replayInFlight is cleared: settle, called in it, would otherwise
        // take the cursor as the watermark and count unacknowledged rows as delivered.
        closeStretch(d);
        d.replayInFlight.clear();
        d.cursor = d.upTo;  // what was in flight is owed again
        d.idle = false;
    }
    connected_ = false;
}

void ReplayTracker::acknowledged(std::uint32_t dataId, std::int64_t row, bool live)
{
    const auto it = devices_.find(dataId);
    if (it == devices_.end()) {
        return;
    }
    Device& d = it->second;
    if (live) {
        if (d.liveInFlight.erase(row) == 0) {
            return;  // of a stretch cut since: owed from the history
        }
        // Acknowledgements may come out of order: with 41 to 43 sent, 42 alone leaves liveTo at
        // 40, and 41 then moves it to 42.
        const std::int64_t to =
            d.liveInFlight.empty() ? d.liveSent : std::min(d.liveSent, *d.liveInFlight.begin() - 1);
        d.liveTo = std::max(d.liveTo, to);
    } else if (d.replayInFlight.erase(row) == 0) {
        return;
    }
    settle(d);
}

std::size_t ReplayTracker::inFlight() const
{
    std::size_t n = 0;
    for (const auto& [id, d] : devices_) {
        n += d.replayInFlight.size() + d.liveInFlight.size();
    }
    return n;
}

std::vector<std::pair<std::uint32_t, Delivered>> ReplayTracker::takeChanged()
{
    std::vector<std::pair<std::uint32_t, Delivered>> out;
    for (auto& [id, d] : devices_) {
        if (!d.loaded) {
            continue;  // its position is not known yet: nothing to say of it
        }
        const Delivered p = position(d);
        if (p != d.recorded) {
            // The change is reported once, so the caller has to keep what it gets.
            d.recorded = p;
            out.emplace_back(id, p);
        }
    }
    return out;
}

Delivered ReplayTracker::delivered(std::uint32_t dataId) const
{
    const auto it = devices_.find(dataId);
    return it == devices_.end() ? Delivered{} : position(it->second);
}

std::vector<std::pair<std::int64_t, std::int64_t>> ReplayTracker::owedRanges(
    std::uint32_t dataId) const
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const auto it = devices_.find(dataId);
    if (it == devices_.end()) {
        return out;
    }
    const Device& d = it->second;
    std::map<std::int64_t, std::int64_t> held = d.ahead;
    if (d.open && d.liveFrom > d.upTo + 1 && d.liveTo >= d.liveFrom) {
        held[d.liveFrom] = std::max(held[d.liveFrom], d.liveTo);
    }
    std::int64_t after = d.upTo;
    for (const auto& [from, to] : held) {
        // With upTo 10 and 15 to 20 held, the result is (10, 14] and (20, INT64_MAX]. Rows in
        // flight still count as owed.
        if (from > after + 1) {
            out.emplace_back(after, from - 1);
        }
        after = std::max(after, to);
    }
    out.emplace_back(after, INT64_MAX);
    return out;
}

std::vector<std::uint32_t> ReplayTracker::devices() const
{
    std::vector<std::uint32_t> ids;
    for (const auto& [id, d] : devices_) {
        ids.push_back(id);
    }
    return ids;
}

bool ReplayTracker::replaying(std::uint32_t dataId) const
{
    const auto it = devices_.find(dataId);
    return it != devices_.end() && owes(it->second);
}

// The burst is at least 1, since a rate of 3 would otherwise cap the tokens at 0.6 and never let a
// round go. The initialisers read earlier members, so their declaration order matters.
RateLimit::RateLimit(int perSecond)
    : rate_(std::max(1, perSecond)), burst_(std::max(1.0, rate_ / 5.0)), tokens_(burst_)
{
}

std::size_t RateLimit::available(Clock::time_point now)
{
    if (started_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + std::max(0.0, seconds) * rate_);
    }
    started_ = true;
    last_ = now;
    return static_cast<std::size_t>(std::floor(tokens_));
}

// Spend no more than available returned: the balance has to stay at zero or above for the cast to
// std::size_t there.
void RateLimit::spend(std::size_t rounds)
{
    tokens_ -= static_cast<double>(rounds);
}

std::chrono::milliseconds RateLimit::wait() const
{
    const double missing = std::max(0.0, 1.0 - tokens_);
    // Rounded up so that the wait does not end short of a whole token: 0.25 tokens at 50 a second
    // gives 15 ms.
    return std::chrono::milliseconds(static_cast<long>(std::ceil(missing / rate_ * 1000.0)));
}

}  // namespace velko_sinks
