// The simulated meters behind a simulated gateway: Modbus TCP (MBAP) and RTU
// frames over TCP on loopback, read by a client of the test's own whose
// expected bytes are written out here: the reply to each request, each fault,
// several slaves on one port, several clients at once, line timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tools/rtu/frame.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using velko_sim::Fault;
using velko_sim::Framing;
using std::chrono::milliseconds;

constexpr milliseconds kAnswer{2000};  // an answer sent at once comes well within this
constexpr milliseconds kSilence{300};  // no answer: nothing came in this long
// Every test's server gets this delay through start(). It has to stay well below kAnswer, or the
// wait for a slow reply would run out before the reply came.
constexpr int kSlowMs = 600;

// Takes the frame by value, so the caller's bytes stay as they are and the copy comes back two CRC
// bytes longer: a 6-byte read request goes out as 8 bytes.
Bytes withCrc(Bytes frame)
{
    velko_rtu::appendCrc(frame);
    return frame;
}

// Read of registers 0 and 1, by transaction id and unit id.
Bytes mbapRead(std::uint16_t tid, std::uint8_t unit)
{
    // MBAP numbers go high byte first, so id 0x1234 becomes 0x12, 0x34. The 6 is the length field:
    // it counts the unit id and the five bytes of the read after it, not the six bytes before.
    return {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0, 0, 6,
            unit, 0x03, 0x00, 0x00, 0x00, 0x02};
}

// One server with two slaves and two listeners, one for each framing. The addresses in mbap and
// rtu are empty until start() has run, so a test calls it before it makes a client. The models are
// declared before the server and so outlive it.
class SimTcp : public testing::Test {
protected:
    void SetUp() override
    {
        // Registers 0 and 1 hold each slave's number twice: 0x0101 0x0102 at
        // slave 1, 0x0201 0x0202 at slave 2.
        one.set(0, 0x0101);
        one.set(1, 0x0102);
        two.set(0, 0x0201);
        two.set(1, 0x0202);
    }
    // Takes settings so that a test can change the baud rate, line timing or client limit; slave
    // and slowMs are overwritten here whatever the caller put in them.
    void start(velko_sim::SimSettings s = {})
    {
        s.slave = 1;
        s.slowMs = kSlowMs;
        server = std::make_unique<velko_sim::SimServer>(one, s);
        server->addSlave(2, two);
        // Port 0 lets the system pick a free port, so clients must connect to the address listen()
        // returns, not to the one passed in.
        mbap = server->listen("127.0.0.1:0", Framing::Mbap);
        rtu = server->listen("127.0.0.1:0", Framing::Rtu);
        server->start();
    }
    void TearDown() override { server.reset(); }

    velko_sim::MeterModel one{1};
    velko_sim::MeterModel two{2};
    std::unique_ptr<velko_sim::SimServer> server;
    std::string mbap;
    std::string rtu;
};

TEST_F(SimTcp, ModbusTcpRepliesByFault)
{
    struct Case {
        const char* name;
        Fault fault;
        Bytes reply;  // empty: none
    };
    // A good reply is 13 bytes: its length field, 7, counts unit, function, byte count and four
    // data bytes. The wrong id is the request's with its top bit flipped, 0x1234 to 0x9234. An
    // exception sets the top bit of the function, 0x03 to 0x83, and one code byte follows, hence
    // length 3.
    const Case cases[] = {
        {"a read", Fault::None, {0x12, 0x34, 0, 0, 0, 7, 2, 0x03, 4, 0x02, 0x01, 0x02, 0x02}},
        {"another transaction id",
         Fault::WrongTransaction,
         {0x92, 0x34, 0, 0, 0, 7, 2, 0x03, 4, 0x02, 0x01, 0x02, 0x02}},
        {"an exception reply", Fault::Exception, {0x12, 0x34, 0, 0, 0, 3, 2, 0x83, 0x04}},
        // No CRC to spoil: the gateway says the meter's answer did not reach it.
        {"a bad CRC on the bus behind", Fault::BadCrc, {0x12, 0x34, 0, 0, 0, 3, 2, 0x83, 0x0B}},
        {"no reply", Fault::NoReply, {}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client(mbap);
        // Set before the request is sent, so that it is in place when the request arrives.
        server->failNext(c.fault);
        client.send(mbapRead(0x1234, 2));
        // Where no reply is due, one byte is asked for: a single stray byte is enough to fail the
        // case.
        const Bytes got = client.receive(c.reply.empty() ? 1 : c.reply.size(),
                                         c.reply.empty() ? kSilence : kAnswer);
        EXPECT_EQ(got, c.reply);
        // The fault hit that request alone.
        client.send(mbapRead(0x1235, 1));
        EXPECT_EQ(client.receive(13, kAnswer),
                  (Bytes{0x12, 0x35, 0, 0, 0, 7, 1, 0x03, 4, 0x01, 0x01, 0x01, 0x02}));
    }
}

TEST_F(SimTcp, RtuOverTcpRepliesByFault)
{
    const Bytes request = withCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x02});
    const Bytes good = withCrc({0x02, 0x03, 0x04, 0x02, 0x01, 0x02, 0x02});
    Bytes spoilt = good;
    // Flipping the last byte breaks the CRC but keeps the length at 9, so the client still
    // receives a whole frame to compare.
    spoilt.back() ^= 0xFF;
    struct Case {
        const char* name;
        Fault fault;
        Bytes reply;
    };
    const Case cases[] = {
        {"a read", Fault::None, good},
        {"a bad CRC", Fault::BadCrc, spoilt},
        {"an exception reply", Fault::Exception, withCrc({0x02, 0x83, 0x04})},
        {"no reply", Fault::NoReply, {}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client(rtu);
        server->failNext(c.fault);
        client.send(request);
        EXPECT_EQ(client.receive(c.reply.empty() ? 1 : c.reply.size(),
                                 c.reply.empty() ? kSilence : kAnswer),
                  c.reply);
        client.send(request);
        EXPECT_EQ(client.receive(good.size(), kAnswer), good);
    }
}

TEST_F(SimTcp, AWrongTransactionIdWaitsForAModbusTcpRequest)
{
    start();
    // The RTU request goes first and must leave this fault pending; the Modbus TCP request after
    // it then gets id 0x8007 for its 7.
    server->failNext(Fault::WrongTransaction);
    TcpClient rtuClient(rtu);
    const Bytes good = withCrc({0x01, 0x03, 0x04, 0x01, 0x01, 0x01, 0x02});
    rtuClient.send(withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(rtuClient.receive(good.size(), kAnswer), good) << "RTU frames have no such id";
    TcpClient client(mbap);
    client.send(mbapRead(7, 1));
    EXPECT_EQ(client.receive(13, kAnswer),
              (Bytes{0x80, 0x07, 0, 0, 0, 7, 1, 0x03, 4, 0x01, 0x01, 0x01, 0x02}));
}

TEST_F(SimTcp, ASlowReplyComesAfterItsDelay)
{
    start();
    TcpClient client(mbap);
    server->failNext(Fault::Slow);
    // Read before the send, so the time measured can only be longer than the server's own delay,
    // never shorter.
    const auto sent = std::chrono::steady_clock::now();
    client.send(mbapRead(1, 1));
    EXPECT_TRUE(client.receive(1, milliseconds(kSlowMs / 2)).empty());
    EXPECT_EQ(client.receive(13, kAnswer).size(), 13u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(kSlowMs));
}

TEST_F(SimTcp, EachClientGetsItsOwnReplies)
{
    start();
    TcpClient a(mbap);
    TcpClient b(mbap);
    TcpClient c(rtu);
    // Every request is on its way before any reply is read.
    a.send(mbapRead(0xA001, 1));
    b.send(mbapRead(0xB001, 2));
    c.send(withCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x02}));
    a.send(mbapRead(0xA002, 2));
    EXPECT_EQ(b.receive(13, kAnswer),
              (Bytes{0xB0, 0x01, 0, 0, 0, 7, 2, 0x03, 4, 0x02, 0x01, 0x02, 0x02}));
    EXPECT_EQ(c.receive(9, kAnswer), withCrc({0x02, 0x03, 0x04, 0x02, 0x01, 0x02, 0x02}));
    // Two replies of 13 bytes in the order of the requests. Ids and slaves both differ, so a reply
    // swapped or sent to another client shows.
    EXPECT_EQ(a.receive(26, kAnswer),
              (Bytes{0xA0, 0x01, 0, 0, 0, 7, 1, 0x03, 4, 0x01, 0x01, 0x01, 0x02,
                     0xA0, 0x02, 0, 0, 0, 7, 2, 0x03, 4, 0x02, 0x01, 0x02, 0x02}));
    for (TcpClient* client : {&a, &b}) {
        EXPECT_TRUE(client->receive(1, kSilence).empty()) << "no reply more";
    }
}

TEST_F(SimTcp, WhatIsNotAnswered)
{
    start();
    struct Case {
        const char* name;
        bool modbusTcp;
        Bytes request;
        bool closes;  // the connection is closed
    };
    // The short request is complete by its own length field, 4, but has no register count. The
    // last two Modbus TCP cases have a bad header: protocol id 1, and length 0x0100, 256, where a
    // Modbus frame has at most 254. Only these two end the connection.
    const Case cases[] = {
        {"a unit no meter has", true, mbapRead(1, 9), false},
        {"a broadcast", true, {0, 1, 0, 0, 0, 6, 0, 0x06, 0x00, 0x25, 0x00, 0x01}, false},
        {"a request cut short inside its frame", true, {0, 1, 0, 0, 0, 4, 1, 0x03, 0x00, 0x00},
         false},
        {"another protocol than Modbus", true, {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 2}, true},
        {"a length no frame has", true, {0, 1, 0, 0, 1, 0, 1, 0x03, 0, 0, 0, 2}, true},
        {"an RTU frame for a slave not here", false, withCrc({0x09, 0x03, 0, 0, 0, 2}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client(c.modbusTcp ? mbap : rtu);
        client.send(c.request);
        bool closed = false;
        EXPECT_TRUE(client.receive(1, kSilence, &closed).empty());
        EXPECT_EQ(closed, c.closes);
        if (!c.closes) {
            // The connection still serves.
            const Bytes next = c.modbusTcp ? mbapRead(2, 1) : withCrc({0x01, 0x03, 0, 0, 0, 2});
            client.send(next);
            EXPECT_EQ(client.receive(c.modbusTcp ? 13 : 9, kAnswer).size(),
                      c.modbusTcp ? 13u : 9u);
        }
    }
}

TEST_F(SimTcp, ReplyIsPacedAtTheLineSpeedBehindTheGateway)
{
    velko_sim::SimSettings s;
    s.baud = 2400;
    s.lineTiming = true;
    start(s);
    // A read of 2 registers on the bus: an 8-byte request, the 3.5
    // characters of silence that end it, a 9-byte reply, 10 bits a
    // character: the reply's last byte comes 85.4 ms after the request.
    const milliseconds bus(static_cast<long>((8 + 3.5 + 9) * 10 * 1000 / 2400));
    for (const bool modbusTcp : {true, false}) {
        SCOPED_TRACE(modbusTcp ? "Modbus TCP" : "RTU over TCP");
        TcpClient client(modbusTcp ? mbap : rtu);
        const auto sent = std::chrono::steady_clock::now();
        client.send(modbusTcp ? mbapRead(3, 1) : withCrc({0x01, 0x03, 0, 0, 0, 2}));
        EXPECT_EQ(client.receive(modbusTcp ? 13 : 9, kAnswer).size(), modbusTcp ? 13u : 9u);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, bus);
    }
}

TEST_F(SimTcp, AOneClientGatewayClosesASecondClient)
{
    velko_sim::SimSettings s;
    s.maxClients = 1;
    start(s);
    TcpClient first(mbap);
    first.send(mbapRead(1, 1));
    // Reading this reply before the second client connects makes sure that the first one holds the
    // only place.
    ASSERT_EQ(first.receive(13, kAnswer).size(), 13u) << "the first one is served";
    TcpClient second(mbap);
    second.send(mbapRead(2, 1));
    bool closed = false;
    EXPECT_TRUE(second.receive(1, kAnswer, &closed).empty());
    EXPECT_TRUE(closed);
    first.send(mbapRead(3, 1));
    EXPECT_EQ(first.receive(13, kAnswer).size(), 13u) << "the first one still is";
}

TEST(SimListen, RefusesWhatIsNoAddress)
{
    velko_sim::MeterModel model;
    velko_sim::SimServer server(model, {});
    // In turn: no host, an empty port, an empty host, more than one colon, and a port that is no
    // number.
    for (const char* text : {"1502", "127.0.0.1:", ":1502", "::1:1502", "127.0.0.1:x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(server.listen(text, Framing::Mbap), std::invalid_argument);
    }
    // This one has the form of host and port, but 256 does not fit an address byte. It must throw
    // another type: std::invalid_argument is no std::runtime_error, so the two refusals cannot
    // pass for each other.
    EXPECT_THROW(server.listen("256.1.1.1:1502", Framing::Mbap), std::runtime_error);
}

}  // namespace
