// The runner's Modbus master against the simulated meter over a real
// pseudo-terminal: reads, write echoes, every fault, silence, line timing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tools/runner/bus_time.h"
#include "tools/runner/serial_line.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using velko_runner::Exchange;
using velko_runner::SerialLine;
using velko_sim::Fault;
using Clock = std::chrono::steady_clock;

SPModbus::Request readOf(int start, int count)
{
    return SPModbus::Request{SPModbus::RequestKind::ReadRegisters, start, count, {}};
}
SPModbus::Request writeOne(int reg, std::uint16_t value)
{
    return SPModbus::Request{SPModbus::RequestKind::WriteRegister, reg, 1, {value}};
}
SPModbus::Request writeMany(int start, std::vector<std::uint16_t> values)
{
    const int n = static_cast<int>(values.size());
    return SPModbus::Request{SPModbus::RequestKind::WriteRegisters, start, n, std::move(values)};
}

class LineTest : public testing::Test {
protected:
    void open(velko_sim::SimSettings s = {})
    {
        s.slowMs = 400;
        server = std::make_unique<velko_sim::SimServer>(model, s);
        velko_runner::LineSettings line;
        line.port = server->openPty();
        line.baud = s.baud;
        server->start();
        master = std::make_unique<SerialLine>(line);
        master->setSlave(s.slave);
        master->setTimeout(150);
    }
    void SetUp() override
    {
        model.pinAll();  // fixed values: what is read must equal what is held
        open();
    }
    void TearDown() override
    {
        master.reset();
        server.reset();
    }

    velko_sim::MeterModel model;
    std::unique_ptr<velko_sim::SimServer> server;
    std::unique_ptr<SerialLine> master;
};

TEST_F(LineTest, ReadsGiveTheHeldRegisters)
{
    model.set(0x0100, 22050);
    model.set(0x0121, 65535);
    const Exchange e = master->perform(readOf(256, 34));
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_EQ(e.words.size(), 34u);
    EXPECT_EQ(e.words[0], 22050);
    EXPECT_EQ(e.words[33], 65535);
    for (int i = 0; i < 34; ++i) {
        EXPECT_EQ(e.words[static_cast<std::size_t>(i)],
                  model.get(static_cast<std::uint16_t>(256 + i)));
    }
}

TEST_F(LineTest, WritesGiveWhatTheDeviceCompares)
{
    const Exchange one = master->perform(writeOne(37, 0));
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.words, std::vector<std::uint16_t>{0}) << "the echoed value";
    EXPECT_EQ(model.get(37), 0);

    const Exchange many = master->perform(writeMany(48, {11, 12, 13}));
    ASSERT_TRUE(many.ok) << many.error;
    EXPECT_EQ(many.words, (std::vector<std::uint16_t>{16, 3})) << "function code and count";
    EXPECT_EQ(model.get(50), 13);
}

TEST_F(LineTest, AWrongEchoReachesTheDeviceAsItCame)
{
    server->failNext(Fault::WrongEcho);
    EXPECT_TRUE(master->perform(readOf(0, 5)).ok) << "a wrong echo waits for a write";
    const Exchange one = master->perform(writeOne(32, 250));
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.words, std::vector<std::uint16_t>{251});

    server->failNext(Fault::WrongEcho);
    const Exchange many = master->perform(writeMany(32, {250, 800}));
    ASSERT_TRUE(many.ok) << many.error;
    EXPECT_EQ(many.words, (std::vector<std::uint16_t>{16, 3}));
}

TEST_F(LineTest, ARefusedWriteIsAnExceptionReply)
{
    const Exchange e = master->perform(writeOne(256, 1));
    EXPECT_FALSE(e.ok);
    EXPECT_NE(e.error.find("exception"), std::string::npos) << e.error;
}

class LineFault : public LineTest, public testing::WithParamInterface<Fault> {};

TEST_P(LineFault, FailsOneRequestAndTheNextSucceeds)
{
    server->failNext(GetParam());
    const Exchange bad = master->perform(readOf(304, 16));
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error.empty());
    // A late reply of the slow fault must not be taken for the next one.
    Exchange good;
    for (int attempt = 0; attempt < 5 && !good.ok; ++attempt) {
        good = master->perform(readOf(0, 5));
    }
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_EQ(good.words.size(), 5u);
    EXPECT_EQ(good.words[0], model.get(0));
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFault,
                         testing::Values(Fault::NoReply, Fault::BadCrc, Fault::Exception,
                                         Fault::Slow),
                         [](const auto& info) {
                             std::string n = velko_sim::faultName(info.param);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST_F(LineTest, FaultAtAGivenRequestNumber)
{
    server->failAt(Fault::NoReply, 2);
    EXPECT_TRUE(master->perform(readOf(0, 5)).ok);
    EXPECT_FALSE(master->perform(readOf(0, 5)).ok);
    EXPECT_TRUE(master->perform(readOf(0, 5)).ok);
}

TEST_F(LineTest, ASilentMeterTimesOutUntilItTalksAgain)
{
    server->setSilent(true);
    const auto t0 = Clock::now();
    const Exchange e = master->perform(readOf(0, 5));
    EXPECT_FALSE(e.ok);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140)) << "waited for the time-out";
    server->setSilent(false);
    EXPECT_TRUE(master->perform(readOf(0, 5)).ok);
}

TEST_F(LineTest, FaultRateOfOneFailsEveryRequest)
{
    server->setFaultRate(Fault::Exception, 1.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(master->perform(readOf(0, 5)).ok);
    }
    server->setFaultRate(Fault::Exception, 0.0);
    EXPECT_TRUE(master->perform(readOf(0, 5)).ok);
}

struct Framing {
    const char* name;
    char parity;
    int stopBits;
    int bits;  // a character on the bus
};

class LineTiming : public testing::TestWithParam<Framing> {};

// The simulated meter paces at the line's own framing, and the master's
// check that no reply is complete before it could have crossed the bus lets
// every true answer through.
TEST_P(LineTiming, ARoundTakesAtLeastItsBusTime)
{
    const Framing f = GetParam();
    velko_sim::MeterModel model;
    velko_sim::SimSettings s;
    s.lineTiming = true;
    s.parity = f.parity;
    s.stopBits = f.stopBits;
    velko_sim::SimServer server(model, s);
    velko_runner::LineSettings line;
    line.port = server.openPty();
    line.parity = f.parity;
    line.stopBits = f.stopBits;
    server.start();
    SerialLine master(line);
    master.setTimeout(1000);
    master.setArrivalCheck(true);

    const int counts[][2] = {{0, 5}, {32, 4}, {37, 2}, {48, 3}, {64, 1}, {256, 34}, {304, 16}};
    const auto t0 = Clock::now();
    for (const auto& c : counts) {
        const Exchange e = master.perform(readOf(c[0], c[1]));
        ASSERT_TRUE(e.ok) << e.error;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double bus = 270.0 * f.bits / 9600.0;  // seven exchanges, see BusTime
    EXPECT_DOUBLE_EQ(velko_runner::roundBusSeconds(9600, f.bits), bus);
    EXPECT_GE(seconds, bus);
    EXPECT_LT(seconds, bus + 0.3) << "paced, not stalled";
    std::printf("[ measured ] %s: seven reads with line timing: %.1f ms (bus time %.1f ms)\n",
                f.name, seconds * 1000.0, bus * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Framings, LineTiming,
                         testing::Values(Framing{"8N1", 'N', 1, 10}, Framing{"8E1", 'E', 1, 11},
                                         Framing{"8N2", 'N', 2, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
