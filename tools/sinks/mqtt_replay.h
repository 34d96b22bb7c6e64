// Which rounds of each device the MQTT publisher still owes the broker.
// Every saved round is either published live or, after the connection was
// away, read back from the history in row order: a round whose row was
// handed over already is never sent again, and a round that was in flight
// when the connection dropped is sent again from the history.
//
// Not thread-safe: the publisher calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace velko_sinks {

class ReplayTracker {
public:
    // A round of the device was saved as `row` (0: not saved). True: queue it
    // for live publishing; false: it will come from the history instead.
    bool offer(std::uint32_t dataId, std::int64_t row);
    // The queue had no room: the round comes from the history.
    void overflow(std::uint32_t dataId, std::int64_t row);

    // The publisher takes a queued round. True: publish it now (then call
    // sent); false: the history replay covered it or will.
    bool take(std::uint32_t dataId, std::int64_t row);
    void sent(std::uint32_t dataId, std::int64_t row);
    // The broker acknowledged the round.
    void acknowledged(std::uint32_t dataId, std::int64_t row);

    void connected();
    // Everything not acknowledged is owed again, from the history.
    void disconnected();

    // Devices that have rounds to replay, and the row to read after.
    std::vector<std::uint32_t> replaying() const;
    std::int64_t lastSent(std::uint32_t dataId) const;
    // The history had nothing after lastSent: later rounds go live again.
    void caughtUp(std::uint32_t dataId);

    std::size_t inFlight() const;

private:
    struct Device {
        bool replay = false;
        std::int64_t lastSent = 0;        // the newest row handed to the connection
        std::set<std::int64_t> inFlight;  // handed over, not acknowledged
    };
    Device& device(std::uint32_t dataId, std::int64_t row);

    std::map<std::uint32_t, Device> devices_;
    bool connected_ = false;
};

}  // namespace velko_sinks
