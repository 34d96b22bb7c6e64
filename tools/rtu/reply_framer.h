// Framing a Modbus-RTU exchange in pure steps, before and while any bytes
// are waited for: the request's frame; from it, the reply it calls for
// (expectReply); then, over the bytes come so far, whether they are that
// reply, may still become it, or cannot (checkReply); last, the words a
// complete reply carries (replyWords). Framing that starts on the bus, where
// a frame may be anyone's request or reply, goes by frameLength.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/rtu/failure.h"
#include "tools/rtu/frame.h"

namespace velko_rtu {

// The frame of `request` for `slave`, its CRC excepted, in `out`; false with
// `why` when no frame can carry it (too many registers, no value). A read
// goes as `readFunction`: holding (3) or input (4) registers.
bool frameRequest(const SPModbus::Request& request, std::uint8_t slave, Bytes& out,
                  std::string& why, std::uint8_t readFunction = kFcReadHolding);

enum class Direction { Request, Reply };

// The bytes, CRC included, of the frame that `bytes` begin with, as far as
// its head tells: kNeedMore while the head is not all there, kNotAFrame when
// the function is none this line speaks (a request never carries the
// exception flag). The CRC is not looked at.
constexpr std::size_t kNeedMore = 0;
constexpr std::size_t kNotAFrame = static_cast<std::size_t>(-1);
std::size_t frameLength(Direction direction, const std::uint8_t* bytes, std::size_t size);

// What the reply to one request must be.
struct Expected {
    std::uint8_t slave = 0;
    std::uint8_t function = 0;
    std::uint16_t start = 0;  // the request's first register: a write's echo must name it
    std::uint16_t count = 0;  // registers read or written
    std::size_t bytes = 0;    // of a normal reply, CRC included; 0: no request framed here
};
// From the request frame (its CRC, if there, is not looked at).
Expected expectReply(const std::uint8_t* request, std::size_t size);

enum class Verdict {
    NeedMore,  // a prefix of the reply, or too little to tell
    Complete,  // exactly one reply to the request, its CRC good
    Bad,       // these bytes cannot become the reply, whatever follows
};

enum class Flaw {
    None,
    Unframed,  // the request is none this module frames a reply for
    WrongSlave,
    WrongFunction,
    WrongByteCount,
    TooLong,
    BadCrc,
};

// What guards a reply's bytes: its own CRC (a serial line, RTU frames over
// TCP), or the transport below it (Modbus TCP, whose frames carry no CRC).
enum class Integrity { Crc, Transport };

struct ReplyCheck {
    Verdict verdict = Verdict::NeedMore;
    // Complete: the frame's bytes; NeedMore: the bytes the reply will have,
    // 0 while its head does not tell.
    std::size_t length = 0;
    bool exception = false;  // a complete exception reply: its code is byte 2
    Flaw flaw = Flaw::None;  // why it is Bad
    std::uint8_t seen = 0;   // the wrong slave, function or byte count
    std::size_t crcBytes = kCrcBytes;  // at the end of the frame: 0 when the transport guards it

    // Crc or Reply when Bad, Exception for a complete exception reply.
    Failure failure() const;
};

// The bytes read so far against the reply expected. Checked in the order
// they arrive (slave, function, byte count, length, CRC), so that a reply is
// known bad as soon as its first wrong byte is in. With Integrity::Transport
// the bytes are the unit id and the PDU, with no CRC after them.
ReplyCheck checkReply(const Expected& expected, const std::uint8_t* bytes, std::size_t size,
                      Integrity integrity = Integrity::Crc);

// A Bad check as the log line gives it: "reply from slave 3", "CRC error"...
std::string describe(const Expected& expected, const ReplyCheck& check);

// The words a complete reply hands to the device. A read gives its
// registers; a single write the echoed value; a multiple write the reply's
// function code and the echoed count, so that a wrong echo reaches the
// device as it came. Failure::Exception with `exceptionCode` for an
// exception reply; Failure::Reply with `why` for a write whose echo names
// another register (no acknowledgement, whatever value it echoes).
Failure replyWords(const Expected& expected, const std::uint8_t* reply, const ReplyCheck& check,
                   std::vector<std::uint16_t>& words, int& exceptionCode, std::string& why);

}  // namespace velko_rtu
