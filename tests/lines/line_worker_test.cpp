// The line worker over a line and devices played by the test: its devices
// in turn with their own slave and time-out, a lost line reopened with a
// growing back-off, a stop of this line alone or of every line, and the
// rounds that run past their interval said once, and their end too; requests
// served through the unit taken between rounds, within their share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/lines/line_worker.h"

namespace {

using velko_lines::Bus;
using velko_lines::Exchange;
using velko_lines::LineDevice;
using velko_lines::LineWorker;
using velko_lines::RunSignal;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kWait = std::chrono::seconds(20);  // far beyond any case's own time

// What the line was asked, in order: "slave 3", "timeout 40", "perform",
// "close", "reopen", "interrupt", "resume".
class FakeLine : public velko_lines::Line {
public:
    explicit FakeLine(std::string port) { settings_.port = std::move(port); }

    const velko_lines::LineSettings& settings() const override { return settings_; }
    const velko_lines::LineIdentity& identity() const override { return identity_; }
    void setSlave(int slave) override { note("slave " + std::to_string(slave)); }
    void setTimeout(int ms) override { note("timeout " + std::to_string(ms)); }
    void setReadFunction(std::uint8_t function) override
    {
        note("function " + std::to_string(function));
    }
    Exchange perform(const SPModbus::Request&) override
    {
        note("perform");
        if (performs) {
            return performs();
        }
        Exchange e;
        e.ok = true;
        return e;
    }
    void interrupt() override
    {
        note("interrupt");
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
        cv_.notify_all();
    }
    void resume() override
    {
        note("resume");
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = false;
    }
    void reopen() override
    {
        note("reopen");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reopenedAt_.push_back(Clock::now());
        }
        if (reopens) {
            reopens();
        }
    }
    void close() override
    {
        note("close");
        std::lock_guard<std::mutex> lock(mutex_);
        closedAt_ = Clock::now();
    }

    // An exchange that ends when the line is interrupted, as a wait on a
    // silent meter does.
    Exchange waitForInterrupt()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return interrupted_; });
        Exchange e;
        e.stopped = true;
        e.error = "stopped";
        return e;
    }
    bool waitUntilWaiting()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [this] { return waiting_; });
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const
    {
        int n = 0;
        for (const auto& c : calls()) {
            n += c == call ? 1 : 0;
        }
        return n;
    }
    Clock::time_point closedAt() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedAt_;
    }
    std::vector<Clock::time_point> reopenedAt() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reopenedAt_;
    }

    std::function<Exchange()> performs;  // set before the worker starts
    std::function<void()> reopens;       // may throw LineError

private:
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

    velko_lines::LineSettings settings_;
    velko_lines::LineIdentity identity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    bool interrupted_ = false;
    bool waiting_ = false;
    Clock::time_point closedAt_;
    std::vector<Clock::time_point> reopenedAt_;
};

class FakeDevice : public LineDevice {
public:
    FakeDevice(int slave, int rounds, milliseconds interval)
        : slave_(slave), rounds_(rounds), intervalMs_(static_cast<int>(interval.count()))
    {
    }

    int slave() const override { return slave_; }
    int timeoutMs() const override { return 10 * slave_; }
    milliseconds interval() const override { return milliseconds(intervalMs_.load()); }
    std::string label() const override { return "device " + std::to_string(slave_); }
    bool done() const override
    {
        return rounds_ > 0 && polled_ + missed_ + skipped_ >= rounds_;
    }
    void attach() override { attachedOn = std::this_thread::get_id(); }
    void poll(Bus& bus) override
    {
        if (onPoll) {
            onPoll(bus);
        } else {
            bus.perform(SPModbus::Request{SPModbus::RequestKind::ReadRegisters, 0, 5, {}});
        }
        ++polled_;
    }
    void missed(const std::string& why) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        missedWhy.push_back(why);
        ++missed_;
    }
    velko_lines::DeviceHealth health() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return health_;
    }
    void skipped() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health_ = health_.afterSkipped();
        ++skipped_;
    }
    void lineBack() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health_ = health_.probeNow();
        ++linesBack_;
    }
    // Counts a round in the health as a PolledDevice does: offline after
    // one failure, probed at most every `maxProbeEvery` rounds.
    void countRound(bool completed, unsigned long maxProbeEvery)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health_ = completed ? health_.afterCompleted() : health_.afterFailed(1, maxProbeEvery);
    }
    void setHealth(const velko_lines::DeviceHealth& h)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health_ = h;
    }
    int skippedRounds() const { return skipped_; }
    int linesBack() const { return linesBack_; }

    int polled() const { return polled_; }
    int missedRounds() const { return missed_; }
    void setInterval(milliseconds ms) { intervalMs_ = static_cast<int>(ms.count()); }

    std::function<void(Bus&)> onPoll;
    std::thread::id attachedOn;
    std::vector<std::string> missedWhy;  // read once the worker is done

private:
    int slave_;
    int rounds_;  // 0: until stopped
    std::atomic<int> intervalMs_;
    std::atomic<int> polled_{0};
    std::atomic<int> missed_{0};
    std::atomic<int> skipped_{0};
    std::atomic<int> linesBack_{0};
    mutable std::mutex mutex_;
    velko_lines::DeviceHealth health_;
};

// The log lines, "warning: ..." and "event: ...", in order.
class Log : public velko_lines::LineLog {
public:
    void warning(const std::string& text) override { add("warning: " + text); }
    void event(const std::string& text) override { add("event: " + text); }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

bool waitFor(const std::function<bool()>& done)
{
    const auto until = Clock::now() + kWait;
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

struct Fixture {
    explicit Fixture(const std::string& port = "/dev/ttyTEST")
    {
        auto l = std::make_unique<FakeLine>(port);
        line = l.get();
        worker = std::make_unique<LineWorker>(std::move(l), signal, log);
    }
    RunSignal signal;
    Log log;
    FakeLine* line;
    std::unique_ptr<LineWorker> worker;
};

// Each device's round goes out with its own slave and time-out set; every
// device gets its rounds, and the worker ends when all are done.
TEST(LineWorker, TakesItsDevicesInTurnEachWithItsSlaveAndTimeOut)
{
    Fixture f;
    FakeDevice a(1, 3, milliseconds(5));
    FakeDevice b(2, 2, milliseconds(5));
    FakeDevice c(3, 4, milliseconds(5));
    int polls = 0;
    for (FakeDevice* d : {&a, &b, &c}) {
        d->onPoll = [&, d](Bus& bus) {
            ++polls;
            bus.perform(SPModbus::Request{SPModbus::RequestKind::ReadRegisters, d->slave(), 1, {}});
        };
    }
    f.worker->setDevices({&a, &b, &c});
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return f.worker->done(); }));
    f.worker->join();

    EXPECT_EQ(a.polled(), 3);
    EXPECT_EQ(b.polled(), 2);
    EXPECT_EQ(c.polled(), 4);
    EXPECT_EQ(polls, 9);
    EXPECT_NE(a.attachedOn, std::this_thread::get_id()) << "taken up on the worker's thread";
    EXPECT_EQ(a.attachedOn, c.attachedOn);
    // Every perform follows the slave and the time-out of its own device.
    const auto calls = f.line->calls();
    ASSERT_EQ(calls.size(), 27u);
    for (std::size_t i = 0; i + 2 < calls.size(); i += 3) {
        const std::string slave = calls[i];
        ASSERT_EQ(slave.rfind("slave ", 0), 0u) << slave;
        const int n = std::stoi(slave.substr(6));
        EXPECT_EQ(calls[i + 1], "timeout " + std::to_string(10 * n));
        EXPECT_EQ(calls[i + 2], "perform");
    }
    EXPECT_TRUE(f.log.lines().empty());
}

// A lost line is closed and said once; its device misses its rounds while
// the line is down; the line is reopened after 100 ms, then after twice as
// long each time it cannot be, and said back once it is.
TEST(LineWorker, ALostLineIsReopenedWithAGrowingBackOff)
{
    Fixture f("/dev/ttyGONE");
    std::atomic<int> performs{0};
    f.line->performs = [&] {
        Exchange e;
        if (++performs == 1) {
            e.lineLost = true;
            e.error = "Input/output error";
        } else {
            e.ok = true;
        }
        return e;
    };
    std::atomic<int> tries{0};
    f.line->reopens = [&] {
        if (++tries < 3) {
            throw velko_lines::LineError("/dev/ttyGONE: No such file or directory");
        }
    };
    FakeDevice d(1, 0, milliseconds(10));
    f.worker->setDevices({&d});
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return d.polled() >= 3; }));
    f.worker->stop();

    EXPECT_EQ(tries.load(), 3);
    const auto at = f.line->reopenedAt();
    ASSERT_EQ(at.size(), 3u);
    const auto closed = f.line->closedAt();
    // Each pause counts from the worker's own clock before the try: from
    // the close on, the tries are at least 100, 100 + 200, 100 + 200 + 400 ms.
    EXPECT_GE(at[0] - closed, milliseconds(100));
    EXPECT_GE(at[1] - closed, milliseconds(300));
    EXPECT_GE(at[2] - closed, milliseconds(700));
    EXPECT_EQ(f.line->count("close"), 1);
    EXPECT_GE(d.missedRounds(), 3) << "rounds missed while the line was down";
    for (const auto& why : d.missedWhy) {
        EXPECT_EQ(why, "line /dev/ttyGONE lost");
    }
    EXPECT_EQ(f.log.lines(),
              (std::vector<std::string>{
                  "warning: line /dev/ttyGONE lost: Input/output error; reopening it",
                  "event: line /dev/ttyGONE reopened"}));
}

struct StopCase {
    const char* name;
    bool runStops;  // the whole run stops (RunSignal::stopAll), not this line alone
};

class LineWorkerStop : public testing::TestWithParam<StopCase> {};

// An exchange waiting on a silent meter ends at the stop, not at its
// time-out. A line that stops alone is taken back for its next start; one
// stopped with its run is not.
TEST_P(LineWorkerStop, EndsTheExchangeUnderWay)
{
    Fixture f;
    f.line->performs = [&] { return f.line->waitForInterrupt(); };
    FakeDevice d(1, 0, milliseconds(10));
    f.worker->setDevices({&d});
    f.worker->start();
    ASSERT_TRUE(f.line->waitUntilWaiting());
    if (GetParam().runStops) {
        f.signal.stopAll();
        f.worker->interrupt();
        f.worker->join();
    } else {
        f.worker->stop();
    }
    EXPECT_TRUE(f.worker->done());
    EXPECT_EQ(f.line->count("interrupt"), 1);
    EXPECT_EQ(f.line->count("resume"), GetParam().runStops ? 0 : 1);
    EXPECT_EQ(d.polled(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, LineWorkerStop,
                         testing::Values(StopCase{"ThisLineAlone", false},
                                         StopCase{"TheWholeRun", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A round on one line that stops the run (an output that can take nothing
// more) ends a worker that waits for its next round at once, not when that
// round is due, without interrupting any line.
TEST(LineWorker, AStopOfTheRunFromALineThreadEndsAWaitingWorker)
{
    RunSignal signal;
    Log log;
    auto l1 = std::make_unique<FakeLine>("/dev/ttyA");
    auto l2 = std::make_unique<FakeLine>("/dev/ttyB");
    FakeLine* second = l2.get();
    LineWorker w1(std::move(l1), signal, log);
    LineWorker w2(std::move(l2), signal, log);
    FakeDevice waiting(1, 0, std::chrono::hours(1));
    FakeDevice stopping(2, 0, milliseconds(10));
    stopping.onPoll = [&](Bus&) {
        // Once the other worker has made its first round and waits for its next.
        if (waiting.polled() == 1) {
            signal.stopAll();
        }
    };
    w2.setDevices({&waiting});
    w2.start();
    ASSERT_TRUE(waitFor([&] { return waiting.polled() == 1; }));
    const auto t0 = Clock::now();
    w1.setDevices({&stopping});
    w1.start();
    ASSERT_TRUE(waitFor([&] { return w1.done() && w2.done(); }));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << "not the hour to the next round";
    w1.join();
    w2.join();
    EXPECT_EQ(waiting.polled(), 1);
    EXPECT_EQ(second->count("interrupt"), 0);
}

// Rounds that start later than their interval three times in a row are
// said once, with the period they get; once every device has started three
// rounds in a row on time, that is said once too.
TEST(LineWorker, RunningPastTheIntervalIsSaidOnceAndItsEndToo)
{
    Fixture f("/dev/ttySLOW");
    FakeDevice d(4, 0, milliseconds(5));
    std::atomic<bool> slow{true};
    // 40 ms a round against an interval of 5 ms: every period is more than
    // the interval and its 20 ms of slack.
    d.onPoll = [&](Bus&) {
        if (slow) {
            std::this_thread::sleep_for(milliseconds(40));
        }
    };
    f.worker->setDevices({&d});
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return f.log.lines().size() == 1; }));
    const std::string said = f.log.lines()[0];
    const std::string head =
        "warning: line /dev/ttySLOW: the rounds take longer than the interval: device 4 is "
        "polled every ";
    ASSERT_EQ(said.rfind(head, 0), 0u) << said;
    const std::string rest = said.substr(head.size());
    const std::string tail = " ms instead of every 5 ms";
    ASSERT_GT(rest.size(), tail.size()) << said;
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << said;
    EXPECT_GE(std::stol(rest), 40) << said;
    const int slowRounds = d.polled();
    EXPECT_GE(slowRounds, 3) << "three late periods lie between the starts of four rounds";

    d.setInterval(milliseconds(200));
    slow = false;
    ASSERT_TRUE(waitFor([&] { return f.log.lines().size() == 2; }));
    f.worker->stop();
    EXPECT_EQ(f.log.lines()[1],
              "event: line /dev/ttySLOW: every device is polled at its interval again");
    EXPECT_GE(d.polled(), slowRounds + 3);
}

}  // namespace

namespace {

// A dead device beside a live one: once offline it is polled only at its
// probes (rounds 1, 3, 7, 15 of 20 with a probe every 2, 4, 8 rounds), the
// rounds between skipped, while the live one is polled at every round.
TEST(LineWorker, AnOfflineDeviceIsPolledOnlyAtItsProbes)
{
    Fixture f;
    FakeDevice live(1, 20, milliseconds(2));
    FakeDevice dead(2, 20, milliseconds(2));
    live.onPoll = [&](Bus&) { live.countRound(true, 1000); };
    std::vector<int> probedAt;  // the dead device's round numbers, counted from 1
    dead.onPoll = [&](Bus&) {
        probedAt.push_back(dead.polled() + dead.skippedRounds() + 1);
        dead.countRound(false, 1000);
    };
    f.worker->setDevices({&live, &dead});
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return f.worker->done(); }));
    f.worker->join();
    EXPECT_EQ(live.polled(), 20);
    EXPECT_EQ(probedAt, (std::vector<int>{1, 3, 7, 15}));
    EXPECT_EQ(dead.skippedRounds(), 16);
    EXPECT_EQ(f.line->count("perform"), 0) << "the fake devices' rounds perform nothing";
    EXPECT_EQ(f.line->count("slave 2"), 4) << "the line is set up for the probes alone";
}

// A line that comes back tells its devices, which probe at their next
// round; a line that could not be opened at first is said opened.
TEST(LineWorker, ALineOpenedLateTellsItsDevicesAndSaysSo)
{
    Fixture f("/dev/ttyLATE");
    std::atomic<int> tries{0};
    f.line->reopens = [&] {
        if (++tries < 2) {
            throw velko_lines::LineError("/dev/ttyLATE: No such file or directory");
        }
    };
    FakeDevice d(1, 0, milliseconds(10));
    d.setHealth(velko_lines::DeviceHealth{}.afterFailed(1, 1000));  // offline, probe in 1 round
    f.worker->setDevices({&d});
    f.worker->startClosed();
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return d.polled() >= 1; }));
    f.worker->stop();
    EXPECT_EQ(tries.load(), 2);
    EXPECT_EQ(d.linesBack(), 1);
    EXPECT_GE(d.missedRounds(), 1);
    for (const auto& why : d.missedWhy) {
        EXPECT_EQ(why, "line /dev/ttyLATE not open");
    }
    EXPECT_EQ(d.skippedRounds(), 0) << "probed at the first round the line was back";
    EXPECT_EQ(f.line->count("close"), 0);
    EXPECT_EQ(f.log.lines(), (std::vector<std::string>{"event: line /dev/ttyLATE opened"}));
}

// A request served through the unit: the job, and its outcome once done.
struct Served {
    explicit Served(int slave, std::uint8_t function = 3,
                    milliseconds within = std::chrono::seconds(10))
        : job(std::make_shared<velko_lines::ServedJob>(
              slave, function, SPModbus::Request{SPModbus::RequestKind::ReadRegisters, 256, 2, {}},
              Clock::now() + within, [this](const Exchange& e) {
                  std::lock_guard<std::mutex> lock(mutex);
                  outcome = e;
                  doneAt = Clock::now();
              }))
    {
    }
    bool done() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return outcome.has_value();
    }
    Exchange result() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return *outcome;
    }
    mutable std::mutex mutex;
    std::optional<Exchange> outcome;
    Clock::time_point doneAt;
    std::shared_ptr<velko_lines::ServedJob> job;
};

// Between two rounds a served request goes to its device, as its function
// says, and the line reads holding registers again after it.
TEST(LineWorker, AServedRequestGoesBetweenRoundsToItsDeviceWithItsFunction)
{
    Fixture f;
    f.line->performs = [] {
        Exchange e;
        e.ok = true;
        e.words = {7, 8};
        return e;
    };
    FakeDevice a(1, 0, milliseconds(200));
    FakeDevice b(2, 0, milliseconds(200));
    f.worker->setDevices({&a, &b});
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return a.polled() >= 1 && b.polled() >= 1; }));
    Served s(2, 4);
    f.worker->served()->submit(s.job);
    ASSERT_TRUE(waitFor([&] { return s.done(); }));
    f.worker->stop();
    EXPECT_TRUE(s.result().ok);
    EXPECT_EQ(s.result().words, (std::vector<std::uint16_t>{7, 8}));
    const auto calls = f.line->calls();
    const auto at = std::find(calls.begin(), calls.end(), "function 4");
    ASSERT_NE(at, calls.end());
    ASSERT_GE(at - calls.begin(), 2);
    ASSERT_GE(calls.end() - at, 3);
    EXPECT_EQ(*(at - 2), "slave 2");
    EXPECT_EQ(*(at - 1), "timeout 20");
    EXPECT_EQ(*(at + 1), "perform");
    EXPECT_EQ(*(at + 2), "function 3");
}

// No request reaches the line for an offline device or a slave the line
// does not have; one given up before its turn is not sent at all.
TEST(LineWorker, AServedRequestTheLineCannotServeFailsWithoutIt)
{
    Fixture f;
    FakeDevice dead(1, 0, std::chrono::seconds(60));
    dead.setHealth(velko_lines::DeviceHealth{}.afterFailed(1, 1000));
    dead.onPoll = [](Bus&) {};
    f.worker->setDevices({&dead});
    f.worker->start();
    Served offline(1);
    Served absent(5);
    Served givenUp(1);
    ASSERT_TRUE(givenUp.job->giveUp());
    f.worker->served()->submit(givenUp.job);
    f.worker->served()->submit(offline.job);
    f.worker->served()->submit(absent.job);
    ASSERT_TRUE(waitFor([&] { return offline.done() && absent.done(); }));
    f.worker->stop();
    EXPECT_EQ(offline.result().failure, velko_rtu::Failure::Timeout);
    EXPECT_EQ(offline.result().error, "device 1 is offline");
    EXPECT_EQ(absent.result().failure, velko_rtu::Failure::Request);
    EXPECT_FALSE(givenUp.done());
    EXPECT_FALSE(givenUp.job->start()) << "given up for good";
    EXPECT_EQ(f.line->count("perform"), 0);
}

// A flood of served requests takes no more of the line than its share:
// every served exchange holds the line 20 ms, and over the run they hold it
// at most a quarter of the time plus the budget's one-second share; the
// device's own rounds go on meanwhile.
TEST(LineWorker, ServedRequestsTakeNoMoreThanTheirShareOfTheLine)
{
    Fixture f;
    std::atomic<int> performs{0};
    f.line->performs = [&] {
        ++performs;
        std::this_thread::sleep_for(milliseconds(20));
        Exchange e;
        e.ok = true;
        e.words = {1, 2};
        return e;
    };
    FakeDevice d(1, 0, milliseconds(100));
    d.onPoll = [](Bus&) {};  // its rounds cost the line nothing
    f.worker->setServedShare(0.25);
    f.worker->setDevices({&d});
    std::vector<std::unique_ptr<Served>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<Served>(1, 3, std::chrono::seconds(30)));
        f.worker->served()->submit(flood.back()->job);
    }
    const auto started = Clock::now();
    f.worker->start();
    ASSERT_TRUE(waitFor([&] { return Clock::now() - started >= milliseconds(1500); }));
    f.worker->stop();
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const int served = static_cast<int>(std::count_if(
        flood.begin(), flood.end(), [](const auto& s) { return s->done(); }));
    EXPECT_EQ(served, performs.load());
    EXPECT_GE(served, 1);
    // Each served exchange took at least 20 ms of the line.
    EXPECT_LE(served * 20.0, 0.25 * elapsedMs + 250.0 + 20.0) << served << " in " << elapsedMs << " ms";
    EXPECT_GE(d.polled(), 3);
}

}  // namespace

namespace {

// A read that failed on the line is tried again up to the setting, and the
// exchange says how many more tries it took; a meter that answered with an
// exception, a lost line, a stop and a write are not tried again.
TEST(WithRetries, TriesAgainWhatTheLineFailedAndCountsTheTries)
{
    using velko_rtu::Failure;
    using Kind = SPModbus::RequestKind;
    const struct {
        const char* what;
        Kind kind;
        int retries;
        std::vector<Failure> outcomes;  // of the tries in turn; None: answered
        int tries;                      // made
        bool ok;
    } cases[] = {
        {"answered at once", Kind::ReadRegisters, 2, {Failure::None}, 1, true},
        {"answered at the third try", Kind::ReadRegisters, 2,
         {Failure::Timeout, Failure::Crc, Failure::None}, 3, true},
        {"every try fails", Kind::ReadRegisters, 2,
         {Failure::Timeout, Failure::Timeout, Failure::Reply}, 3, false},
        {"no retries set", Kind::ReadRegisters, 0, {Failure::Timeout}, 1, false},
        {"an exception reply", Kind::ReadRegisters, 2, {Failure::Exception}, 1, false},
        {"a lost line", Kind::ReadRegisters, 2, {Failure::LineLost}, 1, false},
        {"stopped", Kind::ReadRegisters, 2, {Failure::Stopped}, 1, false},
        {"a write", Kind::WriteRegister, 2, {Failure::Timeout}, 1, false},
    };
    for (const auto& c : cases) {
        SPModbus::Request request;
        request.kind = c.kind;
        std::size_t made = 0;
        const Exchange e = velko_lines::withRetries(request, c.retries, [&] {
            const Failure f = c.outcomes.at(made++);
            if (f == Failure::None) {
                Exchange ok;
                ok.ok = true;
                return ok;
            }
            return velko_lines::failedExchange(f, "failed");
        });
        EXPECT_EQ(made, static_cast<std::size_t>(c.tries)) << c.what;
        EXPECT_EQ(e.retries, c.tries - 1) << c.what;
        EXPECT_EQ(e.ok, c.ok) << c.what;
    }
}

}  // namespace

namespace {

using std::chrono::seconds;

// Holds whoever enters until let go (at the end of the test at the latest):
// a worker blocked for good, as a driver that never returns would leave it.
class Gate {
public:
    ~Gate() { open(); }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = Clock::now();
        inside_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // When the worker entered; false if it did not within the test's time.
    bool waitEntered(Clock::time_point& at)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool in = cv_.wait_for(lock, kWait, [this] { return inside_; });
        at = entered_;
        return in;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool inside_ = false;
    bool open_ = false;
    Clock::time_point entered_;
};

// A worker blocked for good falls silent, and the silence counts from the
// end of what it was known to be doing: at once when blocked between
// exchanges (in the driver), after the exchange's time-out, the request and
// the longest reply on the wire and a second to spare when blocked in an
// exchange, after its next round is due while it waits for it. Once it goes
// on, it is alive again. The silence is asked for at chosen times, so no
// case waits for it.
TEST(LineWorkerSilence, ABlockedWorkerFallsSilentAfterWhatItWasKnownToBeDoing)
{
    // Slave 1 has a time-out of 10 ms; at 9600 baud, 2 x 256 characters of
    // 11 bits take 586.7 ms.
    const auto exchange = milliseconds(10) + milliseconds(587) + seconds(1);
    {
        SCOPED_TRACE("blocked in the driver");
        Fixture f;
        Gate gate;
        FakeDevice d(1, 0, milliseconds(5));
        d.onPoll = [&](Bus&) { gate.pass(); };
        f.worker->setDevices({&d});
        f.worker->start();
        Clock::time_point at;
        ASSERT_TRUE(gate.waitEntered(at));
        EXPECT_GT(f.worker->silence(Clock::now() + milliseconds(1)), Clock::duration::zero());
        EXPECT_GE(f.worker->silence(at + seconds(30)), seconds(29));
        gate.open();
        EXPECT_TRUE(waitFor([&] { return f.worker->silence(Clock::now()) <= Clock::duration::zero(); }))
            << "alive again once it goes on";
        f.worker->stop();
        EXPECT_EQ(f.worker->silence(Clock::now() + seconds(100)), Clock::duration::zero())
            << "a worker that ended is not silent";
    }
    {
        SCOPED_TRACE("blocked in an exchange");
        Fixture f;
        Gate gate;
        f.line->performs = [&] {
            gate.pass();
            return Exchange{};
        };
        FakeDevice d(1, 0, milliseconds(5));
        f.worker->setDevices({&d});
        f.worker->start();
        Clock::time_point at;
        ASSERT_TRUE(gate.waitEntered(at));
        EXPECT_LE(f.worker->silence(at + exchange - milliseconds(300)), Clock::duration::zero());
        EXPECT_GT(f.worker->silence(at + exchange + milliseconds(20)), Clock::duration::zero());
        gate.open();
        f.worker->stop();
    }
    {
        SCOPED_TRACE("waiting for its next round");
        Fixture f;
        FakeDevice d(1, 0, seconds(60));
        f.worker->setDevices({&d});
        const auto started = Clock::now();
        f.worker->start();
        // Once in its wait, it is heard from at its next round.
        EXPECT_TRUE(waitFor([&] {
            return f.worker->silence(started + seconds(59)) <= Clock::duration::zero();
        }));
        EXPECT_GT(f.worker->silence(Clock::now() + seconds(61)), Clock::duration::zero());
        f.worker->stop();
    }
}

// A meter that never answers within its time-out and an adapter that is not
// there keep the worker busy or backing off, never silent: sampled all the
// while, the silence stays far below a watchdog's interval.
TEST(LineWorkerSilence, ADeadMeterOrAnAbsentAdapterNeverSilencesTheWorker)
{
    const auto watch = [](Fixture& f, FakeDevice& d, const std::function<bool()>& enough) {
        f.worker->setDevices({&d});
        f.worker->start();
        Clock::duration loudest = -seconds(1000);
        const auto until = Clock::now() + kWait;
        while (!enough() && Clock::now() < until) {
            loudest = std::max(loudest, f.worker->silence(Clock::now()));
            std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_TRUE(enough());
        f.worker->stop();
        return loudest;
    };
    {
        SCOPED_TRACE("a dead meter");
        Fixture f;
        std::atomic<int> timeouts{0};
        // Each request waits out its time-out (10 x slave ms) and fails.
        FakeDevice d(30, 0, milliseconds(1));
        f.line->performs = [&] {
            std::this_thread::sleep_for(milliseconds(300));
            ++timeouts;
            return velko_lines::failedExchange(velko_rtu::Failure::Timeout, "Connection timed out");
        };
        EXPECT_LT(watch(f, d, [&] { return timeouts >= 4; }), milliseconds(250));
    }
    {
        SCOPED_TRACE("an absent adapter");
        Fixture f("/dev/ttyUSB9");
        std::atomic<int> tries{0};
        f.line->reopens = [&] {
            ++tries;
            throw velko_lines::LineError("/dev/ttyUSB9: No such file or directory");
        };
        FakeDevice d(1, 0, milliseconds(20));
        f.worker->startClosed();
        EXPECT_LT(watch(f, d, [&] { return tries >= 4 && d.missedRounds() >= 10; }),
                  milliseconds(250));
    }
}

}  // namespace
