// The runner's lines end to end, with the real plug-in and simulated meters
// on pseudo-terminals: one line per device node whatever its name, a line
// whose node disappears and comes back, several meters on one line with one
// dead, the overrun warning, and a stop that does not wait for a time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/sim_line.h"
#include "tools/config/command_line.h"
#include "tools/lines/serial_line.h"

namespace {

using namespace std::chrono_literals;
using velko_runner::DeviceState;
using velko_runner::Runner;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;  // the most any step may take on a busy machine

using e2e::SimLine;

class Lines : public e2e::RunnerTest {
protected:
    std::string link(const std::string& name, const std::string& target)
    {
        const std::string path = dir.file(name);
        ::unlink(path.c_str());
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }
    bool hasWarning(const std::string& part) const
    {
        const auto w = sink.warnings();
        return std::any_of(w.begin(), w.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

// A link to the port is the same line: one thread polls both meters, and
// no frame is ever garbled by two masters talking at once.
TEST_F(Lines, AnAliasedPortIsTheSameLine)
{
    unsigned long garbled = 0;
    std::mutex m;
    std::vector<std::string> dropped;
    SimLine sim(2, [&](const std::string& line) {
        if (line.find("dropped") != std::string::npos) {
            std::lock_guard<std::mutex> lock(m);
            ++garbled;
            dropped.push_back(line);
        }
    });
    const std::string alias = link("by-id-meter", sim.port);
    auto a = device(1, sim.port, 1);
    auto b = device(2, alias, 2);
    a.intervalMs = b.intervalMs = 5;
    a.timeoutMs = b.timeoutMs = 1000;  // a loaded machine's stalls are no faults here
    auto c = config({a, b});
    c.rounds = 40;
    Runner runner(c, {&sink});
    runner.start();
    EXPECT_EQ(runner.lineCount(), 1u);
    ASSERT_TRUE(runner.waitUntil([&] { return runner.finished(); }, kWait));
    runner.join();
    EXPECT_EQ(runner.completedRounds(1), 40u);
    EXPECT_EQ(runner.completedRounds(2), 40u);
    // Two masters at once would garble frames: CRC errors, foreign replies.
    // A round lost to a stall is a time-out, and the reply it leaves late
    // may spoil at most the round after it.
    unsigned long timeouts = 0;
    std::vector<std::string> others;
    for (const auto& w : sink.warnings()) {
        if (w.find("round abandoned") == std::string::npos) {
            continue;
        }
        if (w.find(std::strerror(ETIMEDOUT)) != std::string::npos) {
            ++timeouts;
        } else {
            others.push_back(w);
        }
    }
    EXPECT_EQ(runner.failedRounds(1) + runner.failedRounds(2), timeouts + others.size());
    EXPECT_LE(others.size(), timeouts) << others.front();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(garbled, 0u) << (dropped.empty() ? "" : dropped.front());
}

TEST_F(Lines, ConflictingLinesAreRefused)
{
    SimLine sim(1);
    const std::string alias = link("alias", sim.port);
    const std::string aliasOfAlias = link("alias2", alias);
    struct Case {
        const char* name;
        velko_runner::DeviceConfig second;
        const char* error;
    };
    auto otherBaud = device(2, alias, 2);
    otherBaud.line.baud = 19200;
    auto otherRetries = device(2, aliasOfAlias, 2);
    otherRetries.line.retries = 2;
    auto nul = device(2, sim.port, 2);
    nul.line.port += std::string(1, '\0') + "x";
    const Case cases[] = {
        {"one slave twice through a link", device(2, alias, 1), "slave 1 on "},
        {"other settings through a link", otherBaud, "set up differently"},
        {"other tuning through two links", otherRetries, "set up differently"},
        {"a NUL byte", nul, "NUL byte"},
    };
    for (const auto& c : cases) {
        Runner runner(config({device(1, sim.port, 1), c.second}), {&sink});
        try {
            runner.start();
            ADD_FAILURE() << c.name << ": started";
        } catch (const velko_runner::RunnerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// The adapter is unplugged: its node goes, then a new one comes under the
// same name. The line is reopened with a back-off and the device polls on.
TEST_F(Lines, ALineWhoseNodeDisappearsAndReturnsResumes)
{
    auto first = std::make_unique<SimLine>(1);
    const std::string port = link("ttyUSB0", first->port);
    Runner runner(config({device(1, port, 1)}), {&sink});
    runner.start();
    ASSERT_TRUE(reaches(runner, 1, 3));

    first.reset();  // the node is gone
    ::unlink(port.c_str());
    ASSERT_TRUE(runner.waitUntil([&] { return hasWarning("lost"); }, kWait));
    ASSERT_TRUE(runner.waitUntil([&] { return runner.state(1) == DeviceState::Offline; }, kWait));
    std::this_thread::sleep_for(300ms);  // reopening fails a few times meanwhile

    SimLine second(1);
    link("ttyUSB0", second.port);
    const unsigned long before = runner.completedRounds(1);
    ASSERT_TRUE(reaches(runner, 1, before + 3));
    EXPECT_EQ(runner.state(1), DeviceState::Online);
    runner.stop();
    runner.join();
    EXPECT_TRUE(sink.hasEvent("line " + port + " reopened"));
    std::size_t lost = 0;
    for (const auto& w : sink.warnings()) {
        lost += w.find("line " + port + " lost") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lost, 1u) << "said once per change, not per failed reopening";
}

// An adapter not plugged in at start: the other line polls, its device is
// offline at once with the reason, and when the node appears (a link made
// to a live port) the device comes online without a restart.
TEST_F(Lines, AnAdapterAbsentAtStartComesOnlineWhenItsNodeAppears)
{
    SimLine live(1);
    SimLine later(1);
    const std::string absent = dir.file("ttyUSB9");
    Runner runner(config({device(1, live.port, 1), device(2, absent, 1)}), {&sink});
    runner.start();
    EXPECT_EQ(runner.state(2), DeviceState::Offline);
    ASSERT_TRUE(reaches(runner, 1, 3)) << "the live line runs";
    EXPECT_EQ(runner.completedRounds(2), 0u);
    EXPECT_EQ(later.server->requests(), 0u);
    EXPECT_TRUE(sink.hasEvent("device 2 offline: line " + absent + " cannot be opened: "));
    EXPECT_TRUE(hasWarning("line " + absent + " cannot be opened: "));

    link("ttyUSB9", later.port);
    ASSERT_TRUE(reaches(runner, 2, 2)) << "polled once its node is there";
    EXPECT_EQ(runner.state(2), DeviceState::Online);
    runner.stop();
    runner.join();
    EXPECT_TRUE(sink.hasEvent("line " + absent + " opened"));
}

// A gateway that does not listen yet at start, of either TCP kind: its
// device is offline at once with the reason, and online without a restart
// once the gateway listens on that port.
TEST_F(Lines, AGatewayUnreachableAtStartComesOnlineWhenItListens)
{
    const struct {
        const char* scheme;
        velko_sim::Framing framing;
    } kinds[] = {{"tcp://", velko_sim::Framing::Mbap}, {"rtu+tcp://", velko_sim::Framing::Rtu}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.scheme);
        // A port nothing listens on: taken from the system, then let go.
        std::string address;
        {
            velko_sim::MeterModel probe(1);
            velko_sim::SimServer s(probe, velko_sim::SimSettings{});
            address = s.listen("127.0.0.1:0", k.framing);
        }
        const std::string port = k.scheme + address;
        Runner runner(config({device(1, port, 1)}), {&sink});
        runner.start();
        EXPECT_EQ(runner.state(1), DeviceState::Offline);
        EXPECT_TRUE(sink.hasEvent("device 1 offline: line " + port + " cannot be opened: "));
        std::this_thread::sleep_for(300ms);  // a few tries meanwhile
        EXPECT_EQ(runner.completedRounds(1), 0u);

        velko_sim::MeterModel model(1);
        velko_sim::SimServer gateway(model, velko_sim::SimSettings{});
        ASSERT_EQ(gateway.listen(address, k.framing), address);
        gateway.start();
        ASSERT_TRUE(reaches(runner, 1, 2)) << "polled once the gateway listens";
        EXPECT_EQ(runner.state(1), DeviceState::Online);
        runner.stop();
        runner.join();
        EXPECT_TRUE(sink.hasEvent("line " + port + " opened"));
    }
}

// Three meters on one line, one dead: the other two keep their interval,
// the dead one goes offline and back online when it answers, and the
// rounds end.
TEST_F(Lines, ThreeMetersOnOneLineWithOneDead)
{
    SimLine sim(3);
    sim.server->setSilent(3, true);
    std::vector<velko_runner::DeviceConfig> devices;
    for (int i = 1; i <= 3; ++i) {
        auto d = device(static_cast<std::uint32_t>(i), sim.port, i);
        d.intervalMs = 200;
        d.timeoutMs = 30;
        devices.push_back(d);
    }
    auto c = config(devices);
    c.rounds = 12;
    Runner runner(c, {&sink});
    runner.start();
    ASSERT_TRUE(runner.waitUntil([&] { return runner.state(3) == DeviceState::Offline; }, kWait));
    // Every attempt of the dead meter came with a round of each live one,
    // give or take the one under way: devices on a line take turns by due
    // time, however slowly a loaded machine runs them. (Rounds per second of
    // wall time are not asserted: a busy machine makes no promise of them.)
    const unsigned long attempts = runner.failedRounds(3);
    EXPECT_GE(runner.completedRounds(1) + 1, attempts);
    EXPECT_GE(runner.completedRounds(2) + 1, attempts);
    EXPECT_EQ(runner.completedRounds(3), 0u);

    sim.server->setSilent(3, false);
    ASSERT_TRUE(runner.waitUntil([&] { return runner.state(3) == DeviceState::Online; }, kWait));
    ASSERT_TRUE(runner.waitUntil([&] { return runner.finished(); }, kWait));
    runner.join();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(runner.completedRounds(id), 12u) << "device " << id;
    }
    EXPECT_EQ(runner.failedRounds(1) + runner.failedRounds(2), 0u);
    EXPECT_GE(runner.failedRounds(3), 3u);
}

// Three meters on a line paced like a real one at 9600 baud, 1 s apart,
// the third configured but absent: once it is offline it is probed every
// 2, 4, 8 ... rounds, said once per new gap, and the two live meters keep
// their period. A probe with its time-out and the quiet kept after it
// costs the line about a second, so probing every round would stretch the
// period to about 1.5 s; the bound of 1.1 s over 8 rounds is far from what
// a loaded machine adds to a schedule kept by due times.
TEST_F(Lines, ADeadMeterCostsTheLiveOnesNoneOfTheirPeriod)
{
    std::vector<std::unique_ptr<velko_sim::MeterModel>> models;
    models.push_back(std::make_unique<velko_sim::MeterModel>(1));
    models.push_back(std::make_unique<velko_sim::MeterModel>(2));
    velko_sim::SimSettings s;
    s.slave = 1;
    s.lineTiming = true;
    velko_sim::SimServer server(*models[0], s);
    server.addSlave(2, *models[1]);
    const std::string port = server.openPty();
    server.start();
    std::vector<velko_runner::DeviceConfig> devices;
    for (int i = 1; i <= 3; ++i) {
        auto d = device(static_cast<std::uint32_t>(i), port, i);
        d.intervalMs = 1000;
        d.timeoutMs = 500;
        d.line.pacedPeer = true;
        devices.push_back(d);
    }
    Runner runner(config(devices), {&sink});
    runner.start();
    ASSERT_TRUE(runner.waitUntil([&] { return runner.state(3) == DeviceState::Offline; }, kWait));
    // The times of the live meter's next 9 rounds, as each is counted.
    std::vector<Clock::time_point> at;
    unsigned long seen = runner.completedRounds(1);
    ASSERT_TRUE(runner.waitUntil(
        [&] {
            const unsigned long n = runner.completedRounds(1);
            if (n != seen) {
                seen = n;
                at.push_back(Clock::now());
            }
            return at.size() >= 9;
        },
        kWait));
    const double periodS =
        std::chrono::duration<double>(at.back() - at.front()).count() / double(at.size() - 1);
    EXPECT_LE(periodS, 1.1) << "device 1's rounds, one every " << periodS << " s";
    const unsigned long probes = runner.failedRounds(3);
    runner.stop();
    runner.join();
    // 3 rounds to go offline, then probes 2 and 6 rounds later, in the 11
    // rounds or so this took; never one per round.
    EXPECT_GE(probes, 4u);
    EXPECT_LE(probes, 6u);
    EXPECT_GE(runner.completedRounds(2) + 1, runner.completedRounds(1));
    const auto said = [&](const std::string& line) {
        const auto e = sink.events();
        return std::count(e.begin(), e.end(), line);
    };
    EXPECT_EQ(said("device 3: offline, probed every 2 rounds (2 s) until it answers"), 1);
    EXPECT_EQ(said("device 3: offline, probed every 4 rounds (4 s) until it answers"), 1);
}

// A dead meter with a time-out longer than its interval makes the line run
// late: said once with the period it achieves, and again when it is back.
TEST_F(Lines, RunningPastTheIntervalIsSaidOnceAndItsEndToo)
{
    SimLine sim(1);
    sim.server->setSilent(true);
    auto d = device(1, sim.port, 1);
    d.intervalMs = 40;
    d.timeoutMs = 100;
    Runner runner(config({d}), {&sink});
    runner.start();
    const std::string head = "line " + sim.port + ": the rounds take longer than the interval";
    ASSERT_TRUE(runner.waitUntil([&] { return hasWarning(head); }, kWait));
    std::this_thread::sleep_for(500ms);
    sim.server->setSilent(false);
    ASSERT_TRUE(runner.waitUntil(
        [&] { return sink.hasEvent("every device is polled at its interval again"); }, kWait));
    runner.stop();
    runner.join();
    std::size_t said = 0;
    for (const auto& w : sink.warnings()) {
        if (w.find(head) != std::string::npos) {
            ++said;
            EXPECT_NE(w.find("device 1 is polled every "), std::string::npos) << w;
            EXPECT_NE(w.find(" ms instead of every 40 ms"), std::string::npos) << w;
        }
    }
    EXPECT_EQ(said, 1u);
}

// Stopping during an exchange with a 60 s time-out takes well under a second.
TEST_F(Lines, StopEndsAnExchangeAtOnce)
{
    SimLine sim(1);
    sim.server->setSilent(true);
    auto d = device(1, sim.port, 1);
    d.timeoutMs = 60000;
    Runner runner(config({d}), {&sink});
    runner.start();
    ASSERT_TRUE(runner.waitUntil([&] { return sim.server->requests() >= 1; }, kWait));
    std::this_thread::sleep_for(50ms);  // the master is waiting for the answer
    const auto t0 = Clock::now();
    runner.stop();
    runner.join();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(runner.failedRounds(1), 0u) << "a stopped round is not a failed one";
}

// ------------------------------------------------------ tuning of a line

velko_config::HostConfig parseArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), "velko-host");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return velko_config::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(LineTuning, FromTheCommandLineAndTheSiteFile)
{
    const auto port = parseArgs({"--port", "/dev/ttyS1", "--retries", "2", "--frame-pause", "15",
                                 "--rs485", "--rts", "down", "--rts-delay", "300"});
    ASSERT_EQ(port.run.devices.size(), 1u);
    const auto& l = port.run.devices[0].line;
    EXPECT_EQ(l.retries, 2);
    EXPECT_EQ(l.pauseMs, 15);
    EXPECT_TRUE(l.rs485);
    EXPECT_EQ(l.rts, velko_lines::RtsMode::Down);
    EXPECT_EQ(l.rtsDelayUs, 300);

    const auto plain = parseArgs({"--port", "/dev/ttyS1"});
    const auto& d = plain.run.devices[0].line;
    EXPECT_EQ(d.retries, 0);
    EXPECT_EQ(d.pauseMs, 0);
    EXPECT_FALSE(d.rs485);
    EXPECT_EQ(d.rts, velko_lines::RtsMode::None);
    EXPECT_EQ(d.rtsDelayUs, -1) << "libmodbus's own delay unless set";

    e2e::TempDir dir;
    const std::string site = dir.file("site.json");
    std::FILE* f = std::fopen(site.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"devices":[{"dataId":1,"port":"/dev/ttyS1","retries":1,"framePauseMs":5,
                  "rs485":true,"rts":"up","rtsDelayUs":0},
                 {"dataId":2,"port":"/dev/ttyS2"}]})",
               f);
    std::fclose(f);
    const auto cfg = parseArgs({"--config", site});
    ASSERT_EQ(cfg.run.devices.size(), 2u);
    EXPECT_EQ(cfg.run.devices[0].line.retries, 1);
    EXPECT_EQ(cfg.run.devices[0].line.pauseMs, 5);
    EXPECT_TRUE(cfg.run.devices[0].line.rs485);
    EXPECT_EQ(cfg.run.devices[0].line.rts, velko_lines::RtsMode::Up);
    EXPECT_EQ(cfg.run.devices[0].line.rtsDelayUs, 0);
    EXPECT_EQ(cfg.run.devices[1].line.retries, 0);
}

TEST(LineTuning, BadValuesAreRefusedByName)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--port", "/dev/ttyS1", "--retries", "11"}, "--retries"},
        {{"--port", "/dev/ttyS1", "--retries", "-1"}, "--retries"},
        {{"--port", "/dev/ttyS1", "--frame-pause", "x"}, "--frame-pause"},
        {{"--port", "/dev/ttyS1", "--rts", "sideways"}, "is not up, down or none"},
        {{"--port", "/dev/ttyS1", "--meters", "2"}, "--meters goes with --simulate"},
        {{"--simulate", "--slave", "246", "--meters", "3"}, "run past the last one"},
    };
    for (const auto& c : cases) {
        try {
            parseArgs(c.args);
            ADD_FAILURE() << c.args.back() << ": accepted";
        } catch (const velko_common::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    e2e::TempDir dir;
    const std::string site = dir.file("site.json");
    const char* bad[][2] = {
        {R"({"devices":[{"dataId":1,"port":"/dev/ttyS1","rs485":"yes"}]})", "rs485"},
        {R"({"devices":[{"dataId":1,"port":"/dev/ttyS1","rts":"left"}]})", "rts"},
        {R"({"devices":[{"dataId":1,"port":"/dev/ttyS1","retries":99}]})", "retries"},
        {R"({"devices":[{"dataId":1,"port":"/dev/ttyS1","framePause":1}]})", "framePause"},
    };
    for (const auto& b : bad) {
        std::FILE* f = std::fopen(site.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(b[0], f);
        std::fclose(f);
        try {
            parseArgs({"--config", site});
            ADD_FAILURE() << b[0] << ": accepted";
        } catch (const velko_common::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(b[1]), std::string::npos) << e.what();
        }
    }
}

TEST(LineTuning, SimulatedMetersOnOneLine)
{
    const auto cl = parseArgs({"--simulate", "--meters", "3", "--slave", "4", "--data-id", "10"});
    ASSERT_EQ(cl.run.devices.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cl.run.devices[static_cast<std::size_t>(i)].slave, 4 + i);
        EXPECT_EQ(cl.run.devices[static_cast<std::size_t>(i)].dataId,
                  static_cast<std::uint32_t>(10 + i));
    }
}

// A pseudo-terminal has no RS-485 mode: said when the line is opened.
TEST(LineTuning, AnAdapterWithoutRs485IsSaidSo)
{
    SimLine sim(1);
    velko_lines::LineSettings s;
    s.port = sim.port;
    s.rs485 = true;
    try {
        velko_lines::SerialLine line(s);
        ADD_FAILURE() << "opened";
    } catch (const velko_lines::LineError& e) {
        EXPECT_NE(std::string(e.what()).find("RS-485"), std::string::npos) << e.what();
    }
}

}  // namespace
