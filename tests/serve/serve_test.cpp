// The Modbus TCP face: a client's frames checked before anything reaches a
// line (a table of PDUs and the exception each gets), the unit ids' map, and
// the face over loopback with the line's worker played by the test, which
// takes the jobs from the line's queue and answers them in the order it
// chooses: answers go back by transaction id to their own client, a request
// not answered in time gets 0x0B at its deadline and never a second answer,
// writes pass only where allowed, reads young enough come from the last
// round without a job; the allowlist, framing loss, the per-client limit and
// the idle time-out close connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"
#include "tools/lines/line_worker.h"
#include "tools/rtu/frame.h"
#include "tools/serve/modbus_server.h"
#include "tools/serve/serve_directory.h"
#include "tools/serve/serve_request.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using velko_serve::ClientRequest;
using velko_serve::parseRequest;

Bytes mbap(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu, std::uint16_t protocol = 0)
{
    Bytes f;
    velko_rtu::appendBe16(f, tid);
    velko_rtu::appendBe16(f, protocol);
    velko_rtu::appendBe16(f, static_cast<std::uint16_t>(pdu.size() + 1));
    f.push_back(unit);
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

ClientRequest parsed(const Bytes& pdu)
{
    const Bytes f = mbap(0x1234, 5, pdu);
    return parseRequest(f.data(), f.size());
}

struct PduCase {
    const char* what;
    Bytes pdu;
    std::uint8_t exception;
    std::uint16_t start;
    std::uint16_t count;
};

TEST(ParseRequest, PassesOnlyWellFormedReadsAndWrites)
{
    const PduCase cases[] = {
        {"read holding", {3, 0x01, 0x00, 0, 2}, 0, 256, 2},
        {"read input, 125 registers", {4, 0, 0, 0, 125}, 0, 0, 125},
        {"read of 0", {3, 0, 0, 0, 0}, velko_rtu::kExIllegalValue, 0, 0},
        {"read of 126", {3, 0, 0, 0, 126}, velko_rtu::kExIllegalValue, 0, 0},
        {"read past the last register", {3, 0xFF, 0xFF, 0, 2}, velko_rtu::kExIllegalAddress, 0, 0},
        {"read of the last register", {3, 0xFF, 0xFF, 0, 1}, 0, 65535, 1},
        {"read a byte short", {3, 0, 0, 0}, velko_rtu::kExIllegalValue, 0, 0},
        {"read a byte long", {3, 0, 0, 0, 1, 0}, velko_rtu::kExIllegalValue, 0, 0},
        {"write single", {6, 0, 37, 0, 1}, 0, 37, 1},
        {"write single a byte long", {6, 0, 37, 0, 1, 0}, velko_rtu::kExIllegalValue, 0, 0},
        {"write multiple", {16, 0, 37, 0, 2, 4, 0, 1, 0, 2}, 0, 37, 2},
        {"write multiple, byte count wrong", {16, 0, 37, 0, 2, 3, 0, 1, 0, 2},
         velko_rtu::kExIllegalValue, 0, 0},
        {"write multiple, values short", {16, 0, 37, 0, 2, 4, 0, 1, 0}, velko_rtu::kExIllegalValue,
         0, 0},
        {"write multiple of 124", {16, 0, 0, 0, 124, 248}, velko_rtu::kExIllegalValue, 0, 0},
        {"write coil", {5, 0, 1, 0xFF, 0}, velko_rtu::kExIllegalFunction, 0, 0},
        {"read coils", {1, 0, 0, 0, 1}, velko_rtu::kExIllegalFunction, 0, 0},
        {"an exception code as function", {0x83, 0, 0, 0, 1}, velko_rtu::kExIllegalFunction, 0, 0},
        {"function alone", {3}, velko_rtu::kExIllegalValue, 0, 0},
    };
    for (const auto& c : cases) {
        const ClientRequest r = parsed(c.pdu);
        EXPECT_EQ(r.transaction, 0x1234) << c.what;
        EXPECT_EQ(r.unit, 5) << c.what;
        EXPECT_EQ(r.exception, c.exception) << c.what;
        if (c.exception == 0) {
            EXPECT_EQ(r.start, c.start) << c.what;
            EXPECT_EQ(r.count, c.count) << c.what;
        }
    }
    const ClientRequest w = parsed({16, 0, 37, 0, 2, 4, 0, 1, 0, 2});
    const SPModbus::Request q = w.lineRequest();
    EXPECT_EQ(q.kind, SPModbus::RequestKind::WriteRegisters);
    EXPECT_EQ(q.values, (std::vector<std::uint16_t>{1, 2}));
}

TEST(ParseRequest, AnswersKeepTheTransactionAndUnit)
{
    const ClientRequest r = parsed({4, 0x01, 0x00, 0, 2});
    Bytes out;
    velko_serve::readAnswer(out, r, {0x1122, 0x3344});
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 7, 5, 4, 4, 0x11, 0x22, 0x33, 0x44}));
    velko_serve::exceptionAnswer(out, r, 0x0B);
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 3, 5, 0x84, 0x0B}));
    const ClientRequest w = parsed({16, 0, 37, 0, 2, 4, 0, 1, 0, 2});
    velko_serve::writeAnswer(out, w, {16, 2});
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 6, 5, 16, 0, 37, 0, 2}));
}

velko_lines::ServedDevice device(std::uint32_t dataId, int slave, const std::string& port,
                                 std::shared_ptr<velko_lines::ServedQueue> queue = nullptr)
{
    return {dataId, slave, port, std::move(queue), nullptr};
}

TEST(ServeDirectory, ByTheFirstDeviceWithTheSlaveOrByTheUnitsMap)
{
    velko_serve::ServeDirectory bySlave({});
    const auto said = bySlave.update(
        {device(11, 1, "/dev/ttyA"), device(12, 2, "/dev/ttyA"), device(21, 1, "tcp://gw:502")});
    EXPECT_EQ(bySlave.find(1)->dataId, 11u);
    EXPECT_EQ(bySlave.find(2)->dataId, 12u);
    EXPECT_FALSE(bySlave.find(3));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("device 21"), std::string::npos) << said[0];

    velko_serve::ServeDirectory byMap({{1, 21}, {7, 11}, {8, 99}});
    const auto saidMap = byMap.update({device(11, 1, "/dev/ttyA"), device(21, 1, "tcp://gw:502")});
    EXPECT_EQ(byMap.find(1)->dataId, 21u);
    EXPECT_EQ(byMap.find(7)->dataId, 11u);
    EXPECT_FALSE(byMap.find(8));
    EXPECT_FALSE(byMap.find(2)) << "with a map, only its units";
    ASSERT_EQ(saidMap.size(), 1u);
    EXPECT_NE(saidMap[0].find("unit 8"), std::string::npos) << saidMap[0];
}

// The face over loopback; the test takes the jobs from the line's queue.
struct Face {
    explicit Face(velko_serve::ServeSettings s = {})
    {
        s.enabled = true;
        s.address = "127.0.0.1";
        s.port = 0;
        settings = s;
        directory = std::make_shared<velko_serve::ServeDirectory>(s.units);
        rounds = std::make_shared<velko_lines::RoundCache>();
        velko_lines::ServedDevice one{11, 1, "/dev/ttyA", queue, rounds};
        velko_lines::ServedDevice two{12, 2, "/dev/ttyA", queue, nullptr};
        directory->update({one, two});
        server = std::make_unique<velko_serve::ModbusServer>(
            s, directory, [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex);
                said.push_back(line);
            });
        address = "127.0.0.1:" + std::to_string(server->listen());
    }
    ~Face() { server->stop(); }

    // The next job on the line's queue, taken as the line's worker takes it.
    std::shared_ptr<velko_lines::ServedJob> take(milliseconds within = milliseconds(5000))
    {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            if (auto job = queue->front()) {
                queue->pop();
                if (job->start()) {
                    return job;
                }
                continue;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        return nullptr;
    }
    velko_events::UnitHealthEvent counts() const
    {
        velko_events::UnitHealthEvent e;
        server->counts(e);
        return e;
    }

    velko_lines::RunSignal signal;
    std::shared_ptr<velko_lines::ServedQueue> queue =
        std::make_shared<velko_lines::ServedQueue>(signal);
    velko_serve::ServeSettings settings;
    std::shared_ptr<velko_serve::ServeDirectory> directory;
    std::shared_ptr<velko_lines::RoundCache> rounds;
    std::unique_ptr<velko_serve::ModbusServer> server;
    std::string address;
    std::mutex mutex;
    std::vector<std::string> said;
};

velko_lines::Exchange words(std::vector<std::uint16_t> w)
{
    velko_lines::Exchange e;
    e.ok = true;
    e.words = std::move(w);
    return e;
}

Bytes readFrame(std::uint16_t tid, std::uint8_t unit, std::uint16_t start, std::uint16_t count,
                std::uint8_t function = 3)
{
    return mbap(tid, unit,
                {function, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                 static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// Two clients, the same transaction id each, answered in the other order:
// each gets its own words; the job carries the device's slave and the
// client's function.
TEST(ModbusServer, EachClientGetsItsOwnAnswers)
{
    Face f;
    TcpClient a(f.address);
    TcpClient b(f.address);
    a.send(readFrame(1, 1, 256, 1, 4));
    auto jobA = f.take();
    ASSERT_TRUE(jobA);
    b.send(readFrame(1, 2, 256, 2));
    auto jobB = f.take();
    ASSERT_TRUE(jobB);
    EXPECT_EQ(jobA->slave(), 1);
    EXPECT_EQ(jobA->readFunction(), 4);
    EXPECT_EQ(jobB->slave(), 2);
    EXPECT_EQ(jobB->readFunction(), 3);
    EXPECT_EQ(jobB->request().start, 256);
    EXPECT_EQ(jobB->request().count, 2);
    jobB->finish(words({0xBBBB, 0xBB02}));
    jobA->finish(words({0xAAAA}));
    EXPECT_EQ(b.receive(13, milliseconds(5000)),
              (Bytes{0, 1, 0, 0, 0, 7, 2, 3, 4, 0xBB, 0xBB, 0xBB, 0x02}));
    EXPECT_EQ(a.receive(11, milliseconds(5000)), (Bytes{0, 1, 0, 0, 0, 5, 1, 4, 2, 0xAA, 0xAA}));
    const auto e = f.counts();
    EXPECT_EQ(e.servedClients.at("127.0.0.1").served, 2u);
    EXPECT_EQ(e.servedDevices.at(11).served, 1u);
    EXPECT_EQ(e.servedDevices.at(12).served, 1u);
}

// A request the line does not answer by the face's time-out gets 0x0B then,
// and the line's late outcome no second answer; the meter's own exception
// passes as it came.
TEST(ModbusServer, ATimedOutRequestGets0x0BOnceAtItsDeadline)
{
    velko_serve::ServeSettings s;
    s.timeoutMs = 200;
    Face f(s);
    TcpClient c(f.address);
    const auto sent = Clock::now();
    c.send(readFrame(9, 1, 0, 5));
    auto job = f.take();
    ASSERT_TRUE(job);
    EXPECT_EQ(c.receive(9, milliseconds(5000)), (Bytes{0, 9, 0, 0, 0, 3, 1, 0x83, 0x0B}));
    const auto took = Clock::now() - sent;
    EXPECT_GE(took, milliseconds(190));
    job->finish(words({1, 2, 3, 4, 5}));
    EXPECT_TRUE(c.receive(1, milliseconds(300)).empty()) << "no second answer";
    c.send(readFrame(10, 1, 0, 5));
    job = f.take();
    ASSERT_TRUE(job);
    job->finish(velko_lines::failedExchange(velko_rtu::Failure::Exception, "exception reply"));
    velko_lines::Exchange ex = velko_lines::failedExchange(velko_rtu::Failure::Exception, "x");
    ex.exceptionCode = 2;
    c.send(readFrame(11, 1, 0, 5));
    job = f.take();
    ASSERT_TRUE(job);
    job->finish(ex);
    const Bytes got = c.receive(18, milliseconds(5000));
    EXPECT_EQ(got, (Bytes{0, 10, 0, 0, 0, 3, 1, 0x83, 0x0B, 0, 11, 0, 0, 0, 3, 1, 0x83, 0x02}));
    const auto e = f.counts();
    EXPECT_EQ(e.servedClients.at("127.0.0.1").timedOut, 2u);
    EXPECT_EQ(e.servedClients.at("127.0.0.1").served, 1u);
}

// Writes: refused with 0x01 outside the allowed registers of the device,
// passed within them and said with the client's address; an unknown unit
// gets 0x0A; none of the refused reaches the line.
TEST(ModbusServer, WritesPassOnlyWhereAllowed)
{
    velko_serve::ServeSettings s;
    s.writes = {{11, 37, 38}};
    Face f(s);
    TcpClient c(f.address);
    c.send(mbap(1, 2, {6, 0, 37, 0, 1}));              // device 12: none allowed
    c.send(mbap(2, 1, {16, 0, 37, 0, 3, 6, 0, 0, 0, 0, 0, 0}));  // 37..39
    c.send(mbap(3, 7, {3, 0, 0, 0, 1}));               // no unit 7
    EXPECT_EQ(c.receive(27, milliseconds(5000)),
              (Bytes{0, 1, 0, 0, 0, 3, 2, 0x86, 0x01, 0, 2, 0, 0, 0, 3, 1, 0x90, 0x01, 0, 3, 0, 0,
                     0, 3, 7, 0x83, 0x0A}));
    EXPECT_FALSE(f.queue->front());
    c.send(mbap(4, 1, {6, 0, 38, 0, 9}));
    auto job = f.take();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->request().kind, SPModbus::RequestKind::WriteRegister);
    EXPECT_EQ(job->request().values, (std::vector<std::uint16_t>{9}));
    job->finish(words({9}));
    EXPECT_EQ(c.receive(12, milliseconds(5000)), (Bytes{0, 4, 0, 0, 0, 6, 1, 6, 0, 38, 0, 9}));
    std::lock_guard<std::mutex> lock(f.mutex);
    ASSERT_EQ(f.said.size(), 1u);
    EXPECT_EQ(f.said[0].rfind("serve: 127.0.0.1:", 0), 0u) << f.said[0];
    EXPECT_NE(f.said[0].find("write 38=9 on device 11 (unit 1)"), std::string::npos) << f.said[0];
    const auto e = f.counts();
    EXPECT_EQ(e.servedClients.at("127.0.0.1").refused, 3u);
    EXPECT_EQ(e.servedDevices.at(12).refused, 1u);
}

// With an age set, a holding read within one read of the last round is
// answered from it, without a job; one older, of input registers, beyond
// the round's reads, or from a round before a write passed to the device
// goes to the line.
TEST(ModbusServer, YoungRoundsAnswerReadsTheyHold)
{
    velko_serve::ServeSettings s;
    s.roundMaxAgeMs = 500;
    s.writes = {{11, 0, 10}};
    Face f(s);
    auto round = std::make_shared<velko_lines::RoundRegisters>();
    round->completed = Clock::now();
    round->blocks = {{0, {10, 11, 12, 13, 14}}, {256, {100, 101, 102}}};
    f.rounds->publish(round);
    TcpClient c(f.address);
    c.send(readFrame(1, 1, 257, 2));
    EXPECT_EQ(c.receive(13, milliseconds(5000)),
              (Bytes{0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 101, 0, 102}));
    EXPECT_FALSE(f.queue->front());
    for (const Bytes& frame : {readFrame(2, 1, 257, 3), readFrame(3, 1, 257, 2, 4),
                               readFrame(4, 1, 4, 2)}) {
        c.send(frame);
        auto job = f.take();
        ASSERT_TRUE(job);
        job->finish(words(std::vector<std::uint16_t>(job->request().count, 7)));
    }
    auto old = std::make_shared<velko_lines::RoundRegisters>(*round);
    old->completed = Clock::now() - milliseconds(600);
    f.rounds->publish(old);
    c.send(readFrame(5, 1, 257, 2));
    auto job = f.take();
    ASSERT_TRUE(job) << "too old a round";
    job->finish(words({7, 7}));
    EXPECT_EQ(c.receive(15 + 13 + 13 + 13, milliseconds(5000)).size(), 54u);

    // A write passed: the round before it answers nothing, the next does.
    auto young = std::make_shared<velko_lines::RoundRegisters>(*round);
    young->completed = Clock::now();
    f.rounds->publish(young);
    c.send(mbap(6, 1, {6, 0, 1, 0, 99}));
    auto write = f.take();
    ASSERT_TRUE(write);
    c.send(readFrame(7, 1, 0, 2));
    job = f.take();
    ASSERT_TRUE(job) << "while the write is under way";
    job->finish(words({10, 99}));
    write->finish(words({99}));
    EXPECT_EQ(c.receive(12 + 13, milliseconds(5000)).size(), 25u);
    c.send(readFrame(8, 1, 0, 2));
    job = f.take();
    ASSERT_TRUE(job) << "the round is from before the write";
    job->finish(words({10, 99}));
    EXPECT_EQ(c.receive(13, milliseconds(5000)).size(), 13u);
    auto after = std::make_shared<velko_lines::RoundRegisters>(*young);
    after->completed = Clock::now() + milliseconds(1);
    after->blocks[0].second[1] = 99;
    f.rounds->publish(after);
    c.send(readFrame(9, 1, 0, 2));
    EXPECT_EQ(c.receive(13, milliseconds(5000)), (Bytes{0, 9, 0, 0, 0, 7, 1, 3, 4, 0, 10, 0, 99}));
    EXPECT_FALSE(f.queue->front());
}

// Connections closed: a client outside the allowlist at once, a stream that
// is no Modbus TCP without an answer, the longest idle one of a client at
// its limit for its new one, and an idle one at the time-out.
TEST(ModbusServer, ClosesWhatItMayNotServe)
{
    {
        velko_serve::ServeSettings s;
        s.clients = {"10.0.0.0/8"};
        Face f(s);
        TcpClient c(f.address);
        bool closed = false;
        c.receive(1, milliseconds(5000), &closed);
        EXPECT_TRUE(closed) << "not on the allowlist";
        EXPECT_EQ(f.counts().servedClients.at("127.0.0.1").refused, 1u);
    }
    velko_serve::ServeSettings s;
    s.maxClientConnections = 1;
    s.idleTimeoutS = 1;
    Face f(s);
    {
        TcpClient c(f.address);
        c.send(readFrame(1, 1, 0, 1, 3) /* protocol 0 */);
        auto job = f.take();
        ASSERT_TRUE(job);
        job->finish(words({1}));
        EXPECT_EQ(c.receive(11, milliseconds(5000)).size(), 11u);
        c.send(mbap(2, 1, {3, 0, 0, 0, 1}, 1));
        bool closed = false;
        EXPECT_TRUE(c.receive(1, milliseconds(5000), &closed).empty());
        EXPECT_TRUE(closed) << "protocol 1";
    }
    TcpClient first(f.address);
    std::this_thread::sleep_for(milliseconds(100));
    TcpClient second(f.address);
    bool closed = false;
    first.receive(1, milliseconds(5000), &closed);
    EXPECT_TRUE(closed) << "the client's idle connection gave way to its new one";
    closed = false;
    const auto since = Clock::now();
    second.receive(1, milliseconds(5000), &closed);
    EXPECT_TRUE(closed) << "idle";
    EXPECT_GE(Clock::now() - since, milliseconds(800));
}

TEST(BusBudget, GivesTheLineAtMostItsShare)
{
    velko_lines::BusBudget b(0.25);
    const auto t0 = Clock::now();
    EXPECT_EQ(b.readyAt(t0), t0);
    b.spent(t0, milliseconds(500));  // 250 ms of credit, 250 ms owed
    EXPECT_EQ(b.readyAt(t0), t0 + milliseconds(1000));
    EXPECT_EQ(b.readyAt(t0 + milliseconds(1000)), t0 + milliseconds(1000));
    // A long quiet spell leaves no more than a second's share.
    const auto t1 = t0 + std::chrono::seconds(100);
    b.spent(t1, milliseconds(260));
    EXPECT_EQ(b.readyAt(t1), t1 + milliseconds(40));
}

}  // namespace
