// The stop of a port's waits, for the kinds of line whose bytes come through
// a file descriptor (a serial port, a TCP connection): an interrupt from any
// thread ends a wait at once and every later one, until it is taken back.
#pragma once

#include <atomic>

#include "tools/lines/transport.h"

namespace velko_lines {

class PortStop {
public:
    using Clock = Transport::Clock;
    using Wait = Transport::Wait;
    // Which of a descriptor's events says the port failed when both are up.
    enum class HangUp {
        First,      // a terminal that hung up reads as empty for ever
        AfterData,  // a socket's end is read after the bytes before it
    };

    PortStop();  // throws LineError
    ~PortStop();
    PortStop(const PortStop&) = delete;
    PortStop& operator=(const PortStop&) = delete;

    void interrupt();
    void resume();
    bool stopped() const { return stopped_; }

    // Waits until `until` for `fd` to be readable, the stop, or the port's failure.
    Wait waitReadable(int fd, Clock::time_point until, HangUp hangUp) const;
    // Waits until `until` or the stop, and nothing else.
    Wait waitUntil(Clock::time_point until) const;
    // Waits up to `ms` for `fd` to be writable (a connection made): Ready,
    // Quiet at the time-out, Stopped.
    Wait waitWritable(int fd, int ms) const;

private:
    int fd_ = -1;  // eventfd: readable once interrupt() was called
    std::atomic<bool> stopped_{false};
};

// Milliseconds from now until `t`, rounded up; 0 once it has passed.
int msUntil(Transport::Clock::time_point t);

}  // namespace velko_lines
