#include "tools/lines/line.h"

#include "tools/lines/serial_line.h"

namespace velko_lines {

std::string describe(const SPModbus::Request& r)
{
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        return "read " + std::to_string(r.start) + "+" + std::to_string(r.count);
    case SPModbus::RequestKind::WriteRegister:
        return "write " + std::to_string(r.start) + "=" +
               (r.values.empty() ? std::string("?") : std::to_string(r.values[0]));
    case SPModbus::RequestKind::WriteRegisters:
        return "write " + std::to_string(r.start) + "+" + std::to_string(r.count);
    }
    return "request";
}

std::unique_ptr<Line> openLine(const LineSettings& settings)
{
    return std::make_unique<SerialLine>(settings);
}

}  // namespace velko_lines
