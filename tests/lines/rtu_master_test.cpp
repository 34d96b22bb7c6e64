// The RTU master over a line in memory whose clock the test scripts: each
// case puts the reply's bytes on the line at given times after the request
// went out and checks what the master makes of them and when it is done,
// to the nanosecond. At 9600 baud 8N1 a character takes 1.04 ms: a read of
// 5 registers and its reply (8 + 15 characters) cross the bus in 24 ms, and
// the silence that ends a frame is 3.5 characters, 3.645834 ms (rounded up
// to the nanosecond: never shorter).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tools/lines/memory_transport.h"
#include "tools/lines/rtu_master.h"
#include "tools/rtu/frame.h"

namespace {

using velko_lines::Exchange;
using velko_lines::MemoryTransport;
using velko_lines::RtuMaster;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTimeoutMs = 100;
constexpr int kByteTimeoutMs = 20;
constexpr auto kGap = std::chrono::nanoseconds(3645834);  // 3.5 characters at 9600 8N1

SPModbus::Request readOf(int start, int count)
{
    return SPModbus::Request{SPModbus::RequestKind::ReadRegisters, start, count, {}};
}

// A read reply of slave 1 with `count` registers holding first, first+1, ...
Bytes reply(int count, std::uint16_t first, std::uint8_t slave = 1)
{
    std::vector<std::uint16_t> words;
    for (int i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint16_t>(first + i));
    }
    Bytes f;
    velko_rtu::readReply(f, slave, velko_rtu::kFcReadHolding, words.data(), words.size());
    velko_rtu::appendCrc(f);
    return f;
}

Bytes part(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

struct Line {
    explicit Line(bool arrivalCheck, int pauseMs = 0) : master(line, settings(pauseMs))
    {
        master.setSlave(1);
        master.setTimeout(kTimeoutMs);
        master.setByteTimeout(kByteTimeoutMs);
        master.setArrivalCheck(arrivalCheck);
    }
    static velko_lines::LineSettings settings(int pauseMs)
    {
        velko_lines::LineSettings s;
        s.pauseMs = pauseMs;
        return s;
    }
    // Bytes that arrive `ms` after each request goes out, by request.
    void answer(std::vector<std::vector<std::pair<int, Bytes>>> byRequest)
    {
        script = std::move(byRequest);
        line.onSend = [this](const Bytes&, Clock::time_point sent) {
            sentAt.push_back(sent);
            const std::size_t k = sentAt.size() - 1;
            if (k < script.size()) {
                for (const auto& a : script[k]) {
                    line.arrive(sent + milliseconds(a.first), a.second);
                }
            }
        };
    }
    long msSince(std::size_t request) const
    {
        return static_cast<long>(
            std::chrono::duration_cast<milliseconds>(line.now() - sentAt.at(request)).count());
    }
    Clock::duration since(std::size_t request) const { return line.now() - sentAt.at(request); }

    MemoryTransport line;
    RtuMaster master;
    std::vector<std::vector<std::pair<int, Bytes>>> script;
    std::vector<Clock::time_point> sentAt;
};

TEST(RtuMaster, ARepliesBytesAndTheirTimesDecideTheExchange)
{
    const Bytes r = reply(5, 40);
    struct Case {
        const char* name;
        bool arrivalCheck;
        std::vector<std::pair<int, Bytes>> arrivals;  // ms after the request went out
        const char* error;                            // empty: the reply is taken
        Clock::duration done;                         // when the exchange ends
    };
    const Case cases[] = {
        {"at the bus time, then the silence", true, {{24, r}}, "", milliseconds(24) + kGap},
        {"sooner than the bus allows", true, {{10, r}}, "late reply", milliseconds(10) + kGap},
        {"soon on a line that takes no time", false, {{10, r}}, "", milliseconds(10)},
        {"silence", true, {}, "timed out", milliseconds(kTimeoutMs)},
        {"first byte at the last moment",
         true,
         {{kTimeoutMs, r}},
         "",
         milliseconds(kTimeoutMs) + kGap},
        {"first byte after the time-out",
         true,
         {{kTimeoutMs + 1, r}},
         "timed out",
         milliseconds(kTimeoutMs)},
        {"in pieces within the byte time-out",
         true,
         {{24, part(r, 0, 5)}, {24 + kByteTimeoutMs, part(r, 5, r.size())}},
         "",
         milliseconds(24 + kByteTimeoutMs) + kGap},
        {"a piece after the byte time-out",
         true,
         {{24, part(r, 0, 5)}, {25 + kByteTimeoutMs, part(r, 5, r.size())}},
         "cut short after 5 bytes",
         milliseconds(24 + kByteTimeoutMs)},
        {"more within the silence after it",
         true,
         {{24, r}, {27, {0x00}}},
         "more bytes after",
         milliseconds(27)},
        {"another slave first",
         true,
         {{24, reply(5, 40, 2)}, {30, r}},
         "reply from slave 2",
         milliseconds(24)},
        {"the size of another read", true, {{30, reply(4, 40)}}, "reply of 8 bytes", milliseconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line l(c.arrivalCheck);
        l.answer({c.arrivals});
        const Exchange e = l.master.perform(readOf(0, 5));
        if (*c.error == '\0') {
            ASSERT_TRUE(e.ok) << e.error;
            EXPECT_EQ(e.words, (std::vector<std::uint16_t>{40, 41, 42, 43, 44}));
        } else {
            EXPECT_FALSE(e.ok);
            EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
        }
        EXPECT_EQ(l.since(0), c.done);
    }
}

// The silence after a reply is kept to the nanosecond, not rounded to whole
// milliseconds: a byte a microsecond before its end fails the reply, one a
// microsecond after it is the next request's to find on the line.
TEST(RtuMaster, TheSilenceAfterAReplyEndsWhenItsCharactersHavePassed)
{
    const Bytes r = reply(5, 40);
    for (const bool within : {true, false}) {
        SCOPED_TRACE(within ? "a byte within the silence" : "a byte after it");
        Line l(true);
        const auto stray = milliseconds(24) + kGap + std::chrono::microseconds(within ? -1 : 1);
        l.line.onSend = [&](const Bytes&, Clock::time_point sent) {
            l.sentAt.push_back(sent);
            if (l.sentAt.size() == 1) {
                l.line.arrive(sent + milliseconds(24), r);
                l.line.arrive(sent + stray, {0x00});
            }
        };
        const Exchange e = l.master.perform(readOf(0, 5));
        if (within) {
            EXPECT_FALSE(e.ok);
            EXPECT_NE(e.error.find("more bytes after"), std::string::npos) << e.error;
            EXPECT_EQ(l.since(0), stray);
        } else {
            ASSERT_TRUE(e.ok) << e.error;
            EXPECT_EQ(l.since(0), milliseconds(24) + kGap);
            l.line.advance(milliseconds(2));
            const Exchange next = l.master.perform(readOf(0, 5));
            EXPECT_FALSE(next.ok);
            EXPECT_NE(next.error.find("1 unexpected bytes"), std::string::npos) << next.error;
            EXPECT_EQ(l.sentAt.size(), 1u) << "the next request did not go out";
        }
    }
}

// The next read of a round follows the last reply's silence within less than
// a character: the line is not read before it goes out, since nothing can
// have come whole. What did come is still refused: a byte in front of the
// reply, a frame complete sooner than the bus allows. A character later the
// line is read first again, and the request does not go out.
TEST(RtuMaster, RightAfterTheSilenceWhatCameIsRefusedInTheReply)
{
    struct Case {
        const char* name;
        Clock::duration after;  // from the end of the first reply's silence to the next request
        Bytes stray;            // arrives half way
        bool sent;
        const char* error;
    };
    const Case cases[] = {
        {"a byte, within a character", std::chrono::microseconds(800), {0x01}, true,
         "cut short after 1 bytes"},
        {"a whole frame, within a character", std::chrono::microseconds(800), reply(5, 9), true,
         "late reply"},
        {"a byte, two characters later", std::chrono::microseconds(2100), {0x01}, false,
         "1 unexpected bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line l(true);
        l.answer({{{24, reply(5, 1)}}, {{24, reply(5, 2)}}});
        ASSERT_TRUE(l.master.perform(readOf(0, 5)).ok);
        l.line.arrive(l.line.now() + c.after / 2, c.stray);
        l.line.advance(c.after);
        const Exchange e = l.master.perform(readOf(0, 5));
        EXPECT_FALSE(e.ok) << "took " << (e.words.empty() ? -1 : e.words[0]);
        EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
        EXPECT_EQ(l.sentAt.size(), c.sent ? 2u : 1u);
    }
}

// After a time-out the line is read dry until it has been quiet for one
// time-out: the late reply that comes meanwhile is nobody's answer, and the
// next request goes out only then.
TEST(RtuMaster, ALateReplyIsReadDryBeforeTheNextRequestGoesOut)
{
    Line l(true);
    l.answer({{{kTimeoutMs + 50, reply(5, 500)}}, {{24, reply(5, 600)}}});
    EXPECT_FALSE(l.master.perform(readOf(0, 5)).ok);
    const Exchange second = l.master.perform(readOf(0, 5));
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.words[0], 600);
    ASSERT_EQ(l.sentAt.size(), 2u);
    EXPECT_EQ(l.sentAt[1] - l.sentAt[0], milliseconds(kTimeoutMs + 50 + kTimeoutMs))
        << "quiet for a whole time-out after the late reply";
}

// Bytes that come between two exchanges fail the next one at once; the
// one after it waits for the line to fall quiet and then gets its answer.
// On a line whose bytes take no time there is no silence to keep after a
// reply: it is taken as it completes, and bytes right behind it are the
// next request's to find.
TEST(RtuMaster, BytesBetweenExchangesFailTheNext)
{
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "a timed line" : "a line without timing");
        Line l(timed);
        const int replyMs = timed ? 24 : 10;
        l.answer({{{replyMs, reply(5, 1)}, {replyMs + (timed ? 16 : 1), {0x01, 0x03}}},
                  {{24, reply(5, 3)}}});
        ASSERT_TRUE(l.master.perform(readOf(0, 5)).ok);
        EXPECT_EQ(l.since(0), milliseconds(replyMs) + (timed ? kGap : Clock::duration::zero()));
        l.line.advance(milliseconds(timed ? 100 : 1));
        const Exchange stray = l.master.perform(readOf(0, 5));
        EXPECT_FALSE(stray.ok);
        EXPECT_NE(stray.error.find("2 unexpected bytes"), std::string::npos) << stray.error;
        EXPECT_EQ(l.sentAt.size(), 1u) << "the request did not go out";
        const Exchange after = l.master.perform(readOf(0, 5));
        ASSERT_TRUE(after.ok) << after.error;
        EXPECT_EQ(after.words[0], 3);
    }
}

// The pause keeps the line silent between a reply and the next request.
TEST(RtuMaster, APauseKeepsTheLineSilentBeforeTheNextRequest)
{
    Line l(true, 30);
    l.answer({{{24, reply(5, 1)}}, {{24, reply(5, 2)}}});
    ASSERT_TRUE(l.master.perform(readOf(0, 5)).ok);
    const auto firstDone = l.line.now();
    ASSERT_TRUE(l.master.perform(readOf(0, 5)).ok);
    EXPECT_EQ(l.sentAt[1] - firstDone, milliseconds(30));
}

// A frame that comes while the pause keeps the line silent came before the
// request: it is no answer to it (on a line that takes no time, nothing else
// would tell), and the request does not go out.
TEST(RtuMaster, WhatComesDuringThePauseIsNoAnswer)
{
    Line l(false, 30);
    l.answer({{{24, reply(5, 1)}, {40, reply(5, 1)}}, {{24, reply(5, 2)}}});
    ASSERT_TRUE(l.master.perform(readOf(0, 5)).ok);
    const Exchange during = l.master.perform(readOf(0, 5));
    EXPECT_FALSE(during.ok) << "the stray copy taken, words " << during.words.size();
    EXPECT_NE(during.error.find("15 unexpected bytes"), std::string::npos) << during.error;
    EXPECT_EQ(l.sentAt.size(), 1u) << "the request did not go out";
    const Exchange after = l.master.perform(readOf(0, 5));
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.words[0], 2);
}

// An interrupt ends the wait at once; every exchange fails at once until it
// is taken back, and then the line is first read dry (the answer may still
// come).
TEST(RtuMaster, AnInterruptEndsTheWaitAndTheLineSettlesAfter)
{
    Line l(true);
    l.answer({{{120, reply(5, 7)}}, {{24, reply(5, 8)}}});
    l.line.interruptAt(l.line.now() + milliseconds(50));
    const Exchange stopped = l.master.perform(readOf(0, 5));
    EXPECT_TRUE(stopped.stopped) << stopped.error;
    EXPECT_EQ(l.msSince(0), 50);
    EXPECT_TRUE(l.master.perform(readOf(0, 5)).stopped);
    l.line.resume();
    const Exchange again = l.master.perform(readOf(0, 5));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.words[0], 8);
    EXPECT_EQ(l.sentAt[1] - l.sentAt[0], milliseconds(120 + kTimeoutMs))
        << "the stopped request's answer read dry first";
}

TEST(RtuMaster, APortThatFailsIsALostLine)
{
    Line l(true);
    l.answer({{}});
    l.line.loseAt(l.line.now() + milliseconds(30));
    const Exchange e = l.master.perform(readOf(0, 5));
    EXPECT_TRUE(e.lineLost) << e.error;
    EXPECT_EQ(l.msSince(0), 30) << "not the time-out";
    l.line.close();
    EXPECT_TRUE(l.master.perform(readOf(0, 5)).lineLost) << "a closed line";
}

}  // namespace

namespace {

// A reply later than the time-out and the quiet after it lands after the
// next request went out. When that request's reply has its form, neither
// its bytes nor its timing tell it apart: the read goes out only after a
// fence of another form (read 0+4 before a read of 0+5) has been answered.
// Each step is one perform: the reads that go out in it, what answers each
// of them, and what the step gives.
TEST(RtuMaster, AReadWhoseReplyIsOwedGoesOutOnlyAfterAFence)
{
    struct Sent {
        const char* read;                             // "0+5": the request as it must go out
        std::vector<std::pair<int, Bytes>> arrivals;  // ms after it went out
    };
    struct Step {
        int slave;
        int start;
        int count;
        std::vector<Sent> sent;
        int first;  // the first word given; -1: the perform fails
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Bytes late = reply(5, 500);
    // 250 ms: after the time-out (100) and the quiet kept after it (100),
    // 50 ms after the next request went out, later than any bus time.
    const Case cases[] = {
        {"the late reply comes while the fence waits: refused, the read not sent",
         {{1, 0, 5, {{"0+5", {{250, late}}}}, -1},
          {1, 0, 5, {{"0+4", {}}}, -1},
          {1, 0, 5, {{"0+4", {{24, reply(4, 700)}}}, {"0+5", {{24, reply(5, 800)}}}}, 800}}},
        {"a meter that never sent it: the fence answered, then the read",
         {{1, 0, 5, {{"0+5", {}}}, -1},
          {1, 0, 5, {{"0+4", {{24, reply(4, 700)}}}, {"0+5", {{24, reply(5, 800)}}}}, 800}}},
        {"an owed reply read dry before the next request pays it: no fence",
         {{1, 0, 5, {{"0+5", {{150, late}}}}, -1}, {1, 0, 5, {{"0+5", {{24, reply(5, 800)}}}}, 800}}},
        {"a read of another form needs none, and its answer pays what the slave owed",
         {{1, 0, 5, {{"0+5", {}}}, -1},
          {1, 32, 4, {{"32+4", {{24, reply(4, 900)}}}}, 900},
          {1, 0, 5, {{"0+5", {{24, reply(5, 800)}}}}, 800}}},
        {"another slave's owed reply fences nothing of this one",
         {{2, 0, 5, {{"0+5", {}}}, -1}, {1, 0, 5, {{"0+5", {{24, reply(5, 800)}}}}, 800}}},
        {"a fence of a single register reads two",
         {{1, 64, 1, {{"64+1", {}}}, -1},
          {1, 64, 1, {{"64+2", {{24, reply(2, 10)}}}, {"64+1", {{24, reply(1, 11)}}}}, 11}}},
    };
    for (const bool arrivalCheck : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (arrivalCheck ? ", timed line" : ", pty"));
            Line l(arrivalCheck);
            std::vector<std::vector<std::pair<int, Bytes>>> script;
            std::vector<std::string> expectedSent;
            for (const auto& s : c.steps) {
                for (const auto& x : s.sent) {
                    script.push_back(x.arrivals);
                    expectedSent.push_back(x.read);
                }
            }
            l.answer(script);
            std::size_t sentBefore = 0;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                l.master.setSlave(s.slave);
                const Exchange e = l.master.perform(readOf(s.start, s.count));
                if (s.first < 0) {
                    EXPECT_FALSE(e.ok) << "step " << i << " took " << (e.words.empty() ? -1 : e.words[0]);
                } else {
                    ASSERT_TRUE(e.ok) << "step " << i << ": " << e.error;
                    EXPECT_EQ(e.words.at(0), s.first) << "step " << i;
                }
                EXPECT_EQ(l.sentAt.size() - sentBefore, s.sent.size()) << "step " << i;
                sentBefore = l.sentAt.size();
                l.line.advance(milliseconds(10));
            }
            std::vector<std::string> sent;
            for (const auto& f : l.line.sent()) {
                sent.push_back(std::to_string(velko_rtu::be16(&f[2])) + "+" +
                               std::to_string(velko_rtu::be16(&f[4])));
            }
            EXPECT_EQ(sent, expectedSent);
        }
    }
}

}  // namespace
