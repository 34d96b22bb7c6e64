/*
 * Runs RTU exchanges over a TCP connection. perform() has the connection checked, and replaced if
 * the gateway closed it, before the master sends and reads through Port. What the master holds in
 * doubt belongs to one connection, so a replacement, here or in reopen(), is followed by
 * master_.reset(). A failed connect throws from the constructor and reopen(), but becomes a failed
 * exchange in perform().
 */
#include "tools/lines/rtu_tcp_line.h"

#include <cerrno>

#include "tools/rtu/frame.h"

namespace velko_lines {

class RtuTcpLine::Port : public Transport {
public:
    explicit Port(const LineSettings& settings)
        : connection(settings.port, parseLineAddress(settings.port), settings.connectTimeoutMs)
    {
    }

    Clock::time_point now() const override { return Clock::now(); }
    bool isOpen() const override { return connection.isOpen(); }
    bool stopped() const override { return connection.stopped(); }
    int send(const std::uint8_t* frame, std::size_t length) override
    {
        // The master's frame comes without its CRC: a read request of 6 bytes leaves as 8.
        frame_.assign(frame, frame + length);
        velko_rtu::appendCrc(frame_);
        return connection.send(frame_.data(), frame_.size());
    }
    Wait waitReadable(Clock::time_point until) override { return connection.waitReadable(until); }
    Wait waitUntil(Clock::time_point until) override { return connection.waitUntil(until); }
    bool readAvailable(std::vector<std::uint8_t>& into) override
    {
        return connection.readAvailable(into);
    }
    bool readReady(std::vector<std::uint8_t>& into) override { return connection.readReady(into); }

    TcpConnection connection;

private:
    velko_rtu::Bytes frame_;  // kept: no allocation per request once grown
};

// port_ is declared before master_, so the port exists when the master takes its reference and
// outlives it.
RtuTcpLine::RtuTcpLine(const LineSettings& settings)
    : settings_(settings),
      identity_(identifyLine(settings.port)),
      port_(std::make_unique<Port>(settings_)),
      master_(*port_, settings_)
{
    master_.setArrivalCheck(settings.pacedPeer);
    master_.setFrameGap(true);
    port_->connection.connect();
}

RtuTcpLine::~RtuTcpLine() = default;

Exchange RtuTcpLine::perform(const SPModbus::Request& request)
{
    // freshen() would connect a closed line, so it is skipped there: a line shut by close() stays
    // shut until reopen().
    if (!port_->stopped() && port_->isOpen()) {
        try {
            if (port_->connection.freshen()) {
                // A new connection: nothing on it is in doubt.
                master_.reset();
            }
        } catch (const LineError& e) {
            return failedExchange(velko_rtu::Failure::LineLost, e.what());
        }
    }
    return master_.perform(request);
}

void RtuTcpLine::interrupt()
{
    port_->connection.interrupt();
}

void RtuTcpLine::resume()
{
    port_->connection.resume();
}

void RtuTcpLine::reopen()
{
    port_->connection.connect();
    master_.reset();
}

void RtuTcpLine::close()
{
    port_->connection.close();
}

}  // namespace velko_lines
