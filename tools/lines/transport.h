// The bytes of one port and the clock they are timed by: all that the
// Modbus-RTU master needs from a line, so that the same exchange runs over a
// serial port, a socket to a gateway that passes RTU frames, or a line in
// memory whose clock a test or a fuzzer scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko_lines {

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait {
        Ready,    // bytes can be read
        Quiet,    // the time ran out
        Stopped,  // interrupted (see stopped())
        Lost,     // the port failed
    };

    virtual ~Transport() = default;

    virtual Clock::time_point now() const = 0;
    // False once the port is closed (a lost line, before it is reopened).
    virtual bool isOpen() const = 0;
    // True from an interrupt until it is taken back.
    virtual bool stopped() const = 0;

    // Sends a frame (slave, function, data) with its CRC appended; 0, or
    // the errno of the failure.
    virtual int send(const std::uint8_t* frame, std::size_t length) = 0;
    // Waits until `until` for bytes to read, an interrupt or the port's
    // failure; at once when `until` has passed. To the clock's own precision:
    // the silence that ends a frame is a few milliseconds, and a wait
    // rounded up to whole ones would stretch every exchange by up to one.
    virtual Wait waitReadable(Clock::time_point until) = 0;
    // Waits until `until` or an interrupt, and nothing else.
    virtual Wait waitUntil(Clock::time_point until) = 0;
    // Appends whatever is in the input now, maybe nothing; false, with
    // errno set, when the port failed.
    virtual bool readAvailable(std::vector<std::uint8_t>& into) = 0;
    // After waitReadable said Ready: appends at least one byte; false, with
    // errno set, when the port failed.
    virtual bool readReady(std::vector<std::uint8_t>& into) = 0;
};

}  // namespace velko_lines
