// The TCP connection to a gateway's port, as both TCP kinds of line use it:
// connected within a time-out, kept alive while idle, opened again at once
// when the gateway closed it while it was idle, and its waits ended by an
// interrupt from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lines/line_address.h"
#include "tools/lines/port_stop.h"
#include "tools/lines/transport.h"

namespace velko_lines {

class TcpConnection {
public:
    using Clock = Transport::Clock;
    using Wait = Transport::Wait;

    // `name` is the port text, for error lines.
    TcpConnection(std::string name, LineAddress address, int connectTimeoutMs);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects, within the time-out; throws LineError.
    void connect();
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Before a request. A connection the gateway closed while it was idle
    // (gateways drop idle clients) is opened again here: true when that
    // happened. Throws LineError when it cannot be.
    bool freshen();

    // 0, or the errno of the failure.
    int send(const std::uint8_t* bytes, std::size_t length);
    // See Transport.
    Wait waitReadable(Clock::time_point until);
    Wait waitUntil(Clock::time_point until);
    bool readAvailable(std::vector<std::uint8_t>& into);
    bool readReady(std::vector<std::uint8_t>& into);

    void interrupt() { stop_.interrupt(); }
    void resume() { stop_.resume(); }
    bool stopped() const { return stop_.stopped(); }

private:
    // Connects to one of the addresses; the errno text of the failure, "" when done.
    std::string tryConnect(const void* address, unsigned length, int family);

    const std::string name_;
    const LineAddress address_;
    const int connectTimeoutMs_;
    int fd_ = -1;
    PortStop stop_;
};

}  // namespace velko_lines
