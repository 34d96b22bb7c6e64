// The Modbus-RTU module on its own: the CRC against published frames and the
// bitwise rule, the request frames, the reply framer over good and bad
// replies, the kinds of failure as the outputs show them, and the bus time
// of the poll cycle the driver really runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tools/rtu/bus_time.h"
#include "tools/rtu/failure.h"
#include "tools/rtu/frame.h"
#include "tools/rtu/reply_framer.h"

namespace {

using namespace velko_rtu;

// CRC-16/MODBUS bit by bit, as the protocol states it: initial 0xFFFF, each
// byte XORed in, eight shifts right with 0xA001 XORed in after a 1 bit.
std::uint16_t referenceCrc(const Bytes& bytes)
{
    // The register never outgrows 16 bits: an XORed byte touches only the low eight, and each
    // shift brings in a zero at the top. A single byte 0x00 gives 0x40BF, and no bytes at all give
    // the initial 0xFFFF back.
    unsigned crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) {
            // The bit is read before the shift, because the shift drops it and the XOR depends on
            // it.
            const bool low = (crc & 1U) != 0;
            crc >>= 1;
            if (low) {
                crc ^= 0xA001U;
            }
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// A frame with the reference CRC appended, low byte first.
Bytes withCrc(Bytes frame)
{
    // The CRC is taken before the frame grows, so it covers the body alone. For 01 83 02 it is
    // 0xF1C0, which goes out as C0 F1.
    const std::uint16_t crc = referenceCrc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// The first argument is a copy, so the shared constants stay as they are and the same frame may be
// passed for both: the insert cannot invalidate the iterators it reads from.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n must not exceed the size of b, since the end iterator is not checked.
Bytes prefix(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Flips the lowest bit of the last byte, the high byte of the CRC. Address, function and data stay
// right, so a checker can refuse the result only for its CRC. The frame must not be empty.
Bytes flipLast(Bytes b)
{
    b.back() ^= 0x01;
    return b;
}

// ---------------------------------------------------------------------- CRC

constexpr std::uint8_t kCheckString[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
// Evaluated by the compiler, so a wrong CRC stops the build before a test can run. The brace list
// adds no terminating zero, which keeps sizeof at the nine characters.
static_assert(crc16(kCheckString, sizeof kCheckString) == 0x4B37,
              "the catalogued check value of CRC-16/MODBUS, at compile time");

// The CRC of these six bytes is 0xCDC5. Its low byte goes first, so C5 lands at index 6 and CD at
// index 7.
TEST(ModbusFrame, CrcOfAKnownFrame)
{
    // Read 10 holding registers from 0 at slave 1: 01 03 00 00 00 0A C5 CD.
    std::vector<std::uint8_t> frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    velko_rtu::appendCrc(frame);
    EXPECT_EQ(frame[6], 0xC5);
    EXPECT_EQ(frame[7], 0xCD);
}

TEST(Crc, OfPublishedFrames)
{
    // The two CRC bytes are listed in the order they go on the wire: 0x4B37 becomes low 0x37, then
    // high 0x4B.
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint8_t low;
        std::uint8_t high;
    };
    const Case cases[] = {
        {"the check string 123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x37, 0x4B},
        {"read 1 register from 0 at slave 1", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
        {"read 3 registers from 107 at slave 17", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
        {"its reply", {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40}, 0x49, 0xAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = c.bytes;
        appendCrc(frame);
        // Fatal, because the next two checks index the bytes just past the original ones and would
        // read out of range if nothing had been appended.
        ASSERT_EQ(frame.size(), c.bytes.size() + 2);
        EXPECT_EQ(frame[c.bytes.size()], c.low);
        EXPECT_EQ(frame[c.bytes.size() + 1], c.high);
        // Runs the check over the appended frame, so both functions must agree on the order of the
        // CRC bytes and not just on the value.
        EXPECT_TRUE(crcOk(frame.data(), frame.size()));
    }
}

// Holds crc16 to referenceCrc above, which shares no code with it. Starting from 0xFFFF, a lone
// byte v picks entry 0xFF ^ v of a bytewise table, so the 256 single bytes reach each entry once.
TEST(Crc, TheTableFollowsTheBitwiseRule)
{
    // Every byte value alone, then runs of every length up to a whole frame
    // and beyond, of bytes that vary.
    for (unsigned v = 0; v < 256; ++v) {
        const Bytes one{static_cast<std::uint8_t>(v)};
        ASSERT_EQ(crc16(one.data(), 1), referenceCrc(one)) << v;
    }
    Bytes run;
    std::uint32_t x = 12345;
    // The run is compared before it grows, so its size equals n at each check. The first pass
    // covers zero bytes, where the reference gives 0xFFFF.
    for (std::size_t n = 0; n <= kMaxFrameBytes + 8; ++n) {
        ASSERT_EQ(crc16(run.data(), run.size()), referenceCrc(run)) << n << " bytes";
        // A linear congruential step that wraps at 32 bits, which is well defined for an unsigned
        // type. The fixed seed gives the same bytes on every run, and bits 16 to 23 are used
        // because the low bits of such a generator repeat after short periods.
        x = x * 1103515245U + 12345U;
        run.push_back(static_cast<std::uint8_t>(x >> 16));
    }
}

TEST(Crc, EverySingleBitErrorIsCaught)
{
    const Bytes good =
        withCrc({0x01, 0x03, 0x0A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05});
    // The untouched frame has to pass first, or a crcOk that refused everything would satisfy the
    // loop below.
    ASSERT_TRUE(crcOk(good.data(), good.size()));
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each flip, so a frame carries exactly one wrong bit. 15 bytes of 8
            // bits make 120 bad frames, and those with the error in the CRC bytes themselves are
            // among them.
            Bytes bad = good;
            bad[i] ^= static_cast<std::uint8_t>(1U << bit);
            EXPECT_FALSE(crcOk(bad.data(), bad.size())) << "byte " << i << " bit " << bit;
        }
    }
    // A length below two must be refused before the last two bytes are taken as a CRC, or the
    // check would read in front of the buffer.
    EXPECT_FALSE(crcOk(good.data(), 1)) << "one byte holds no CRC";
}

// ------------------------------------------------------------------ requests

SPModbus::Request read(int start, int count)
{
    return {SPModbus::RequestKind::ReadRegisters, start, count, {}};
}
// The count is fixed at 1 whatever the number of values, so the table below can ask for a single
// write that has no value.
SPModbus::Request writeOne(int reg, std::vector<std::uint16_t> values)
{
    return {SPModbus::RequestKind::WriteRegister, reg, 1, std::move(values)};
}
// Count and values are passed apart so that they can disagree, as in writeMany(32, 2, {1}).
SPModbus::Request writeMany(int start, int count, std::vector<std::uint16_t> values)
{
    return {SPModbus::RequestKind::WriteRegisters, start, count, std::move(values)};
}

// Register and count go out high byte first, unlike the CRC: 256+34 becomes 01 00 00 22. A
// multiple write also carries its byte count, two per register, so 250 and 800 follow a 4 as 00 FA
// 03 20. The limits are tried from both sides for reads, where 125 passes and 126 does not; for
// multiple writes 124 is refused even though count and values agree.
TEST(FrameRequest, FramesWhatFitsAFrameAndRefusesTheRest)
{
    struct Case {
        const char* name;
        SPModbus::Request request;
        std::uint8_t slave;
        // An empty frame doubles as the mark of an expected refusal, so a row that should be
        // framed must list its bytes.
        Bytes frame;      // without its CRC; empty when refused
        const char* why;  // when refused
    };
    const Case cases[] = {
        {"read 256+34", read(256, 34), 1, {0x01, 0x03, 0x01, 0x00, 0x00, 0x22}, ""},
        {"read of the most registers", read(0, 125), 247, {0xF7, 0x03, 0x00, 0x00, 0x00, 0x7D}, ""},
        {"write 37=1", writeOne(37, {1}), 12, {0x0C, 0x06, 0x00, 0x25, 0x00, 0x01}, ""},
        {"write 32=250,800",
         writeMany(32, 2, {250, 800}),
         1,
         {0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x03, 0x20},
         ""},
        {"read of none", read(0, 0), 1, {}, "cannot read 0 registers at once"},
        {"read of too many", read(0, 126), 1, {}, "cannot read 126 registers at once"},
        {"write of no value", writeOne(37, {}), 1, {}, "no value to write"},
        {"fewer values than the count", writeMany(32, 2, {1}), 1, {}, "value count does not match"},
        {"write of too many",
         writeMany(0, 124, std::vector<std::uint16_t>(124, 1)),
         1,
         {},
         "value count does not match"},
        {"write of none", writeMany(0, 0, {}), 1, {}, "value count does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A frameRequest that appended to the buffer instead of replacing its content would leave
        // EE EE in front and fail the comparison.
        Bytes out{0xEE, 0xEE};  // whatever the buffer held before
        std::string why;
        const bool framed = frameRequest(c.request, c.slave, out, why);
        EXPECT_EQ(framed, !c.frame.empty());
        if (framed) {
            EXPECT_EQ(out, c.frame);
        } else {
            // After a refusal only the reason is compared; what the buffer then holds is left
            // open.
            EXPECT_EQ(why, c.why);
        }
    }
}

// ------------------------------------------------------ the reply expected

TEST(ExpectReply, TheReplyEachRequestCallsFor)
{
    // The requests are given without a CRC, while the expected reply length includes the reply's
    // own. A read takes 5 bytes plus 2 per register, so 34 registers make 73 and 125 make 255;
    // either write is answered by 8. Start and count are still reported when the length is 0. For
    // a single write the last two bytes are the value, so AB CD leaves the count at 1.
    struct Case {
        const char* name;
        Bytes request;
        std::uint8_t function;
        std::uint16_t start;
        std::uint16_t count;
        std::size_t bytes;  // 0: none this module frames
    };
    const Case cases[] = {
        {"read 256+34", {0x01, 0x03, 0x01, 0x00, 0x00, 0x22}, 0x03, 256, 34, 73},
        {"read of the most", {0x01, 0x03, 0x00, 0x00, 0x00, 0x7D}, 0x03, 0, 125, 255},
        {"read input 4+4", {0x01, 0x04, 0x00, 0x04, 0x00, 0x04}, 0x04, 4, 4, 13},
        {"single write", {0x01, 0x06, 0x00, 0x25, 0xAB, 0xCD}, 0x06, 37, 1, 8},
        {"multiple write", {0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04, 0, 1, 0, 2}, 0x10, 32, 2, 8},
        {"read of none", {0x01, 0x03, 0x00, 0x00, 0x00, 0x00}, 0x03, 0, 0, 0},
        {"read of too many", {0x01, 0x03, 0x00, 0x00, 0x00, 0x7E}, 0x03, 0, 126, 0},
        {"write of too many", {0x01, 0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}, 0x10, 0, 124, 0},
        {"a function not spoken", {0x01, 0x2B, 0x00, 0x00, 0x00, 0x01}, 0x2B, 0, 1, 0},
        {"an exception is no request", {0x01, 0x83, 0x00, 0x00, 0x00, 0x01}, 0x83, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Expected e = expectReply(c.request.data(), c.request.size());
        EXPECT_EQ(e.slave, c.request[0]);
        EXPECT_EQ(e.function, c.function);
        EXPECT_EQ(e.start, c.start);
        EXPECT_EQ(e.count, c.count);
        EXPECT_EQ(e.bytes, c.bytes);
    }
    // Five bytes end before the low byte of the count. A request this short must give length 0
    // instead of a count read past its end.
    const Bytes cut{0x01, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(expectReply(cut.data(), cut.size()).bytes, 0u) << "a request cut short";
}

// ------------------------------------------------------- the reply checked

const Bytes kRead5{0x01, 0x03, 0x00, 0x00, 0x00, 0x05};
// A single write is echoed whole, so the tests use these same six bytes, with a CRC, as its good
// reply.
const Bytes kWrite37{0x01, 0x06, 0x00, 0x25, 0x00, 0x01};
// The reply to a multiple write repeats only the first six bytes, without the byte count and the
// values.
const Bytes kWrite32x2{0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02};
// expectReply gives length 0 for function 0x2B, which makes checkReply refuse even an empty reply
// instead of waiting for more.
const Bytes kUnframed{0x01, 0x2B, 0x00, 0x00, 0x00, 0x01};
// Five registers holding 1 to 5: three head bytes, ten data bytes and the CRC, 15 in all. The cut,
// doubled and damaged replies in the tables are made from it.
const Bytes kGoodRead5 =
    withCrc({0x01, 0x03, 0x0A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05});

TEST(CheckReply, GoodAndBadReplies)
{
    // The rows fix which flaw is reported. Replies with a wrong address, function or byte count
    // mostly carry a valid CRC, so only the head can be at fault. Three bytes are enough for the
    // byte count: 0x44 is 68, not the 10 that five registers need. A foreign address is refused on
    // its first byte. An exception answers with the function plus 0x80, so 0x83 fits a read, while
    // 0x86 is reported as function 134.
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        Verdict verdict;
        // The length of the whole reply as far as the bytes so far tell it, and 0 while they do
        // not; it is not the number of bytes received.
        std::size_t length;  // checked unless Bad
        Failure failure;
        const char* text;
    };
    const Case cases[] = {
        {"a whole read reply", kRead5, kGoodRead5, Verdict::Complete, 15, Failure::None, ""},
        {"nothing yet", kRead5, {}, Verdict::NeedMore, 0, Failure::None, ""},
        {"short: its head", kRead5, prefix(kGoodRead5, 2), Verdict::NeedMore, 0, Failure::None, ""},
        {"short: all but the CRC", kRead5, prefix(kGoodRead5, 13), Verdict::NeedMore, 15,
         Failure::None, ""},
        {"long: a byte more", kRead5, concat(kGoodRead5, {0x00}), Verdict::Bad, 0, Failure::Reply,
         "more bytes than one reply"},
        {"long: the reply twice", kRead5, concat(kGoodRead5, kGoodRead5), Verdict::Bad, 0,
         Failure::Reply, "more bytes than one reply"},
        {"wrong address", kRead5, withCrc({0x02, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}),
         Verdict::Bad, 0, Failure::Reply, "reply from slave 2"},
        {"wrong address, told by its first byte",
         kRead5,
         {0x02},
         Verdict::Bad,
         0,
         Failure::Reply,
         "reply from slave 2"},
        {"wrong function", kRead5, withCrc({0x01, 0x04, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}),
         Verdict::Bad, 0, Failure::Reply, "reply of function 4"},
        {"byte count mismatch", kRead5, withCrc({0x01, 0x03, 0x08, 0, 1, 0, 2, 0, 3, 0, 4}),
         Verdict::Bad, 0, Failure::Reply, "reply of 8 bytes to a read of 5 registers"},
        {"byte count mismatch, told by its third byte",
         kRead5,
         {0x01, 0x03, 0x44},
         Verdict::Bad,
         0,
         Failure::Reply,
         "reply of 68 bytes to a read of 5 registers"},
        {"bad CRC", kRead5, flipLast(kGoodRead5), Verdict::Bad, 0, Failure::Crc, "CRC error"},
        {"exception reply", kRead5, withCrc({0x01, 0x83, 0x02}), Verdict::Complete, 5,
         Failure::Exception, ""},
        {"exception reply, short",
         kRead5,
         {0x01, 0x83, 0x02},
         Verdict::NeedMore,
         5,
         Failure::None,
         ""},
        {"exception reply, bad CRC", kRead5, flipLast(withCrc({0x01, 0x83, 0x02})), Verdict::Bad, 0,
         Failure::Crc, "CRC error"},
        {"exception reply to another function", kRead5, withCrc({0x01, 0x86, 0x02}), Verdict::Bad,
         0, Failure::Reply, "reply of function 134"},
        {"write echo", kWrite37, withCrc(kWrite37), Verdict::Complete, 8, Failure::None, ""},
        {"write echo, bad CRC", kWrite37, flipLast(withCrc(kWrite37)), Verdict::Bad, 0,
         Failure::Crc, "CRC error"},
        {"write-multiple echo", kWrite32x2, withCrc({0x01, 0x10, 0x00, 0x20, 0x00, 0x02}),
         Verdict::Complete, 8, Failure::None, ""},
        {"a read reply to a write", kWrite37, kGoodRead5, Verdict::Bad, 0, Failure::Reply,
         "reply of function 3"},
        {"a request no reply is framed for", kUnframed, withCrc(kUnframed), Verdict::Bad, 0,
         Failure::Reply, "no reply is framed for this request"},
        {"nothing yet, to a request no reply is framed for",
         kUnframed,
         {},
         Verdict::Bad,
         0,
         Failure::Reply,
         "no reply is framed for this request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Expected e = expectReply(c.request.data(), c.request.size());
        const ReplyCheck check = checkReply(e, c.reply.data(), c.reply.size());
        EXPECT_EQ(check.verdict, c.verdict);
        // A refused reply has no length to rely on, so none is compared.
        if (c.verdict != Verdict::Bad) {
            EXPECT_EQ(check.length, c.length);
        }
        // Complete does not mean success: a whole exception reply has that verdict and still gives
        // Failure::Exception. A reply that needs more bytes gives Failure::None, so callers have
        // to look at the verdict as well.
        EXPECT_EQ(check.failure(), c.failure);
        EXPECT_EQ(describe(e, check), c.text);
    }
}

TEST(CheckReply, AGoodReplyIsWaitedForToItsLastByteAndNotOneMore)
{
    // From the smallest read to the largest allowed. With 125 registers the byte count is 250,
    // which still fits its single byte.
    for (const int registers : {1, 5, 34, 125}) {
        SCOPED_TRACE(std::to_string(registers) + " registers");
        const Bytes request{0x07, 0x03, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(registers)};
        Bytes body{0x07, 0x03, static_cast<std::uint8_t>(2 * registers)};
        for (int i = 0; i < registers; ++i) {
            body.push_back(static_cast<std::uint8_t>(i));
            body.push_back(static_cast<std::uint8_t>(0xFF - i));
        }
        const Bytes reply = withCrc(body);
        // Address, function, byte count and two CRC bytes make the 5; one register thus gives 7
        // bytes and 125 give 255.
        const std::size_t whole = 5 + 2 * static_cast<std::size_t>(registers);
        ASSERT_EQ(reply.size(), whole);
        const Expected e = expectReply(request.data(), request.size());
        for (std::size_t n = 0; n < whole; ++n) {
            // The pointer leads to the whole reply but the length says n, so a check that looked
            // beyond n would find a complete frame and fail here.
            const ReplyCheck c = checkReply(e, reply.data(), n);
            ASSERT_EQ(c.verdict, Verdict::NeedMore) << n << " bytes";
            // The length is known once the byte count is in.
            ASSERT_EQ(c.length, n >= 3 ? whole : 0u) << n << " bytes";
        }
        EXPECT_EQ(checkReply(e, reply.data(), whole).verdict, Verdict::Complete);
        // The extra byte equals the slave's address and could pass for the start of a next reply.
        // It must still count as too long, and not be cut off or kept.
        const Bytes more = concat(reply, {0x07});
        EXPECT_EQ(checkReply(e, more.data(), more.size()).flaw, Flaw::TooLong);
    }
}

TEST(ReplyWords, WhatTheDeviceIsHanded)
{
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        Failure failure;
        // A read gives its registers and a single write the echoed value. A multiple write gives
        // {16, 2}: the function code and the register count from the echo, not the values written.
        std::vector<std::uint16_t> words;
        int exceptionCode;
        const char* why;
    };
    const Case cases[] = {
        {"read", kRead5, kGoodRead5, Failure::None, {1, 2, 3, 4, 5}, 0, ""},
        {"single write echoed", kWrite37, withCrc(kWrite37), Failure::None, {1}, 0, ""},
        // The device decides what a wrong value means; the line hands it over.
        {"single write echoed with another value",
         kWrite37,
         withCrc({0x01, 0x06, 0x00, 0x25, 0x00, 0x02}),
         Failure::None,
         {2},
         0,
         ""},
        {"multiple write echoed",
         kWrite32x2,
         withCrc({0x01, 0x10, 0x00, 0x20, 0x00, 0x02}),
         Failure::None,
         {16, 2},
         0,
         ""},
        {"write echoed at another register",
         kWrite37,
         withCrc({0x01, 0x06, 0x00, 0x26, 0x00, 0x01}),
         Failure::Reply,
         {},
         0,
         "reply echoes register 38, not 37"},
        {"multiple write echoed at another register",
         kWrite32x2,
         withCrc({0x01, 0x10, 0x00, 0x21, 0x00, 0x02}),
         Failure::Reply,
         {},
         0,
         "reply echoes register 33, not 32"},
        {"exception reply", kRead5, withCrc({0x01, 0x83, 0x02}), Failure::Exception, {}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Expected e = expectReply(c.request.data(), c.request.size());
        const ReplyCheck check = checkReply(e, c.reply.data(), c.reply.size());
        // Rows that echo the wrong register pass this stage too, because checkReply does not
        // compare the register. That is left to replyWords, which refuses 0x26 as 38 where 37 was
        // asked for.
        ASSERT_EQ(check.verdict, Verdict::Complete);
        std::vector<std::uint16_t> words{0xDEAD};  // whatever the buffer held before
        int code = 0;
        std::string why;
        EXPECT_EQ(replyWords(e, c.reply.data(), check, words, code, why), c.failure);
        // The words count only on success; after a failure the buffer is not compared.
        if (c.failure == Failure::None) {
            EXPECT_EQ(words, c.words);
        }
        // The code starts at 0 and must stay there unless the reply is an exception, where 02 is
        // handed over as 2.
        EXPECT_EQ(code, c.exceptionCode);
        EXPECT_EQ(why, c.why);
    }
}

// ------------------------------------------------------------ on the bus

TEST(FrameLength, EachWayByItsHead)
{
    // Each head is measured as a request and as a reply, because the function code does not tell
    // the direction. Lengths include the CRC. A multiple write request needs its seventh byte: 9 +
    // 4 gives 13, while its reply is 8 from the function on. A read reply needs its third byte: 5
    // + 0x44 gives 73. 0x90 is the exception form of 0x10, so it is 5 bytes as a reply and no
    // frame as a request.
    struct Case {
        const char* name;
        Bytes head;
        std::size_t request;
        std::size_t reply;
    };
    const Case cases[] = {
        {"one byte", {0x01}, kNeedMore, kNeedMore},
        {"read", {0x01, 0x03}, 8, kNeedMore},
        {"read with its byte count", {0x01, 0x03, 0x44}, 8, 73},
        {"read input with its byte count", {0x01, 0x04, 0x02}, 8, 7},
        {"single write", {0x01, 0x06}, 8, 8},
        {"multiple write, count not yet in", {0x01, 0x10, 0x00, 0x20, 0x00, 0x02}, kNeedMore, 8},
        {"multiple write", {0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04}, 13, 8},
        {"exception", {0x01, 0x90}, kNotAFrame, 5},
        {"a function not spoken", {0x01, 0x2B, 0x0E}, kNotAFrame, kNotAFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameLength(Direction::Request, c.head.data(), c.head.size()), c.request);
        EXPECT_EQ(frameLength(Direction::Reply, c.head.data(), c.head.size()), c.reply);
    }
}

// ----------------------------------------------------------- failure kinds

TEST(FailureKind, TheTextsTheOutputsShow)
{
    // LineLost, Line and Request share one text, so the outputs cannot tell them apart. None and
    // Stopped give an empty text, so an empty text does not prove success.
    const std::pair<Failure, std::string> cases[] = {
        {Failure::Timeout, "timeout"},
        {Failure::Crc, "crc"},
        {Failure::Exception, "exception"},
        {Failure::Reply, "reply"},
        {Failure::LineLost, "line"},
        {Failure::Line, "line"},
        {Failure::Request, "line"},
        {Failure::None, ""},
        {Failure::Stopped, ""},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(kindText(failure), text) << static_cast<int>(failure);
    }
}

// ----------------------------------------------------------------- bus time

TEST(BusTime, OneRoundAtTheLineSpeed)
{
    // Seven reads of 5, 4, 2, 3, 1, 34 and 16 registers: requests 7 x 8 bytes,
    // replies 7 x 5 + 2 x 65 bytes, 14 silences of 3.5 characters: 270
    // characters.
    EXPECT_DOUBLE_EQ(roundBusSeconds(9600, 11), 270.0 * 11.0 / 9600.0);
    // 270 characters of 11 bits are 2970 bits, which take 0.309375 s at 9600 baud. Twice the speed
    // halves that, and 10 bits per character bring it to 0.28125 s.
    EXPECT_NEAR(roundBusSeconds(9600, 11), 0.309375, 1e-9);
    EXPECT_NEAR(roundBusSeconds(19200, 11), 0.1546875, 1e-9);
    EXPECT_NEAR(roundBusSeconds(9600, 10), 0.28125, 1e-9);
}

// One start bit, the data bits, a parity bit unless the parity is N, and the stop bits. 8E1 is 1 +
// 8 + 1 + 1 = 11 and 7N1 is 1 + 7 + 0 + 1 = 9.
TEST(BusTime, BitsPerCharacterFollowTheFraming)
{
    struct Case {
        int dataBits;
        char parity;
        int stopBits;
        int bits;
    };
    const Case cases[] = {{8, 'N', 1, 10}, {8, 'E', 1, 11}, {8, 'O', 1, 11}, {8, 'N', 2, 11},
                          {8, 'E', 2, 12}, {7, 'E', 1, 10}, {7, 'N', 1, 9},  {5, 'N', 1, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(velko_rtu::bitsPerChar(c.dataBits, c.parity, c.stopBits), c.bits)
            << c.dataBits << c.parity << c.stopBits;
    }
}

// The bus time of a round is that of the requests the driver makes in one
// poll cycle, each framed and answered: whatever its poll table says.
TEST(BusTime, IsTheTimeOfTheRequestsTheDriverMakes)
{
    DeviceFixture f;
    StdoutCapture out;
    f.dev->RefreshStatus();
    double chars = 0.0;
    int requests = 0;
    Bytes frame;
    // Plays one cycle the way the line would: take a request, frame it, add up its time, then
    // deliver a reply before looking for the next. No request count is written down here, so a
    // changed poll table is followed by itself.
    while (f.dev->HasPendingRequest()) {
        const SPModbus::Request r = f.dev->TakeRequest();
        std::string why;
        ASSERT_TRUE(frameRequest(r, 1, frame, why)) << why;
        const Expected e = expectReply(frame.data(), frame.size());
        // A length of 0 would mean a request whose reply the module cannot frame, and the sum
        // would silently come out too small.
        ASSERT_GT(e.bytes, 0u);
        // The framed request lacks its CRC, so that is added, while e.bytes already includes the
        // reply's. One silence of 3.5 characters belongs to each way. A read of 5 registers costs
        // 6 + 2 + 15 + 7 = 30 characters.
        chars += static_cast<double>(frame.size() + kCrcBytes + e.bytes) + 2 * 3.5;
        ++requests;
        f.dev->DeliverReply(DeviceFixture::replyFor(r, [](int) { return std::uint16_t{0}; }));
    }
    out.lines();
    // Without a single request the loop would prove nothing about the driver, so an idle device
    // fails here.
    EXPECT_GT(requests, 0);
    EXPECT_TRUE(f.dev->DataReady()) << "one whole cycle";
    EXPECT_DOUBLE_EQ(roundBusChars(), chars);
    EXPECT_DOUBLE_EQ(roundBusSeconds(19200, 10), chars * 10 / 19200);
}

}  // namespace
