// How a line is set up: the port and its character framing, and the tuning
// for difficult lines. Devices that share a line share these.
#pragma once

#include <string>

#include "tools/lines/line_address.h"

namespace velko_lines {

// RS-485 direction control through the RTS line while a request is sent.
enum class RtsMode { None, Up, Down };

struct LineSettings {
    // A serial device's path, or a gateway's URL (line_address.h). On a
    // gateway the framing and the speed below are its serial side's: they
    // time the silence kept after each reply.
    std::string port;
    int baud = 9600;  // baud
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    // Tuning for difficult lines; the defaults leave the line as it is.
    int retries = 0;     // further tries of a read that failed on the line
    int pauseMs = 0;     // silence kept between a reply and the next request, ms
    bool rs485 = false;  // put the adapter in RS-485 mode
    RtsMode rts = RtsMode::None;
    int rtsDelayUs = -1;  // RTS set-up and hold time around a request; -1: libmodbus's
    // Replies complete sooner than the bus allows are late ones: checked on
    // every real port; on a pseudo-terminal, where bytes take no time, only
    // when its other side paces them at the line speed.
    bool pacedPeer = false;
    int connectTimeoutMs = 3000;  // a gateway's: the most a TCP connection may take, ms

    LineKind kind() const { return lineKind(port); }

    bool sameLine(const LineSettings& o) const
    {
        return kind() == o.kind() && connectTimeoutMs == o.connectTimeoutMs && baud == o.baud && parity == o.parity && dataBits == o.dataBits &&
               stopBits == o.stopBits && retries == o.retries && pauseMs == o.pauseMs &&
               rs485 == o.rs485 && rts == o.rts && rtsDelayUs == o.rtsDelayUs &&
               pacedPeer == o.pacedPeer;
    }
};

}  // namespace velko_lines
