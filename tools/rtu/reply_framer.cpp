/*
 * Builds request frames, derives from a request the reply it calls for, and judges received bytes
 * against that. The steps share no state: what expectReply returns goes into checkReply over the
 * growing buffer, and the resulting check into replyWords once its verdict is Complete. Frame
 * lengths are reckoned with a CRC, and checkReply takes it off when the transport guards the
 * bytes.
 */
#include "tools/rtu/reply_framer.h"

namespace velko_rtu {

namespace {

bool isRead(std::uint8_t function)
{
    return function == kFcReadHolding || function == kFcReadInput;
}

}  // namespace

bool frameRequest(const SPModbus::Request& r, std::uint8_t slave, Bytes& out, std::string& why,
                  std::uint8_t readFunction)
{
    const auto reg = static_cast<std::uint16_t>(r.start);
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        if (r.count < 1 || r.count > kMaxReadRegisters) {
            why = "cannot read " + std::to_string(r.count) + " registers at once";
            return false;
        }
        if (!isRead(readFunction)) {
            why = "function " + std::to_string(readFunction) + " reads no registers";
            return false;
        }
        readRequest(out, slave, reg, static_cast<std::uint16_t>(r.count), readFunction);
        return true;
    case SPModbus::RequestKind::WriteRegister:
        if (r.values.empty()) {
            why = "no value to write";
            return false;
        }
        writeSingleRequest(out, slave, reg, r.values[0]);
        return true;
    case SPModbus::RequestKind::WriteRegisters:
        // With the two equal, the limits on the count bound the number of values handed on as
        // well.
        if (r.values.size() != static_cast<std::size_t>(r.count) || r.count < 1 ||
            r.count > kMaxWriteRegisters) {
            why = "value count does not match";
            return false;
        }
        writeMultipleRequest(out, slave, reg, r.values.data(), r.values.size());
        return true;
    }
    why = "unknown request";
    return false;
}

std::size_t frameLength(Direction direction, const std::uint8_t* b, std::size_t size)
{
    if (size < 2) {
        return kNeedMore;
    }
    const std::uint8_t fc = b[1];
    // Tested before the function codes, since a code with the flag set matches none of them: an
    // exception reply has one fixed length, whatever function it refuses.
    if ((fc & kExceptionFlag) != 0) {
        return direction == Direction::Reply ? kExceptionReplyBytes : kNotAFrame;
    }
    if (isRead(fc)) {
        if (direction == Direction::Request) {
            return kReadRequestBytes;
        }
        // Byte 2 of a read's reply is its data length: 10 registers make it 20, and the frame 3 +
        // 20 + 2 = 25 bytes.
        return size > 2 ? kReadReplyHeadBytes + b[2] + kCrcBytes : kNeedMore;
    }
    if (fc == kFcWriteSingle) {
        return direction == Direction::Request ? kWriteSingleBytes : kWriteReplyBytes;
    }
    if (fc == kFcWriteMultiple) {
        if (direction == Direction::Reply) {
            return kWriteReplyBytes;
        }
        // The byte count is the last byte of the head, so it can be read only once the whole head
        // is there.
        return size >= kWriteMultipleHeadBytes
                   ? kWriteMultipleHeadBytes + b[kWriteMultipleHeadBytes - 1] + kCrcBytes
                   : kNeedMore;
    }
    return kNotAFrame;
}

Expected expectReply(const std::uint8_t* request, std::size_t size)
{
    Expected e;
    // Slave, function and two 16-bit fields take 6 bytes. A shorter request leaves bytes at 0,
    // which checkReply reports as Unframed.
    if (size < 6) {
        return e;
    }
    e.slave = request[0];
    e.function = request[1];
    e.start = be16(request + 2);
    e.count = be16(request + 4);
    if (isRead(e.function)) {
        if (e.count >= 1 && e.count <= kMaxReadRegisters) {
            e.bytes = readReplyBytes(e.count);
        }
    } else if (e.function == kFcWriteSingle) {
        // In a single write the word at offset 4 is the value, not a count, so what was read above
        // is replaced: writing 500 concerns one register, not 500.
        e.count = 1;
        e.bytes = kWriteReplyBytes;
    } else if (e.function == kFcWriteMultiple) {
        if (e.count >= 1 && e.count <= kMaxWriteRegisters) {
            e.bytes = kWriteReplyBytes;
        }
    }
    return e;
}

Failure ReplyCheck::failure() const
{
    if (verdict == Verdict::Bad) {
        return flaw == Flaw::BadCrc ? Failure::Crc : Failure::Reply;
    }
    return verdict == Verdict::Complete && exception ? Failure::Exception : Failure::None;
}

ReplyCheck checkReply(const Expected& e, const std::uint8_t* b, std::size_t size,
                      Integrity integrity)
{
    ReplyCheck c;
    c.crcBytes = integrity == Integrity::Crc ? kCrcBytes : 0;
    // Marks the check as it stands and returns a copy, so a length set before the flaw was found
    // stays in the result.
    const auto bad = [&c](Flaw flaw, std::uint8_t seen) {
        c.verdict = Verdict::Bad;
        c.flaw = flaw;
        c.seen = seen;
        return c;
    };
    if (e.bytes == 0) {
        return bad(Flaw::Unframed, 0);
    }
    if (size == 0) {
        return c;
    }
    if (b[0] != e.slave) {
        return bad(Flaw::WrongSlave, b[0]);
    }
    if (size < 2) {
        return c;
    }
    const bool exception = b[1] == (e.function | kExceptionFlag);
    if (!exception && b[1] != e.function) {
        return bad(Flaw::WrongFunction, b[1]);
    }
    const std::size_t framed = frameLength(Direction::Reply, b, size);
    if (framed == kNeedMore) {
        return c;
    }
    // The reply to a read of 2 registers is framed as 9 bytes: 9 are needed with a CRC, 7 when the
    // transport guards them.
    const std::size_t need = framed - kCrcBytes + c.crcBytes;
    // Both lengths still count the CRC here. For the two writes they are the same constant, so a
    // mismatch comes from a read, and b[2] is in because frameLength tells a read's length only
    // from three bytes on.
    if (!exception && framed != e.bytes) {
        // Only a read's reply says its own length: its byte count.
        return bad(Flaw::WrongByteCount, b[2]);
    }
    c.length = need;
    if (size < need) {
        return c;
    }
    if (size > need) {
        return bad(Flaw::TooLong, 0);
    }
    // Reached with exactly the needed bytes, so the CRC is checked over one whole frame.
    if (integrity == Integrity::Crc && !crcOk(b, need)) {
        return bad(Flaw::BadCrc, 0);
    }
    c.verdict = Verdict::Complete;
    c.exception = exception;
    return c;
}

std::string describe(const Expected& e, const ReplyCheck& c)
{
    switch (c.flaw) {
    case Flaw::Unframed:
        return "no reply is framed for this request";
    case Flaw::WrongSlave:
        return "reply from slave " + std::to_string(c.seen);
    case Flaw::WrongFunction:
        return "reply of function " + std::to_string(c.seen);
    case Flaw::WrongByteCount:
        return "reply of " + std::to_string(c.seen) + " bytes to a read of " +
               std::to_string(e.count) + " registers";
    case Flaw::TooLong:
        return "more bytes than one reply";
    case Flaw::BadCrc:
        return "CRC error";
    case Flaw::None:
        break;
    }
    return "";
}

Failure replyWords(const Expected& e, const std::uint8_t* reply, const ReplyCheck& c,
                   std::vector<std::uint16_t>& words, int& exceptionCode, std::string& why)
{
    // Needs a Complete check, as the offsets below are not tested against a size. Cleared first,
    // so that an exception or a wrong echo leaves no words of an earlier reply.
    words.clear();
    if (c.exception) {
        exceptionCode = reply[2];
        return Failure::Exception;
    }
    if (isRead(e.function)) {
        words.reserve(e.count);
        // Stops before the CRC: with 2 registers the length is 9, i takes 3 and 5, and at 7 the
        // sum 7 + 2 is no longer below 9. Without a CRC the length is 7 and the loop ends at the
        // same place.
        for (std::size_t i = kReadReplyHeadBytes; i + c.crcBytes < c.length; i += 2) {
            words.push_back(be16(reply + i));
        }
        return Failure::None;
    }
    const std::uint16_t echoed = be16(reply + 2);
    if (echoed != e.start) {
        why =
            "reply echoes register " + std::to_string(echoed) + ", not " + std::to_string(e.start);
        return Failure::Reply;
    }
    if (e.function == kFcWriteSingle) {
        words.assign(1, be16(reply + 4));
    } else {
        words = {e.function, be16(reply + 4)};
    }
    return Failure::None;
}

}  // namespace velko_rtu
