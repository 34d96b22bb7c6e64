// Time Modbus-RTU frames take on the bus, from the line's character framing,
// and the time one poll round takes: the driver's own table of reads.
#pragma once

#include "acquisition/poll_cycle.h"
#include "tools/rtu/frame.h"

namespace velko_rtu {

constexpr double kFrameGapChars = 3.5;  // silence after every RTU frame

static_assert(velko_poll::kMaxReadRegisters == kMaxReadRegisters,
              "the driver's reads fit the requests framed here");

// Bits one character takes: start bit, data bits, a parity bit unless the
// parity is 'N', stop bits (8N1: 10, 8E1 and 8N2: 11).
constexpr int bitsPerChar(int dataBits, char parity, int stopBits)
{
    return 1 + dataBits + (parity == 'N' || parity == 'n' ? 0 : 1) + stopBits;
}

// Seconds `chars` characters take at `baud` with that framing.
constexpr double charsSeconds(double chars, int baud, int bits)
{
    return chars * bits / baud;
}

// Seconds from the start of a request until the last character of its reply
// has crossed the bus: the request, the silence that ends it (a slave answers
// no sooner), the reply. The reply's own silence follows; the master keeps it.
constexpr double replySeconds(int requestBytes, int replyBytes, int baud, int bits)
{
    return charsSeconds(requestBytes + kFrameGapChars + replyBytes, baud, bits);
}

// Seconds one request/reply exchange takes on the bus: both frames, each
// followed by its silence.
constexpr double exchangeSeconds(int requestBytes, int replyBytes, int baud, int bits)
{
    return charsSeconds(requestBytes + replyBytes + 2 * kFrameGapChars, baud, bits);
}

// Characters the reads of one round put on the bus, silences included: one
// request and one reply for each block of the driver's poll cycle.
constexpr double roundBusChars()
{
    double chars = 0.0;
    for (const velko_poll::PollBlock& b : velko_poll::kPollBlocks) {
        chars +=
            static_cast<double>(kReadRequestBytes + readReplyBytes(b.count)) + 2 * kFrameGapChars;
    }
    return chars;
}

// Seconds the request/reply exchanges of one round take.
constexpr double roundBusSeconds(int baud, int bits)
{
    return charsSeconds(roundBusChars(), baud, bits);
}

}  // namespace velko_rtu
