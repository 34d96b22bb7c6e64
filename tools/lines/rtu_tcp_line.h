// RTU frames over TCP, through a gateway that passes them to its serial
// line as they are: the serial line's RTU master, its reply framing and its
// checks of late, foreign and doubled replies, over a TCP connection. The
// silence that ends a frame on the gateway's line (3.5 characters at the
// settings' speed) is kept after every reply. Whether a reply came sooner
// than that line allows is checked only when the settings say its speed is
// known to pace it (pacedPeer): the gateway's speed is not ours to see.
#pragma once

#include <memory>

#include "tools/lines/line.h"
#include "tools/lines/rtu_master.h"
#include "tools/lines/tcp_connection.h"

namespace velko_lines {

class RtuTcpLine : public Line {
public:
    // Connects; throws LineError.
    explicit RtuTcpLine(const LineSettings& settings);
    ~RtuTcpLine() override;
    RtuTcpLine(const RtuTcpLine&) = delete;
    RtuTcpLine& operator=(const RtuTcpLine&) = delete;

    const LineSettings& settings() const override { return settings_; }
    const LineIdentity& identity() const override { return identity_; }
    void setSlave(int slave) override { master_.setSlave(slave); }
    void setTimeout(int ms) override { master_.setTimeout(ms); }
    void setReadFunction(std::uint8_t function) override { master_.setReadFunction(function); }
    Exchange perform(const SPModbus::Request& request) override;
    void interrupt() override;
    void resume() override;
    void reopen() override;
    void close() override;

private:
    class Port;  // the connection as the RTU master's transport

    LineSettings settings_;
    LineIdentity identity_;
    std::unique_ptr<Port> port_;
    RtuMaster master_;
};

}  // namespace velko_lines
