// A line in memory with a clock of its own, for tests and the fuzzer: what
// the master sends is kept and handed to a hook; what the other side sends
// arrives at the times the script gives. Time passes only while the master
// waits, and then straight to the next arrival (or the interrupt, or the
// failure of the port, when those are scripted) or to the end of the wait,
// so that a script of seconds runs in microseconds and always alike.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "tools/lines/transport.h"

namespace velko_lines {

class MemoryTransport : public Transport {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The clock starts well after its epoch: "never" stays in the past.
    explicit MemoryTransport(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1));

    // The other side: `bytes` arrive at `at` (at once when that has passed).
    void arrive(Clock::time_point at, Bytes bytes);
    // Called with every frame sent, its CRC appended, and the time it went.
    std::function<void(const Bytes& frame, Clock::time_point sent)> onSend;
    // From `at` on the port has failed: waits say Lost, reads and sends fail.
    void loseAt(Clock::time_point at) { lostAt_ = at; }
    // An interrupt at `at`, as another thread makes it.
    void interruptAt(Clock::time_point at) { interruptAt_ = at; }
    void interrupt() { stopped_ = true; }
    void resume();
    // Closed (a lost line) and opened again: what was in the input is gone,
    // the failure is over; what is still on its way arrives as scripted.
    void close() { open_ = false; }
    void reopen();
    // Time passes outside a wait (between two exchanges).
    void advance(Clock::duration d) { now_ += d; }

    // The frames sent, in order, with their CRC.
    const std::vector<Bytes>& sent() const { return sent_; }
    // The bytes handed to the master since the last send, when each of them
    // arrived, and when it was read (the time of the read that took it).
    const Bytes& receivedSinceSend() const { return received_; }
    const std::vector<Clock::time_point>& arrivedSinceSend() const { return arrived_; }
    const std::vector<Clock::time_point>& readSinceSend() const { return read_; }

    Clock::time_point now() const override { return now_; }
    bool isOpen() const override { return open_; }
    bool stopped() const override { return stopped_; }
    int send(const std::uint8_t* frame, std::size_t length) override;
    Wait waitReadable(Clock::time_point until) override;
    Wait waitUntil(Clock::time_point until) override;
    bool readAvailable(std::vector<std::uint8_t>& into) override;
    bool readReady(std::vector<std::uint8_t>& into) override;

private:
    // Moves what has arrived by now into the input.
    void deliver();
    bool lost() const { return lostAt_ && now_ >= *lostAt_; }
    void take(std::vector<std::uint8_t>& into);

    Clock::time_point now_;
    std::multimap<Clock::time_point, Bytes> onTheWay_;  // equal times keep their order
    Bytes input_;
    std::vector<Clock::time_point> inputAt_;  // the arrival of each byte of input_
    std::optional<Clock::time_point> lostAt_;
    std::optional<Clock::time_point> interruptAt_;
    bool open_ = true;
    bool stopped_ = false;
    std::vector<Bytes> sent_;
    Bytes received_;
    std::vector<Clock::time_point> arrived_;
    std::vector<Clock::time_point> read_;
};

}  // namespace velko_lines
