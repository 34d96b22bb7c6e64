/*
 * What the kinds of line share: building a failed result, wording a request for the log, and
 * choosing the class that serves a port text.
 */
#include "tools/lines/line.h"

#include "tools/lines/line_address.h"
#include "tools/lines/modbus_tcp_line.h"
#include "tools/lines/rtu_tcp_line.h"
#include "tools/lines/serial_line.h"

namespace velko_lines {

Exchange failedExchange(velko_rtu::Failure kind, const std::string& why)
{
    Exchange e;
    e.error = why;
    e.failure = kind;
    // Both flags are derived from kind, so they agree with failure; exceptionCode stays 0 here.
    e.lineLost = kind == velko_rtu::Failure::LineLost;
    e.stopped = kind == velko_rtu::Failure::Stopped;
    return e;
}

std::string describe(const SPModbus::Request& r)
{
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        return "read " + std::to_string(r.start) + "+" + std::to_string(r.count);
    case SPModbus::RequestKind::WriteRegister:
        // A request without values reads "write 37=?", since values[0] of an empty vector must not
        // be read.
        return "write " + std::to_string(r.start) + "=" +
               (r.values.empty() ? std::string("?") : std::to_string(r.values[0]));
    case SPModbus::RequestKind::WriteRegisters:
        return "write " + std::to_string(r.start) + "+" + std::to_string(r.count);
    }
    return "request";
}

std::unique_ptr<Line> openLine(const LineSettings& settings)
{
    switch (parseLineAddress(settings.port).kind) {
    case LineKind::ModbusTcp:
        return std::make_unique<ModbusTcpLine>(settings);
    case LineKind::RtuOverTcp:
        return std::make_unique<RtuTcpLine>(settings);
    case LineKind::Serial:
        // Leaves the switch for the return below, so a serial line is also the result for a kind
        // not listed here.
        break;
    }
    return std::make_unique<SerialLine>(settings);
}

}  // namespace velko_lines
