// Time Modbus-RTU frames take on the bus, from the line's character framing.
#pragma once

namespace velko_runner {

// Registers of the seven reads of one round, in poll order.
constexpr int kRoundReadCounts[] = {5, 4, 2, 3, 1, 34, 16};
constexpr int kReadRequestBytes = 8;    // slave, function, start, count, CRC
constexpr int kReadReplyBytes = 5;      // slave, function, byte count, CRC; plus 2 per register
constexpr double kFrameGapChars = 3.5;  // silence after every RTU frame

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

// Seconds one request/reply exchange takes on the bus: both frames, each
// followed by its silence.
constexpr double exchangeSeconds(int requestBytes, int replyBytes, int baud, int bits)
{
    return charsSeconds(requestBytes + replyBytes + 2 * kFrameGapChars, baud, bits);
}

// Seconds the seven request/reply exchanges of one round take.
constexpr double roundBusSeconds(int baud, int bits)
{
    double s = 0.0;
    for (int n : kRoundReadCounts) {
        s += exchangeSeconds(kReadRequestBytes, kReadReplyBytes + 2 * n, baud, bits);
    }
    return s;
}

}  // namespace velko_runner
