// The two TCP kinds of line (Modbus TCP, RTU frames over TCP) against the
// simulated meters behind a simulated gateway on loopback: exact readings
// of each slave, each fault as its kind, a late reply and a reply to
// another transaction never taken for the answer, the gateway gone and back,
// an idle connection the gateway closed, the connect time-out, an interrupt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tools/lines/line.h"
#include "tools/lines/line_identity.h"
#include "tools/lines/modbus_tcp_line.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using velko_lines::Exchange;
using velko_lines::Line;
using velko_lines::LineError;
using velko_rtu::Failure;
using velko_sim::Fault;
using velko_sim::Framing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far above how long a loaded machine keeps a runnable thread waiting: an
// answer sent at once is never late.
constexpr int kReplyMs = 1000;

SPModbus::Request readOf(int start, int count)
{
    return SPModbus::Request{SPModbus::RequestKind::ReadRegisters, start, count, {}};
}
SPModbus::Request writeOne(int reg, std::uint16_t value)
{
    return SPModbus::Request{SPModbus::RequestKind::WriteRegister, reg, 1, {value}};
}

struct Kind {
    const char* name;
    Framing framing;
    const char* scheme;
};
const Kind kKinds[] = {{"ModbusTcp", Framing::Mbap, "tcp://"},
                       {"RtuOverTcp", Framing::Rtu, "rtu+tcp://"}};

class TcpLine : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        // Each slave's registers hold numbers of its own: slave S has
        // S*1000+R at register R of the first block, S*1000+500+R at 0x100+R.
        for (std::uint16_t r = 0; r < 2; ++r) {
            one.set(r, static_cast<std::uint16_t>(1000 + r));
            two.set(r, static_cast<std::uint16_t>(2000 + r));
            one.set(static_cast<std::uint16_t>(0x100 + r), static_cast<std::uint16_t>(1500 + r));
            two.set(static_cast<std::uint16_t>(0x100 + r), static_cast<std::uint16_t>(2500 + r));
        }
        serve("127.0.0.1:0");
        open();
    }
    // The simulated gateway, at `address`.
    void serve(const std::string& address, velko_sim::SimSettings s = {})
    {
        s.slave = 1;
        s.slowMs = kReplyMs + 400;
        server = std::make_unique<velko_sim::SimServer>(one, s);
        server->addSlave(2, two);
        endpoint = server->listen(address, GetParam().framing);
        server->start();
    }
    void open()
    {
        velko_lines::LineSettings settings;
        settings.port = GetParam().scheme + endpoint;
        line = velko_lines::openLine(settings);
        line->setSlave(1);
        line->setTimeout(kReplyMs);
    }
    bool modbusTcp() const { return GetParam().framing == Framing::Mbap; }
    unsigned long discarded() const
    {
        return dynamic_cast<velko_lines::ModbusTcpLine&>(*line).discarded();
    }

    velko_sim::MeterModel one{1};
    velko_sim::MeterModel two{2};
    std::unique_ptr<velko_sim::SimServer> server;
    std::string endpoint;
    std::unique_ptr<Line> line;
};

TEST_P(TcpLine, EachSlaveGivesItsOwnRegisters)
{
    struct Case {
        int slave;
        int start;
        std::vector<std::uint16_t> words;
    };
    const Case cases[] = {
        {1, 0, {1000, 1001}},
        {2, 0, {2000, 2001}},
        {2, 0x100, {2500, 2501}},
        {1, 0x100, {1500, 1501}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slave " + std::to_string(c.slave) + " register " + std::to_string(c.start));
        line->setSlave(c.slave);
        const Exchange e = line->perform(readOf(c.start, 2));
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.words, c.words);
    }
}

TEST_P(TcpLine, WritesGiveTheEcho)
{
    const Exchange e = line->perform(writeOne(0x25, 1));
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.words, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(one.get(0x25), 1);
}

TEST_P(TcpLine, EachFaultIsToldByItsKindAndTheNextRequestSucceeds)
{
    struct Case {
        Fault fault;
        Failure rtu;        // over RTU frames
        Failure modbusTcp;  // over Modbus TCP
        int exceptionCode;  // over Modbus TCP
    };
    const Case cases[] = {
        {Fault::NoReply, Failure::Timeout, Failure::Timeout, 0},
        {Fault::Exception, Failure::Exception, Failure::Exception, 4},
        // Modbus TCP has no CRC: the gateway says its target failed to respond.
        {Fault::BadCrc, Failure::Crc, Failure::Exception, 0x0B},
    };
    line->setTimeout(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(velko_sim::faultName(c.fault));
        server->failNext(c.fault);
        const Exchange bad = line->perform(readOf(0, 2));
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.failure, modbusTcp() ? c.modbusTcp : c.rtu) << bad.error;
        if (modbusTcp() && c.exceptionCode != 0) {
            EXPECT_EQ(bad.exceptionCode, c.exceptionCode);
        }
        const Exchange next = line->perform(readOf(0x100, 2));
        ASSERT_TRUE(next.ok) << next.error;
        EXPECT_EQ(next.words, (std::vector<std::uint16_t>{1500, 1501}));
    }
}

TEST_P(TcpLine, ALateReplyIsNeverTakenForTheNextAnswer)
{
    // The first read's reply comes after its time-out, while the second
    // read waits: the second read gets its own registers or fails, and
    // never the first one's.
    line->setTimeout(300);
    server->failNext(Fault::Slow);
    const Exchange late = line->perform(readOf(0, 2));
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.failure, Failure::Timeout);
    line->setTimeout(kReplyMs + 1000);
    const Exchange next = line->perform(readOf(0x100, 2));
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.words, (std::vector<std::uint16_t>{1500, 1501}));
    if (modbusTcp()) {
        EXPECT_EQ(discarded(), 1u) << "discarded by its transaction id";
    }
}

// Transaction ids are Modbus TCP's own: RTU frames carry none.
class ModbusTcpLine : public TcpLine {};

TEST_P(ModbusTcpLine, AReplyToAnotherTransactionIsDiscarded)
{
    line->setTimeout(300);
    server->failNext(Fault::WrongTransaction);
    const Exchange e = line->perform(readOf(0, 2));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.failure, Failure::Timeout) << e.error;
    EXPECT_NE(e.error.find("1 replies to other transactions discarded"), std::string::npos)
        << e.error;
    EXPECT_EQ(discarded(), 1u);
    const Exchange next = line->perform(readOf(0, 2));
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.words, (std::vector<std::uint16_t>{1000, 1001}));
}

TEST_P(TcpLine, TheGatewayGoneAndBack)
{
    ASSERT_TRUE(line->perform(readOf(0, 2)).ok);
    const std::string address = endpoint;
    server.reset();
    const Exchange gone = line->perform(readOf(0, 2));
    EXPECT_FALSE(gone.ok);
    EXPECT_TRUE(gone.lineLost) << gone.error;
    line->close();
    EXPECT_THROW(line->reopen(), LineError) << "nothing listens there";
    serve(address);
    line->reopen();
    const Exchange back = line->perform(readOf(0, 2));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.words, (std::vector<std::uint16_t>{1000, 1001}));
}

TEST_P(TcpLine, AnIdleConnectionTheGatewayClosedIsOpenedAgainWithoutAFailure)
{
    const std::string address = endpoint;
    server.reset();
    velko_sim::SimSettings s;
    s.idleCloseMs = 100;
    serve(address, s);
    line->close();
    line->reopen();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Well past the gateway's idle time: it has closed the connection.
        std::this_thread::sleep_for(milliseconds(400));
        const Exchange e = line->perform(readOf(0, 2));
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.words, (std::vector<std::uint16_t>{1000, 1001}));
    }
}

TEST_P(TcpLine, AnInterruptEndsTheWaitAtOnce)
{
    server->setSilent(true);
    line->setTimeout(20000);
    std::thread stopper([this] {
        std::this_thread::sleep_for(milliseconds(200));
        line->interrupt();
    });
    const auto start = Clock::now();
    const Exchange e = line->perform(readOf(0, 2));
    stopper.join();
    EXPECT_TRUE(e.stopped);
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
    EXPECT_TRUE(line->perform(readOf(0, 2)).stopped) << "until it is taken back";
    line->resume();
    server->setSilent(false);
    // RTU frames: the line is read dry for one time-out first.
    line->setTimeout(300);
    EXPECT_TRUE(line->perform(readOf(0, 2)).ok);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TcpLine, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Kinds, ModbusTcpLine, testing::Values(kKinds[0]),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param.name; });

// A listening socket whose backlog is full: a connection to it waits for
// ever, as to a gateway that does not answer.
class FullListener {
public:
    FullListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        // Connections never accepted fill the backlog.
        for (int i = 0; i < 4; ++i) {
            fillers_.push_back(std::make_unique<NonBlockingConnect>(a));
        }
    }
    ~FullListener() { ::close(fd_); }
    std::string address;

private:
    struct NonBlockingConnect {
        explicit NonBlockingConnect(const sockaddr_in& a)
        {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)!::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        ~NonBlockingConnect() { ::close(fd); }
        int fd;
    };
    int fd_;
    std::vector<std::unique_ptr<NonBlockingConnect>> fillers_;
};

TEST(TcpConnect, WhatCannotBeReached)
{
    FullListener full;
    // A port nothing listens on: a listener taken and closed again.
    std::string refused;
    {
        FullListener gone;
        refused = gone.address;
    }
    struct Case {
        const char* name;
        std::string port;
        const char* says;
    };
    const Case cases[] = {
        {"no answer", "tcp://" + full.address, "no connection within 300 ms"},
        {"no answer, RTU", "rtu+tcp://" + full.address, "no connection within 300 ms"},
        {"refused", "tcp://" + refused, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velko_lines::LineSettings settings;
        settings.port = c.port;
        settings.connectTimeoutMs = 300;
        const auto start = Clock::now();
        try {
            velko_lines::openLine(settings);
            ADD_FAILURE() << "connected";
        } catch (const LineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.port + ": ", 0), 0u) << e.what();
        }
        EXPECT_LT(Clock::now() - start, milliseconds(5000));
    }
}

TEST(TcpIdentity, OneGatewayPortIsOneLineWhateverItsName)
{
    const auto id = [](const std::string& port) { return velko_lines::identifyLine(port); };
    EXPECT_TRUE(id("tcp://127.0.0.1:1502").known);
    EXPECT_EQ(id("tcp://localhost:1502"), id("tcp://127.0.0.1:1502"));
    EXPECT_EQ(id("rtu+tcp://127.0.0.1:1502"), id("tcp://127.0.0.1:1502"))
        << "one port of one gateway, whichever framing is asked for";
    EXPECT_FALSE(id("tcp://127.0.0.1:1503") == id("tcp://127.0.0.1:1502"));
    EXPECT_FALSE(id("tcp://127.0.0.2:1502") == id("tcp://127.0.0.1:1502"));
    EXPECT_FALSE(id("tcp://127.0.0.1:1502") == id("/dev/null"));
}

}  // namespace
