// One serial line as a Modbus-RTU master: libmodbus opens and sets up the
// port and sends the requests (with RS-485 direction control); the exchange
// itself is the RTU master's, over the port's bytes and the system clock.
#pragma once

#include <memory>

#include "host/smd_host.h"
#include "tools/lines/line.h"
#include "tools/lines/line_identity.h"
#include "tools/lines/line_settings.h"
#include "tools/lines/rtu_master.h"

namespace velko_lines {

class SerialLine : public Line {
public:
    explicit SerialLine(const LineSettings& settings);  // opens the port; throws LineError
    ~SerialLine() override;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const LineSettings& settings() const override { return settings_; }
    const LineIdentity& identity() const override { return identity_; }
    void setSlave(int slave) override;
    void setTimeout(int ms) override { master_.setTimeout(ms); }
    void setReadFunction(std::uint8_t function) override { master_.setReadFunction(function); }
    // Silence after a byte of a reply that ends it as cut short (default 500 ms).
    void setByteTimeout(int ms) { master_.setByteTimeout(ms); }
    // Meaningless on a pseudo-terminal, where bytes take no time: off there
    // unless set (or the settings say its other side paces them); on for
    // every other port.
    void setArrivalCheck(bool on) { master_.setArrivalCheck(on); }

    Exchange perform(const SPModbus::Request& request) override;
    void interrupt() override;
    void resume() override;
    void reopen() override;
    void close() override;
    bool isOpen() const;

private:
    class Port;  // the port's bytes, its stop and the system clock

    LineSettings settings_;
    LineIdentity identity_;
    std::unique_ptr<Port> port_;
    RtuMaster master_;
};

}  // namespace velko_lines
