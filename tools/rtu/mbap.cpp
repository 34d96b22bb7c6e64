/*
 * Reads the MBAP head off the front of received bytes and puts one before an RTU frame's bytes.
 */
#include "tools/rtu/mbap.h"

#include "tools/rtu/reply_framer.h"

namespace velko_rtu {

MbapHead mbapHead(const std::uint8_t* b)
{
    MbapHead h;
    h.transaction = be16(b);
    h.protocol = be16(b + 2);
    h.length = be16(b + 4);
    h.unit = b[kMbapUnitOffset];
    return h;
}

std::size_t mbapFrameLength(const std::uint8_t* b, std::size_t size)
{
    if (size < kMbapHeadBytes) {
        return kNeedMore;
    }
    const MbapHead h = mbapHead(b);
    if (h.protocol != kMbapProtocol || h.length < kMbapMinLength || h.length > kMaxMbapLength) {
        return kNotAFrame;
    }
    // The length field counts from the unit id on, so the 6 bytes before it are added: a length of
    // 6 makes a frame of 12.
    return kMbapUnitOffset + h.length;
}

void mbapFrame(Bytes& out, std::uint16_t transaction, const std::uint8_t* rtu, std::size_t size)
{
    out.clear();
    appendBe16(out, transaction);
    appendBe16(out, kMbapProtocol);
    appendBe16(out, static_cast<std::uint16_t>(size));
    out.insert(out.end(), rtu, rtu + size);
}

}  // namespace velko_rtu
