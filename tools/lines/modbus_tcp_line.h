// Modbus TCP through a gateway: each request in an MBAP frame with a
// transaction id of its own and the device's slave as unit id; a reply is
// taken only when its transaction id is the request's, and then checked by
// the same reply framer as on a serial line (without a CRC: TCP guards the
// bytes). A reply to an earlier request that came too late, or one with a
// transaction id that is not the request's, is discarded as it comes.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/lines/line.h"
#include "tools/lines/tcp_connection.h"
#include "tools/rtu/frame.h"

namespace velko_lines {

class ModbusTcpLine : public Line {
public:
    // Connects; throws LineError.
    explicit ModbusTcpLine(const LineSettings& settings);

    const LineSettings& settings() const override { return settings_; }
    const LineIdentity& identity() const override { return identity_; }
    void setSlave(int slave) override { slave_ = slave; }
    void setTimeout(int ms) override { timeoutMs_ = ms; }
    void setReadFunction(std::uint8_t function) override { readFunction_ = function; }
    Exchange perform(const SPModbus::Request& request) override;
    void interrupt() override { connection_.interrupt(); }
    void resume() override { connection_.resume(); }
    void reopen() override;
    void close() override;

    // Replies discarded so far: late ones, and ones to no request of ours.
    unsigned long discarded() const { return discarded_; }

private:
    using Clock = TcpConnection::Clock;
    using Wait = TcpConnection::Wait;

    Exchange once(const SPModbus::Request& request);
    // Reads until the reply to `transaction` is whole, or the time-out.
    Exchange readReply(std::uint16_t transaction, Clock::time_point sent);

    LineSettings settings_;
    LineIdentity identity_;
    TcpConnection connection_;
    int slave_ = 1;
    int timeoutMs_ = 500;
    std::uint8_t readFunction_ = velko_rtu::kFcReadHolding;
    std::uint16_t transaction_ = 0;  // the last one used
    Clock::time_point lastReply_{};
    unsigned long discarded_ = 0;
    // Kept between exchanges: no allocation per transaction once grown.
    velko_rtu::Bytes pdu_;     // the request: unit id, function, data
    velko_rtu::Bytes frame_;   // the request in its MBAP frame
    velko_rtu::Bytes input_;   // bytes read, not yet taken
};

}  // namespace velko_lines
