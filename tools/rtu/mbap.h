// Modbus TCP's framing: the MBAP head before the unit id and the PDU of an
// RTU frame (transaction id, protocol 0, the length of what follows it, the
// unit id), and no CRC, since TCP guards the bytes. A request or reply is
// framed here and then checked by the same reply framer as on a serial line
// (Integrity::Transport).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/rtu/frame.h"

namespace velko_rtu {

constexpr std::size_t kMbapHeadBytes = 7;  // transaction, protocol, length, unit id
constexpr std::size_t kMbapUnitOffset = kMbapHeadBytes - 1;  // where the RTU frame begins
// The length field counts the unit id and the PDU: an RTU frame's bytes
// without its CRC, at most 253 of PDU.
constexpr std::size_t kMbapMinLength = 2;  // unit id and function code
constexpr std::size_t kMaxMbapLength = kMaxFrameBytes - kCrcBytes - 1;
constexpr std::uint16_t kMbapProtocol = 0;  // Modbus

struct MbapHead {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0;  // unit id and PDU
    std::uint8_t unit = 0;
};

// Needs kMbapHeadBytes bytes.
MbapHead mbapHead(const std::uint8_t* bytes);

// The bytes of the whole frame that `bytes` begin with: kNeedMore while its
// head is not all there, kNotAFrame when the head cannot be Modbus's (another
// protocol, a length no frame has): the stream has lost its framing.
std::size_t mbapFrameLength(const std::uint8_t* bytes, std::size_t size);

// The MBAP frame of an RTU frame (unit id, function, data) without its CRC,
// in `out`, replacing what it held.
void mbapFrame(Bytes& out, std::uint16_t transaction, const std::uint8_t* rtu, std::size_t size);

}  // namespace velko_rtu
