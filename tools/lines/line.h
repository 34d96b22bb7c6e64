// One kind of line as its worker uses it: a Modbus master on one physical
// bus that performs one request at a time and returns the reply words the
// device expects. The serial port is one kind; every other kind (a gateway
// reached over TCP) implements the same interface, and the worker, the
// schedule and the devices do not tell them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/lines/line_identity.h"
#include "tools/lines/line_settings.h"
#include "tools/rtu/failure.h"
#include "tools/rtu/frame.h"

namespace velko_lines {

class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The outcome of one request.
struct Exchange {
    bool ok = false;
    std::vector<std::uint16_t> words;  // read: the registers; write: what the driver compares
    std::string error;                 // when !ok: time-out, CRC error, exception reply...
    velko_rtu::Failure failure = velko_rtu::Failure::None;  // when !ok: its kind
    bool lineLost = false;  // failure is LineLost: the port must be closed and opened again
    bool stopped = false;   // failure is Stopped: interrupt() ended the exchange
    int exceptionCode = 0;  // failure is Exception: the meter answered with this code
    int retries = 0;        // further tries made after the first failed (withRetries)
};

// A failed exchange of `kind`, its line flags set by it.
Exchange failedExchange(velko_rtu::Failure kind, const std::string& why);

// `once()`, and for a read that failed on the line up to `retries` tries
// more: a meter that answered, a lost line and a stop are not tried again.
template <typename Once>
Exchange withRetries(const SPModbus::Request& request, int retries, Once once)
{
    Exchange e = once();
    if (request.kind != SPModbus::RequestKind::ReadRegisters) {
        return e;
    }
    const auto again = [&e] {
        return !e.ok && e.failure != velko_rtu::Failure::Exception &&
               e.failure != velko_rtu::Failure::LineLost &&
               e.failure != velko_rtu::Failure::Stopped;
    };
    int tries = 0;
    for (; tries < retries && again(); ++tries) {
        e = once();
    }
    e.retries = tries;
    return e;
}

// A request in a few words, for log lines: "read 256+34", "write 37=1".
std::string describe(const SPModbus::Request& request);

class Line {
public:
    virtual ~Line() = default;

    virtual const LineSettings& settings() const = 0;
    // The bus itself, whatever name the settings give it, as it was when
    // the line was opened.
    virtual const LineIdentity& identity() const = 0;
    // The slave (unit) and the response time-out of the requests that follow.
    virtual void setSlave(int slave) = 0;
    virtual void setTimeout(int ms) = 0;
    // The function the reads that follow go as: holding registers (3, as
    // the devices read) or input registers (4, asked for by a master the
    // unit serves).
    virtual void setReadFunction(std::uint8_t function) = 0;

    // Reads give the registers. A single write gives the echoed value (word
    // 0); a multiple write gives the reply's function code and the echoed
    // count, so a wrong echo reaches the device as it came. A read that
    // failed on the line is tried again up to settings().retries times.
    virtual Exchange perform(const SPModbus::Request& request) = 0;

    // From any thread: ends a wait in perform at once, and every later
    // perform fails at once (stopped).
    virtual void interrupt() = 0;
    // Takes back an interrupt: the line may be used again.
    virtual void resume() = 0;

    // After a lost line: closes the connection and opens it again; throws LineError.
    virtual void reopen() = 0;
    virtual void close() = 0;
};

// The line a port text names, opened: a serial port, or a gateway's TCP
// port in Modbus TCP or in RTU frames; throws LineError.
std::unique_ptr<Line> openLine(const LineSettings& settings);

}  // namespace velko_lines
