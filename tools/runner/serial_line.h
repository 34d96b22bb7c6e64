// One serial line as a Modbus-RTU master through libmodbus: performs the
// requests a device queued and returns the reply words the device expects.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/runner/config.h"

typedef struct _modbus modbus_t;

namespace velko_runner {

class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Exchange {
    bool ok = false;
    std::vector<std::uint16_t> words;  // read: the registers; write: what the driver compares
    std::string error;                 // when !ok: time-out, CRC error, exception reply...
    int exceptionCode = 0;             // when the meter answered with an exception reply
};

// A request in a few words, for log lines: "read 256+34", "write 37=1".
std::string describe(const SPModbus::Request& request);

class SerialLine {
public:
    explicit SerialLine(const LineSettings& settings);  // opens the port; throws LineError
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    void setSlave(int slave);
    void setTimeout(int ms);
    // Silence after a byte that ends a reply (libmodbus's default: 500 ms).
    void setByteTimeout(int ms);
    const LineSettings& settings() const { return settings_; }

    // Reads give the registers. A single write gives the echoed value (word
    // 0); a multiple write gives the reply's function code and the echoed
    // count, so a wrong echo reaches the device as it came.
    Exchange perform(const SPModbus::Request& request);

private:
    Exchange write(const std::vector<std::uint8_t>& pdu, std::uint16_t start);
    // RTU frames carry no transaction number: a reply that comes after the
    // time-out would be taken for the answer to the next request, and a
    // round could then mix blocks of two meter cycles. After a time-out the
    // line is read dry until it has been quiet for one more time-out.
    void drain();

    LineSettings settings_;
    modbus_t* ctx_ = nullptr;
    int slave_ = 1;
    int timeoutMs_ = 500;  // libmodbus's default response time-out
};

}  // namespace velko_runner
