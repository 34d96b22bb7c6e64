// A Modbus TCP client's byte stream as the unit's face takes it: framed by
// the MBAP head (a stream that loses its framing ends), each whole frame
// checked into a request or the exception it gets. Whatever passes must be a
// request the bus can carry whose RTU frame is the client's PDU byte for
// byte (with the device's slave in front): the face never makes the bus
// send anything else. What is refused gets 0x01, 0x02 or 0x03, by the frame
// rules written out here; every answer is one MBAP frame with the client's
// transaction id and unit id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/rtu/frame.h"
#include "tools/rtu/mbap.h"
#include "tools/rtu/reply_framer.h"
#include "tools/serve/serve_request.h"

namespace {

using velko_rtu::Bytes;

// 0 when the PDU is a request the face passes on, else the exception it gets.
std::uint8_t oracle(const std::uint8_t* pdu, std::size_t n)
{
    const std::uint8_t fc = pdu[0];
    if (fc != 3 && fc != 4 && fc != 6 && fc != 16) {
        return 0x01;
    }
    if (n < 5) {
        return 0x03;
    }
    const unsigned start = (pdu[1] << 8) | pdu[2];
    const unsigned second = (pdu[3] << 8) | pdu[4];
    if (fc == 6) {
        return n == 5 ? 0 : 0x03;
    }
    if (fc == 3 || fc == 4) {
        if (n != 5 || second < 1 || second > 125) {
            return 0x03;
        }
    } else if (n < 6 || second < 1 || second > 123 || pdu[5] != 2 * second || n != 6u + pdu[5]) {
        return 0x03;
    }
    return start + second > 65536 ? 0x02 : 0;
}

void checkAnswer(const Bytes& a, const velko_serve::ClientRequest& r)
{
    FUZZ_CHECK(velko_rtu::mbapFrameLength(a.data(), a.size()) == a.size());
    const velko_rtu::MbapHead h = velko_rtu::mbapHead(a.data());
    FUZZ_CHECK(h.transaction == r.transaction && h.unit == r.unit && h.protocol == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes stream(data, data + size);
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t length = velko_rtu::mbapFrameLength(stream.data() + at, stream.size() - at);
        if (length == velko_rtu::kNotAFrame || length == velko_rtu::kNeedMore ||
            stream.size() - at < length) {
            break;
        }
        const std::uint8_t* frame = stream.data() + at;
        FUZZ_CHECK(length >= velko_rtu::kMbapHeadBytes && length <= 260);
        const velko_serve::ClientRequest r = velko_serve::parseRequest(frame, length);
        const std::uint8_t* pdu = frame + velko_rtu::kMbapHeadBytes;
        const std::size_t pduBytes = length - velko_rtu::kMbapHeadBytes;
        FUZZ_CHECK(r.exception == oracle(pdu, pduBytes));
        Bytes answer;
        if (r.exception != 0) {
            velko_serve::exceptionAnswer(answer, r, r.exception);
            checkAnswer(answer, r);
            FUZZ_CHECK(answer.size() == 9 && answer[7] == (pdu[0] | 0x80) && answer[8] == r.exception);
        } else {
            // The bus gets the client's PDU, behind the device's slave, and nothing else.
            Bytes rtu;
            std::string why;
            FUZZ_CHECK(velko_rtu::frameRequest(r.lineRequest(), 42, rtu, why,
                                               r.read() ? r.function : velko_rtu::kFcReadHolding));
            FUZZ_CHECK(rtu.size() == pduBytes + 1 && rtu[0] == 42);
            for (std::size_t i = 0; i < pduBytes; ++i) {
                FUZZ_CHECK(rtu[i + 1] == pdu[i]);
            }
            if (r.read()) {
                velko_serve::readAnswer(answer, r, std::vector<std::uint16_t>(r.count, 0xABCD));
                FUZZ_CHECK(answer.size() == 9 + 2u * r.count);
            } else {
                velko_serve::writeAnswer(answer, r, {r.function, r.count});
                FUZZ_CHECK(answer.size() == 12);
            }
            checkAnswer(answer, r);
        }
        at += length;
    }
    return 0;
}
