// The worker of one line: a thread of its own that owns the line and takes
// the line's devices in turn, each at its own interval, one request on the
// wire at a time. A lost line is closed and opened again with a growing
// back-off, its devices missing their rounds meanwhile; rounds that start
// later than their interval are said once, and their end too.
//
// One worker is one physical bus: a serial port, or one port of a gateway,
// whatever names lead to it (the runner gives every device on one line
// identity to one worker), and so one connection to a gateway. Its queue is
// the turn taken in next(): the device whose round is due first. Requests
// that others send through the unit (the Modbus TCP face) wait in the line's
// ServedQueue and are taken while no round is due, when the one taken now
// would end before the next round is due and the bus time served requests
// used stays within the line's BusBudget, so that every device keeps its
// interval; through perform() they share the line's one exchange at a time
// and its loss and back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/lines/device_health.h"
#include "tools/lines/line.h"
#include "tools/lines/served_queue.h"

namespace velko_lines {

using Clock = std::chrono::steady_clock;

// What the workers of one run share: the stop of them all, and the wake-up
// at every step (a round counted, a worker done) that whoever waits for the
// run's progress sees too.
class RunSignal {
public:
    // Every worker ends after the exchange it is in (its line is not
    // interrupted: see LineWorker::interrupt). Final.
    void stopAll();
    bool stopping() const { return stopping_; }
    // Something changed: every waiter looks again.
    void notify() { cv_.notify_all(); }
    // Waits until `until` or until `wake()` holds (checked at every notify).
    template <typename Wake>
    void waitUntil(Clock::time_point until, Wake wake)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_until(lock, until, wake);
    }
    // Waits until `until` or the next notify; false at the time-out.
    bool waitNotified(Clock::time_point until) const;
    // Held while a waiter's condition changes, so that no notify falls
    // between its check and its wait.
    std::mutex& mutex() { return mutex_; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::atomic<bool> stopping_{false};
};

// The line as a device's round uses it: one request, answered or failed. A
// lost line is the worker's to handle; the round only hears of it.
class Bus {
public:
    virtual ~Bus() = default;
    virtual Exchange perform(const SPModbus::Request& request) = 0;
};

// Where the worker says what happens to its line.
class LineLog {
public:
    virtual ~LineLog() = default;
    virtual void warning(const std::string& text) = 0;
    virtual void event(const std::string& text) = 0;
};

// A device as its line's worker polls it. The worker calls these on its own
// thread, one device at a time.
class LineDevice {
public:
    virtual ~LineDevice() = default;

    virtual int slave() const = 0;
    virtual int timeoutMs() const = 0;
    virtual std::chrono::milliseconds interval() const = 0;
    virtual std::string label() const = 0;  // "device 17", for the line's log lines
    // No more rounds are wanted (the run's rounds are reached).
    virtual bool done() const = 0;
    // The worker's thread takes the device up, before its first round.
    virtual void attach() = 0;
    // One round, every request through `bus`.
    virtual void poll(Bus& bus) = 0;
    // A round that could not be made: the line is lost and not back yet.
    virtual void missed(const std::string& why) = 0;
    // Its health now: an offline device is polled only when its next probe
    // is due (DeviceHealth::pollDue).
    virtual DeviceHealth health() const = 0;
    // A round due but not polled: offline, between two probes.
    virtual void skipped() = 0;
    // Its line is open again after a loss: probed at its next round.
    virtual void lineBack() = 0;

    // The worker's bookkeeping of the device, kept with the device so that
    // it keeps its pace when its line restarts (a reload). The worker's
    // thread alone touches it.
    struct Pace {
        Clock::time_point nextDue{};
        Clock::time_point lastStart{};
        std::vector<double> periodsMs;  // start to start, of the last rounds
        int lateRounds = 0;             // in a row
        int onTimeRounds = 0;           // in a row
    };
    Pace pace;
};

class LineWorker : private Bus {
public:
    // `signal` and `log` outlive the worker.
    LineWorker(std::unique_ptr<Line> line, RunSignal& signal, LineLog& log);
    ~LineWorker() override;
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    const LineSettings& settings() const { return line_->settings(); }
    const std::string& port() const { return line_->settings().port; }
    const LineIdentity& identity() const { return line_->identity(); }
    // Where requests served through the unit to this line's devices go.
    const std::shared_ptr<ServedQueue>& served() const { return served_; }
    // While the worker is not running: the share of the line's time they may take.
    void setServedShare(double share) { budget_ = BusBudget(share); }

    // While the worker is not running: the devices it takes in turn.
    void setDevices(std::vector<LineDevice*> devices) { devices_ = std::move(devices); }
    const std::vector<LineDevice*>& devices() const { return devices_; }

    // Before start: the line could not be opened (`why`); the worker tries
    // again with the back-off of a lost line, its devices missing their
    // rounds meanwhile.
    void startClosed();
    void start();
    // This line alone stops: the exchange under way ends, the thread is
    // joined, and the line may poll again after (unless the run stops).
    void stop();
    // From any thread: an exchange under way ends now, not at its time-out
    // (with RunSignal::stopAll, to stop the run).
    void interrupt() { line_->interrupt(); }
    void join();
    // True once the thread has ended (its devices done, or stopped).
    bool done() const { return done_; }
    // How long the worker has given no sign of life by `now`: zero or less
    // while it is known to be at work or waiting within its bounds (until
    // its next round is due, an exchange within its time-outs, a line being
    // opened), and for a worker whose thread has ended. From any thread: the
    // service's watchdog is fed only while no line's worker is silent.
    Clock::duration silence(Clock::time_point now) const;

private:
    void run();
    // The next device due, or null when every device is done.
    LineDevice* next() const;
    Exchange perform(const SPModbus::Request& request) override;
    // Until `due` (a round's): the served requests that may go before it,
    // then the wait for the rest of the time.
    void serveUntil(Clock::time_point due);
    // One served request: to its device, unless the device is offline
    // between two probes, gone, or the line is down.
    void serve(ServedJob& job);
    // How long a served request may be expected to hold the line.
    Clock::duration servedCost(const ServedJob& job) const;
    void lost(const std::string& why);
    // Whether the line can be used now: a lost line is reopened when its
    // back-off is over, and its devices are probed at their next round.
    bool ready();
    // Keeps the periods of the device's rounds and says when the line runs
    // past the interval, or keeps it again.
    void notePeriod(LineDevice& d, Clock::time_point started);
    // A sign of life: the worker is heard from again by `until` at the latest.
    void beat(Clock::time_point until);
    // The longest one exchange may take on this line while it works.
    Clock::duration exchangeBound() const;

    std::unique_ptr<Line> line_;
    RunSignal& signal_;
    LineLog& log_;
    std::vector<LineDevice*> devices_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};  // this line alone stops
    std::atomic<Clock::rep> heardBy_{Clock::now().time_since_epoch().count()};
    int timeoutMs_ = 0;  // of the device polled now
    // The worker's thread alone touches these.
    bool lost_ = false;
    bool everOpen_ = true;  // false until a line that could not be opened at first is
    std::chrono::milliseconds backoff_{0};
    Clock::time_point reopenAt_;
    bool overrun_ = false;  // said that the rounds run past their interval
    const std::shared_ptr<ServedQueue> served_;
    BusBudget budget_;
    Clock::duration servedMean_{0};  // of the served exchanges so far
};

}  // namespace velko_lines
