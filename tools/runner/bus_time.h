// Time one polling round of the meter needs on the bus.
#pragma once

namespace velko_runner {

// Registers of the seven reads of one round, in poll order.
constexpr int kRoundReadCounts[] = {5, 4, 2, 3, 1, 34, 16};
constexpr int kReadRequestBytes = 8;    // slave, function, start, count, CRC
constexpr int kReadReplyBytes = 5;      // slave, function, byte count, CRC; plus 2 per register
constexpr double kBitsPerChar = 11.0;   // start, 8 data, parity or second stop, stop
constexpr double kFrameGapChars = 3.5;  // silence after every RTU frame

// Seconds the seven request/reply exchanges of one round take at `baud`.
inline double roundBusSeconds(int baud)
{
    double chars = 0.0;
    for (int n : kRoundReadCounts) {
        chars += kReadRequestBytes + kReadReplyBytes + 2 * n + 2 * kFrameGapChars;
    }
    return chars * kBitsPerChar / baud;
}

}  // namespace velko_runner
