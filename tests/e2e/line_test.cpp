// The runner's Modbus master against the simulated meter over a real
// pseudo-terminal: reads, write echoes, every fault, silence, line timing;
// against a scripted meter that sends late, foreign, split and doubled
// frames; and the simulated meters sharing one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tools/rtu/bus_time.h"
#include "tools/rtu/frame.h"
#include "tools/lines/serial_line.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using velko_rtu::Failure;
using velko_lines::Exchange;
using velko_lines::SerialLine;
using velko_sim::Fault;
using Clock = std::chrono::steady_clock;

// The master's response time-out against a meter thread: far above how long
// a loaded machine keeps a runnable thread waiting, so an answer the meter
// sends at once is never late.
constexpr int kReplyMs = 1000;
constexpr int kByteMs = 300;  // between two bytes of a reply, likewise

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
        s.slowMs = kReplyMs + 500;
        server = std::make_unique<velko_sim::SimServer>(model, s);
        velko_lines::LineSettings line;
        line.port = server->openPty();
        line.baud = s.baud;
        server->start();
        master = std::make_unique<SerialLine>(line);
        master->setSlave(s.slave);
        master->setTimeout(kReplyMs);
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

// The failure is told by its kind where the line finds it: no text is
// searched for it later.
TEST_P(LineFault, IsToldByItsKind)
{
    struct Expect {
        Fault fault;
        Failure failure;
        int exceptionCode;
    };
    const Expect expects[] = {{Fault::NoReply, Failure::Timeout, 0},
                              {Fault::BadCrc, Failure::Crc, 0},
                              {Fault::Exception, Failure::Exception, 4},
                              {Fault::Slow, Failure::Timeout, 0}};
    const auto it = std::find_if(std::begin(expects), std::end(expects),
                                 [](const Expect& x) { return x.fault == GetParam(); });
    ASSERT_NE(it, std::end(expects));
    server->failNext(GetParam());
    const Exchange bad = master->perform(readOf(0, 5));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.failure, it->failure) << bad.error;
    EXPECT_EQ(bad.exceptionCode, it->exceptionCode) << bad.error;
    EXPECT_FALSE(bad.lineLost);
    EXPECT_FALSE(bad.stopped);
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
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kReplyMs - 10))
        << "waited for the time-out";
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
    velko_lines::LineSettings line;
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
    EXPECT_DOUBLE_EQ(velko_rtu::roundBusSeconds(9600, f.bits), bus);
    EXPECT_GE(seconds, bus);
    EXPECT_LT(seconds, bus + 0.3) << "paced, not stalled";
    std::printf("[ measured ] %s: seven reads with line timing: %.1f ms (bus time %.1f ms)\n",
                f.name, seconds * 1000.0, bus * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Framings, LineTiming,
                         testing::Values(Framing{"8N1", 'N', 1, 10}, Framing{"8E1", 'E', 1, 11},
                                         Framing{"8N2", 'N', 2, 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- a scripted meter

using Bytes = std::vector<std::uint8_t>;

Bytes withCrc(Bytes frame)
{
    velko_rtu::appendCrc(frame);
    return frame;
}

// A read reply of slave `slave` with `count` registers holding first,
// first+1, ...
Bytes readReply(std::uint8_t slave, int count, std::uint16_t first)
{
    Bytes f{slave, velko_rtu::kFcReadHolding, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        velko_rtu::appendBe16(f, static_cast<std::uint16_t>(first + i));
    }
    return withCrc(f);
}

// The meter side of a raw pseudo-terminal, played by the test: it waits for
// each request and sends what the case says, when the case says.
class ScriptedLine : public testing::Test {
protected:
    void SetUp() override
    {
        meter_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(meter_, 0);
        char name[128];
        ASSERT_EQ(grantpt(meter_), 0);
        ASSERT_EQ(unlockpt(meter_), 0);
        ASSERT_EQ(ptsname_r(meter_, name, sizeof name), 0);
        holder_ = ::open(name, O_RDWR | O_NOCTTY);
        ASSERT_GE(holder_, 0);
        termios tio{};
        tcgetattr(holder_, &tio);
        cfmakeraw(&tio);
        tcsetattr(holder_, TCSANOW, &tio);
        velko_lines::LineSettings s;
        s.port = name;
        master = std::make_unique<SerialLine>(s);
        master->setSlave(1);
        master->setTimeout(kReplyMs);
        master->setByteTimeout(kByteMs);
    }
    void TearDown() override
    {
        master.reset();
        ::close(holder_);
        ::close(meter_);
    }

    // The request the master sent (8 bytes for a read), within `limit`.
    Bytes request(std::size_t bytes = 8, std::chrono::seconds limit = std::chrono::seconds(5))
    {
        Bytes got;
        const auto until = Clock::now() + limit;
        while (got.size() < bytes && Clock::now() < until) {
            pollfd p{meter_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                std::uint8_t b[64];
                const ssize_t n = ::read(meter_, b, sizeof b);
                if (n > 0) {
                    got.insert(got.end(), b, b + n);
                }
            }
        }
        return got;
    }
    void send(const Bytes& b) { ASSERT_EQ(::write(meter_, b.data(), b.size()), ssize_t(b.size())); }
    // Answers each read of slave 1 with its registers from `first` on, until
    // a read of `count` registers has been answered: a fence of another
    // count may come before it. The counts read, in order.
    std::vector<int> answerReads(int count, std::uint16_t first)
    {
        std::vector<int> counts;
        while (counts.size() < 3) {
            const Bytes r = request();
            if (r.size() < 8) {
                break;
            }
            counts.push_back(velko_rtu::be16(&r[4]));
            send(readReply(1, counts.back(), first));
            if (counts.back() == count) {
                break;
            }
        }
        return counts;
    }
    // Whether what the meter sent has reached the master's side of the line,
    // where the kernel hands it over on a thread of its own; seen through our
    // own handle on that side, without taking it.
    bool readable()
    {
        pollfd p{holder_, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }

    // Performs `r` while the meter thread runs `play`.
    template <typename Play>
    Exchange exchange(const SPModbus::Request& r, Play play)
    {
        std::thread meter(play);
        Exchange e = master->perform(r);
        meter.join();
        return e;
    }

    std::unique_ptr<SerialLine> master;
    int meter_ = -1;
    int holder_ = -1;
};

// Every frame that is not this request's answer fails the exchange, and the
// line is read dry before the next request, which then gets its own answer:
// after a fence, as the meter's own answer to the failed one may still come.
TEST_F(ScriptedLine, NothingButTheAnswerPasses)
{
    struct Case {
        const char* name;
        Bytes frame;  // sent once the request is in
        const char* error;
        Failure failure;
    };
    const Case cases[] = {
        {"another slave", readReply(2, 5, 100), "reply from slave 2", Failure::Reply},
        {"another function", withCrc({1, 0x04, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "reply of function 4", Failure::Reply},
        {"the size of another block", readReply(1, 34, 100), "reply of 68 bytes", Failure::Reply},
        {"bad CRC",
         [] {
             Bytes b = readReply(1, 5, 100);
             b.back() ^= 0xFF;
             return b;
         }(),
         "CRC error", Failure::Crc},
        {"doubled",
         [] {
             Bytes b = readReply(1, 5, 100);
             const Bytes again = b;
             b.insert(b.end(), again.begin(), again.end());
             return b;
         }(),
         "more bytes", Failure::Reply},
        {"cut short",
         [] {
             Bytes b = readReply(1, 5, 100);
             b.resize(7);
             return b;
         }(),
         "cut short", Failure::Reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange bad = exchange(readOf(0, 5), [&] {
            request();
            send(c.frame);
        });
        EXPECT_FALSE(bad.ok);
        EXPECT_NE(bad.error.find(c.error), std::string::npos) << bad.error;
        EXPECT_EQ(bad.failure, c.failure) << bad.error;

        std::vector<int> counts;
        const Exchange good = exchange(readOf(0, 5), [&] { counts = answerReads(5, 7); });
        ASSERT_TRUE(good.ok) << good.error;
        EXPECT_EQ(good.words, (std::vector<std::uint16_t>{7, 8, 9, 10, 11}));
        EXPECT_EQ(counts, (std::vector<int>{4, 5})) << "a fence of 4 registers first";
    }
}

TEST_F(ScriptedLine, AReplyInPiecesIsOneReply)
{
    const Exchange e = exchange(readOf(0, 5), [&] {
        request();
        const Bytes r = readReply(1, 5, 40);
        send(Bytes(r.begin(), r.begin() + 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send(Bytes(r.begin() + 2, r.begin() + 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send(Bytes(r.begin() + 9, r.end()));
    });
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.words, (std::vector<std::uint16_t>{40, 41, 42, 43, 44}));
}

// A reply that comes after the time-out arrives while the line is read dry:
// the next request gets its own answer, never the late one. The meter sends
// the late reply once the master has given up, and the next request goes
// out once it is on the line.
TEST_F(ScriptedLine, ALateReplyIsReadDryAfterTheTimeOut)
{
    std::atomic<bool> gaveUp{false};
    std::atomic<bool> lateSent{false};
    std::thread meter([&] {
        request();
        while (!gaveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        send(readReply(1, 5, 500));
        lateSent = true;
        const Bytes next = request(8, std::chrono::seconds(10));
        EXPECT_EQ(next.size(), 8u);
        send(readReply(1, 5, 600));
    });
    const Exchange first = master->perform(readOf(0, 5));
    gaveUp = true;
    EXPECT_FALSE(first.ok);
    while (!lateSent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(readable()) << "the late reply never reached the line";
    const auto t0 = Clock::now();
    const Exchange second = master->perform(readOf(0, 5));
    meter.join();
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.words[0], 600) << "the late reply was taken";
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kReplyMs - 10))
        << "a time-out of silence first";
}

// Bytes that arrive between two exchanges are nobody's answer, and cast
// doubt on the reply before them.
TEST_F(ScriptedLine, BytesBetweenExchangesFailTheNext)
{
    ASSERT_TRUE(exchange(readOf(0, 5), [&] {
                    request();
                    send(readReply(1, 5, 1));
                }).ok);
    send(readReply(1, 5, 2));
    ASSERT_TRUE(readable()) << "the stray reply never reached the line";
    const Exchange e = master->perform(readOf(0, 5));
    EXPECT_FALSE(e.ok);
    EXPECT_NE(e.error.find("unexpected bytes"), std::string::npos) << e.error;
    EXPECT_EQ(e.failure, Failure::Reply);
}

// On a real line a true answer cannot be complete before the request and
// the reply have crossed the bus: 8 + 15 characters at 300 baud are 767 ms,
// more than any thread of this test stalls, so an answer sent at once is
// always too soon, and one sent 800 ms after the request is in never is.
TEST_F(ScriptedLine, AReplySoonerThanTheBusAllowsIsALateOne)
{
    velko_lines::LineSettings s = master->settings();
    s.baud = 300;
    // A master of its own for each case: none waits for the line to settle.
    const auto slowMaster = [&] {
        master = std::make_unique<SerialLine>(s);
        master->setSlave(1);
        master->setTimeout(2000);
        master->setArrivalCheck(true);
    };
    const auto bus = std::chrono::duration<double>(23 * 10 / 300.0);

    slowMaster();
    const Exchange early = exchange(readOf(0, 5), [&] {
        request();
        send(readReply(1, 5, 1));
    });
    EXPECT_FALSE(early.ok);
    EXPECT_NE(early.error.find("late reply"), std::string::npos) << early.error;
    EXPECT_EQ(early.failure, Failure::Reply);

    slowMaster();
    Clock::time_point asked;
    const Exchange onTime = exchange(readOf(0, 5), [&] {
        request();
        asked = Clock::now();
        std::this_thread::sleep_for(bus + std::chrono::milliseconds(33));
        send(readReply(1, 5, 1));
    });
    EXPECT_TRUE(onTime.ok) << onTime.error << " ("
                           << std::chrono::duration<double>(Clock::now() - asked).count()
                           << " s after the request was in)";
}

TEST_F(ScriptedLine, ReadsAreTriedAgainAsSet)
{
    velko_lines::LineSettings s = master->settings();
    s.retries = 2;
    master = std::make_unique<SerialLine>(s);
    master->setTimeout(kReplyMs);
    std::atomic<int> asked{0};
    const Exchange e = exchange(readOf(0, 5), [&] {
        request();  // lost
        ++asked;
        request();  // a bad CRC
        ++asked;
        Bytes bad = readReply(1, 5, 3);
        bad.back() ^= 1;
        send(bad);
        request();
        ++asked;
        send(readReply(1, 5, 3));
    });
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(asked.load(), 3);
    EXPECT_EQ(e.words[0], 3);
    EXPECT_EQ(e.retries, 2);
}

// An exchange waiting on a 60 s time-out ends as soon as the line is
// interrupted.
TEST_F(ScriptedLine, AnInterruptEndsTheWaitAtOnce)
{
    master->setTimeout(60000);
    std::atomic<bool> asked{false};
    // The meter takes the request and never answers; once the request is
    // in, the master is waiting, and the interrupt comes.
    std::thread meter([&] {
        asked = request().size() == 8;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        master->interrupt();
    });
    const auto t0 = Clock::now();
    const Exchange e = master->perform(readOf(0, 5));
    const auto took = Clock::now() - t0;
    meter.join();
    EXPECT_TRUE(asked.load());
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(e.stopped) << e.error;
    EXPECT_EQ(e.failure, Failure::Stopped);
    EXPECT_LT(took, std::chrono::seconds(10)) << "not the 60 s time-out";
    EXPECT_TRUE(master->perform(readOf(0, 5)).stopped) << "later requests fail at once";

    // Taken back, the line first waits for silence (the answer may still
    // come), then works again.
    master->resume();
    master->setTimeout(kReplyMs);
    std::vector<int> counts;
    const Exchange again = exchange(readOf(0, 5), [&] { counts = answerReads(5, 9); });
    EXPECT_TRUE(again.ok) << again.error;
    EXPECT_EQ(counts, (std::vector<int>{4, 5})) << "the stopped read's answer is owed: a fence";
}

// A hang-up of the port is a lost line, not a time-out.
TEST_F(ScriptedLine, AHangUpIsALostLine)
{
    ::close(meter_);
    ::close(holder_);
    meter_ = ::open("/dev/null", O_RDONLY);
    holder_ = ::open("/dev/null", O_RDONLY);
    const auto t0 = Clock::now();
    const Exchange e = master->perform(readOf(0, 5));
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(e.lineLost) << e.error;
    EXPECT_EQ(e.failure, Failure::LineLost);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kReplyMs - 10)) << "no time-out waited";
}

// ------------------------------------------------- several slaves, one line

TEST(FrameLength, RequestsAndRepliesAreFramedByFunctionAndCrc)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int length;
        bool request;
    };
    const Bytes read = withCrc({1, 3, 0, 0, 0, 5});
    const Bytes reply = readReply(2, 5, 9);
    const Bytes single = withCrc({1, 6, 0, 37, 0, 1});
    const Bytes multi = withCrc({1, 0x10, 0, 32, 0, 2, 4, 0, 1, 0, 2});
    const Bytes multiEcho = withCrc({1, 0x10, 0, 32, 0, 2});
    const Bytes exception = withCrc({1, 0x83, 2});
    const Case cases[] = {
        {"read request", read, 8, true},
        {"read reply", reply, 15, false},
        {"write request", single, 8, true},
        {"write-multiple request", multi, 13, true},
        {"write-multiple echo", multiEcho, 8, false},
        {"exception reply", exception, 5, false},
        {"read request and more",
         [&] {
             Bytes b = read;
             b.insert(b.end(), single.begin(), single.end());
             return b;
         }(),
         8, true},
        {"half a reply", Bytes(reply.begin(), reply.begin() + 9), 0, false},
        {"one byte", Bytes{1}, 0, false},
        {"unknown function", withCrc({1, 0x2B, 0, 0}), -1, false},
        {"bad CRC",
         [&] {
             Bytes b = read;
             b.back() ^= 1;
             return b;
         }(),
         -1, false},
    };
    for (const auto& c : cases) {
        bool request = false;
        EXPECT_EQ(velko_sim::frameLength(c.bytes.data(), c.bytes.size(), request), c.length)
            << c.name;
        if (c.length > 0) {
            EXPECT_EQ(request, c.request) << c.name;
        }
    }
}

// Three meters on one line, each its own image; what goes to or comes from
// another address is passed over, and the next request is answered.
TEST(SharedLine, EachSlaveAnswersForItselfAlone)
{
    velko_sim::MeterModel models[3] = {velko_sim::MeterModel(1), velko_sim::MeterModel(2),
                                       velko_sim::MeterModel(3)};
    for (int i = 0; i < 3; ++i) {
        models[i].pinAll();
        models[i].set(0x0100, static_cast<std::uint16_t>(1000 + i));
    }
    velko_sim::SimSettings s;
    s.slave = 1;
    velko_sim::SimServer server(models[0], s);
    server.addSlave(2, models[1]);
    server.addSlave(3, models[2]);
    velko_lines::LineSettings line;
    line.port = server.openPty();
    server.start();
    SerialLine master(line);
    master.setTimeout(kReplyMs);

    for (int slave = 1; slave <= 3; ++slave) {
        master.setSlave(slave);
        const Exchange e = master.perform(readOf(256, 1));
        ASSERT_TRUE(e.ok) << "slave " << slave << ": " << e.error;
        EXPECT_EQ(e.words[0], 1000 + slave - 1);
    }
    // A request to an address nobody serves times out; the one after it,
    // to a served slave, is answered (not swallowed).
    master.setSlave(9);
    EXPECT_FALSE(master.perform(readOf(256, 1)).ok);
    master.setSlave(2);
    const Exchange after = master.perform(readOf(256, 1));
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.words[0], 1001);

    // One slave silent: the others answer on.
    server.setSilent(3, true);
    master.setSlave(3);
    EXPECT_FALSE(master.perform(readOf(256, 1)).ok);
    master.setSlave(1);
    EXPECT_TRUE(master.perform(readOf(256, 1)).ok);
    server.setSilent(3, false);
    master.setSlave(3);
    EXPECT_TRUE(master.perform(readOf(256, 1)).ok);
    // A write to slave 2 lands in slave 2's image only.
    master.setSlave(2);
    for (auto& m : models) {
        m.set(32, 250);
    }
    ASSERT_TRUE(master.perform(writeOne(32, 277)).ok);
    EXPECT_EQ(models[1].get(32), 277);
    EXPECT_EQ(models[0].get(32), 250);
    EXPECT_EQ(models[2].get(32), 250);
}

// The other slaves' replies on the bus are passed over too: a frame that
// reads as a reply is no request.
TEST(SharedLine, AnotherSlavesReplyIsPassedOver)
{
    velko_sim::MeterModel model;
    model.pinAll();
    velko_sim::SimServer server(model, velko_sim::SimSettings{});
    velko_lines::LineSettings line;
    line.port = server.openPty();
    server.start();
    const int fd = ::open(line.port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    // A reply of slave 1 itself (as another master would see it), then a request.
    Bytes bytes = readReply(1, 3, 5);
    const Bytes req = withCrc({1, 3, 0x01, 0x00, 0, 1});
    bytes.insert(bytes.end(), req.begin(), req.end());
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    Bytes got;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (got.size() < 7 && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            std::uint8_t b[64];
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n > 0) {
                got.insert(got.end(), b, b + n);
            }
        }
    }
    ::close(fd);
    ASSERT_EQ(got.size(), 7u) << "one answer, to the request alone";
    EXPECT_EQ(got[2], 2);
    EXPECT_EQ(velko_rtu::be16(&got[3]), model.get(0x0100));
    EXPECT_EQ(server.requests(), 1u);
}

}  // namespace
