// Which rounds of each device a forwarding output still owes its receiver,
// and which it may send now. Every saved round reaches the receiver once:
// live as it comes while the connection is up, or read back from the
// history (the replay) when it was saved while the connection was away,
// before a restart, or when the live queue had no room. The replay runs
// beside the live rounds, in row order, at a bounded rate; a round goes
// out live or from the history, never both.
//
// What the receiver acknowledged is kept as the output's position in the
// history (see Delivered): every row up to a watermark, and the stretch of
// live rows acknowledged above it while the replay catches up. A restart
// goes on from there. The only rounds sent twice are those handed over and
// not acknowledged when a connection died (at least once, each with its row).
//
// Not thread-safe: the output calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velko_sinks {

// What a device's receiver holds: every row up to `upTo`, and every row
// from `aheadFrom` to `aheadTo` (none when aheadTo < aheadFrom).
struct Delivered {
    std::int64_t upTo = 0;
    std::int64_t aheadFrom = 0;
    std::int64_t aheadTo = -1;

    bool operator==(const Delivered& o) const
    {
        return upTo == o.upTo && aheadFrom == o.aheadFrom && aheadTo == o.aheadTo;
    }
    bool operator!=(const Delivered& o) const { return !(*this == o); }
};

class ReplayTracker {
public:
    using Clock = std::chrono::steady_clock;

    // ---- live rounds

    // A round of the device was saved as `row` (0: not saved) and offered
    // live. True: queue it; false: it is owed from the history.
    bool offer(std::uint32_t dataId, std::int64_t row);
    // The queue had no room: the round, and the device's later ones until
    // one fits again, come from the history.
    void overflow(std::uint32_t dataId, std::int64_t row);
    // The output takes a queued round. True: publish it now (then sent() or
    // cut()); false: it is owed from the history.
    bool take(std::uint32_t dataId, std::int64_t row);
    // A live round that could not be handed over: it and the device's later
    // queued ones are owed from the history.
    void cut(std::uint32_t dataId);

    // ---- the replay

    // The devices whose position has to be read from the history first.
    std::vector<std::uint32_t> unloaded() const;
    // The device's position as kept in the history: what was delivered
    // before. Never moves anything back.
    void restore(std::uint32_t dataId, const Delivered& position);
    // Without a position kept anywhere: the device is owed its rows from
    // the first one offered on (none offered yet: nothing changes).
    void startAtFirstOffered(std::uint32_t dataId);

    struct Read {
        std::uint32_t dataId = 0;
        std::int64_t after = 0;  // read the rows above this one
    };
    // The next device to read rows of (round-robin), if one is owed rows
    // and not waiting after a failed read.
    std::optional<Read> nextRead(Clock::time_point now);
    // Each row read, in order. Publish: hand it over (then sent() or
    // unsent()); Skip: delivered already; Done: the live rounds have it.
    enum class Row { Publish, Skip, Done };
    Row replayRow(std::uint32_t dataId, std::int64_t row);
    // The row handed to replayRow could not be handed over.
    void unsent(std::uint32_t dataId, std::int64_t row);
    // The read is done: `full` when it returned as many rows as asked. True
    // when the device's replay is over (its owed rows are handed over).
    bool readEnd(std::uint32_t dataId, bool full);
    // The read failed: the device waits, doubling its wait from kRetryMinMs
    // to kRetryMaxMs, and its rows stay owed. True on the first failure in
    // a row (worth a line).
    bool readFailed(std::uint32_t dataId, Clock::time_point now);
    // True when the device's reads had failed before this one worked.
    bool readWorked(std::uint32_t dataId);

    // ---- the connection

    void connected();
    // Everything not acknowledged is owed again.
    void disconnected();
    // A round handed over as `live` or from the history was acknowledged.
    void acknowledged(std::uint32_t dataId, std::int64_t row, bool live);

    // Rounds handed over and not acknowledged.
    std::size_t inFlight() const;
    // The devices whose position changed since the last call, with it.
    std::vector<std::pair<std::uint32_t, Delivered>> takeChanged();
    Delivered delivered(std::uint32_t dataId) const;
    // The rows of the device not delivered yet, as ranges of row ids
    // (after, upTo]; the last one ends at INT64_MAX.
    std::vector<std::pair<std::int64_t, std::int64_t>> owedRanges(std::uint32_t dataId) const;
    std::vector<std::uint32_t> devices() const;
    // Whether the device has rows to replay on this connection.
    bool replaying(std::uint32_t dataId) const;

    static constexpr int kRetryMinMs = 100;
    static constexpr int kRetryMaxMs = 5000;

private:
    struct Device {
        bool loaded = false;  // the position was read from the history
        std::int64_t upTo = 0;
        // Acknowledged stretches above upTo from earlier connections: from -> to.
        std::map<std::int64_t, std::int64_t> ahead;
        // The replay: every row up to the cursor is delivered, in flight or
        // no longer in the history.
        std::int64_t cursor = 0;
        std::set<std::int64_t> replayInFlight;
        bool idle = false;  // read to the end before the live rounds began
        std::int64_t firstOffered = 0;
        std::int64_t lastOffered = 0;
        // The live stretch of this connection: rows from liveFrom on go live
        // (0: from the next round offered), those before come from the replay.
        bool open = false;
        std::int64_t liveFrom = 0;
        std::int64_t liveTo = 0;    // every live row up to here acknowledged
        std::int64_t liveSent = 0;  // the newest row handed over live
        std::set<std::int64_t> liveInFlight;
        // Counts every change of the stretch, so a read that began before one
        // concludes nothing from what it did not see.
        unsigned stretch = 0;
        unsigned readStretch = 0;
        // Failed reads.
        int retryMs = 0;
        Clock::time_point retryAt{};
        Delivered recorded;  // the position last handed out by takeChanged
    };

    Device& device(std::uint32_t dataId);
    void openStretch(Device& d) const;
    void closeStretch(Device& d);
    // Moves the watermark over what is delivered below it and over the
    // stretches it reaches.
    static void settle(Device& d);
    static Delivered position(const Device& d);
    bool owes(const Device& d) const;

    std::map<std::uint32_t, Device> devices_;
    bool connected_ = false;
    std::uint32_t lastRead_ = 0;  // the device read last, for the round-robin
};

// A rate in rounds a second, with a burst of a fifth of a second's worth.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimit(int perSecond);
    // Rounds that may go now.
    std::size_t available(Clock::time_point now);
    void spend(std::size_t rounds);
    // How long until one more round may go.
    std::chrono::milliseconds wait() const;

private:
    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_{};
    bool started_ = false;
};

}  // namespace velko_sinks
