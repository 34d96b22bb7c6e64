// Requests that other masters send through the unit (its Modbus TCP face)
// to the devices of one line, waiting for their turn on it. The face makes a
// job and submits it; the line's worker takes it between rounds, performs it
// through the line and hands the outcome back through the job's callback. A
// job whose deadline passes is the face's to answer: once the face has given
// it up, the worker no longer takes it, and the outcome of one it took too
// late is the face's to drop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/smd_host.h"
#include "tools/lines/line.h"

namespace velko_lines {

class RunSignal;

class ServedJob {
public:
    using Clock = std::chrono::steady_clock;
    // Called once, on the worker's thread, with the outcome of a job it took.
    using Done = std::function<void(const Exchange&)>;

    // `request` is well formed (the face checked it); a read goes as
    // `readFunction` (3 or 4).
    ServedJob(int slave, std::uint8_t readFunction, SPModbus::Request request,
              Clock::time_point deadline, Done done);

    int slave() const { return slave_; }
    std::uint8_t readFunction() const { return readFunction_; }
    const SPModbus::Request& request() const { return request_; }
    Clock::time_point deadline() const { return deadline_; }

    // The worker takes the job: false when the face gave it up already.
    bool start();
    // The face gives the job up at its deadline: false when the worker has it.
    bool giveUp();
    bool givenUp() const { return state_ == kGivenUp; }
    // Once started: the outcome to the face.
    void finish(const Exchange& e) { done_(e); }

private:
    static constexpr int kQueued = 0;
    static constexpr int kStarted = 1;
    static constexpr int kGivenUp = 2;

    const int slave_;
    const std::uint8_t readFunction_;
    const SPModbus::Request request_;
    const Clock::time_point deadline_;
    const Done done_;
    std::atomic<int> state_{kQueued};
};

// The jobs of one line, oldest first. Any thread submits; the line's worker
// alone takes.
class ServedQueue {
public:
    // `signal` is the run's: a job submitted wakes the worker through it. It
    // outlives every submit.
    explicit ServedQueue(RunSignal& signal) : signal_(signal) {}

    void submit(std::shared_ptr<ServedJob> job);
    bool pending() const;
    // The oldest job not given up, or null; the given-up ones before it go.
    std::shared_ptr<ServedJob> front();
    // Takes the job front() gave out.
    void pop();

private:
    RunSignal& signal_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<ServedJob>> jobs_;
};

// The registers of a device's last completed round, as its meter gave them:
// what a read served from that round may say.
struct RoundRegisters {
    std::chrono::steady_clock::time_point completed{};
    // First register and words, one per read of the round.
    std::vector<std::pair<int, std::vector<std::uint16_t>>> blocks;

    // The words of registers start..start+count-1 when one read of the
    // round holds them all.
    bool find(int start, int count, std::vector<std::uint16_t>& out) const;
};

// The last completed round of one device: its line's worker publishes, the
// face reads, each under the lock for as long as a pointer takes.
class RoundCache {
public:
    void publish(std::shared_ptr<const RoundRegisters> round);
    std::shared_ptr<const RoundRegisters> last() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RoundRegisters> last_;
};

// A device as the face reaches it: by its line's queue and its slave there.
struct ServedDevice {
    std::uint32_t dataId = 0;
    int slave = 1;
    std::string port;
    std::shared_ptr<ServedQueue> queue;
    std::shared_ptr<const RoundCache> rounds;
};

// The share of a line's time that served requests may take: credit grows
// with the time that passes at `share` of it, up to `share` of a second, and
// every served exchange spends the time it took. An exchange starts only
// with credit left, so over any stretch longer than a second the served
// requests take at most about `share` of the line, and a slow one (a
// time-out) makes the next wait.
class BusBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit BusBudget(double share = kDefaultShare);

    // The earliest time a served exchange may start: `now` or later.
    Clock::time_point readyAt(Clock::time_point now);
    void spent(Clock::time_point now, Clock::duration used);
    double share() const { return share_; }

    static constexpr double kDefaultShare = 0.25;

private:
    void accrue(Clock::time_point now);

    double share_;
    double creditMs_;
    double capMs_;
    Clock::time_point last_{};
};

}  // namespace velko_lines
