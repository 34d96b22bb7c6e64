/*
 * Classifies a port text by its prefix and, for the two gateway schemes, splits the rest into host
 * and service. lineKind is the one place where a scheme becomes a kind, and parseLineAddress
 * builds on it, so the two agree on every text that parses. Nothing is resolved or connected here;
 * the file system is asked only about a bare HOST:PORT.
 */
#include "tools/lines/line_address.h"

#include <sys/stat.h>

#include "tools/lines/line.h"

namespace velko_lines {

namespace {

constexpr char kModbusTcpScheme[] = "tcp://";
constexpr char kRtuOverTcpScheme[] = "rtu+tcp://";
constexpr unsigned long kMaxTcpPort = 65535;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "HOST:PORT" of a URL, after its scheme.
void splitHostPort(const std::string& port, const std::string& rest, LineAddress& a)
{
    // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:502" splits
    // into "[::1]" and "502".
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        throw LineError("port \"" + port + "\": the TCP port is missing (" + port + ":502)");
    }
    std::string host = rest.substr(0, colon);
    const std::string service = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw LineError("port \"" + port + "\": an IPv6 address goes in brackets ([::1]:502)");
    }
    if (host.empty() || host.find_first_of("/[]@?# ") != std::string::npos) {
        throw LineError("port \"" + port + "\": \"" + host + "\" is no host name or address");
    }
    // The order matters: std::stoul throws on text without digits or on an overflow, so it runs
    // only after both are ruled out.
    if (!allDigits(service) || service.size() > 5 || std::stoul(service) < 1 ||
        std::stoul(service) > kMaxTcpPort) {
        throw LineError("port \"" + port + "\": \"" + service + "\" is no TCP port (1-65535)");
    }
    a.host = host;
    a.service = service;
}

}  // namespace

LineKind lineKind(const std::string& port)
{
    if (startsWith(port, kModbusTcpScheme)) {
        return LineKind::ModbusTcp;
    }
    if (startsWith(port, kRtuOverTcpScheme)) {
        return LineKind::RtuOverTcp;
    }
    return LineKind::Serial;
}

bool isTcpKind(LineKind kind)
{
    return kind != LineKind::Serial;
}

LineAddress parseLineAddress(const std::string& port)
{
    LineAddress a;
    a.kind = lineKind(port);
    if (a.kind == LineKind::ModbusTcp) {
        splitHostPort(port, port.substr(sizeof kModbusTcpScheme - 1), a);
        return a;
    }
    if (a.kind == LineKind::RtuOverTcp) {
        splitHostPort(port, port.substr(sizeof kRtuOverTcpScheme - 1), a);
        return a;
    }
    const auto scheme = port.find("://");
    if (scheme != std::string::npos && port.find('/') > scheme) {
        throw LineError("port \"" + port + "\": unknown scheme \"" + port.substr(0, scheme) +
                        "\" (tcp:// for Modbus TCP, rtu+tcp:// for RTU over TCP)");
    }
    // A bare HOST:PORT reads as a gateway and as a file name alike: the
    // file, where there is one; else it is refused rather than guessed at.
    const auto colon = port.rfind(':');
    struct stat st {};
    if (port.find('/') == std::string::npos && colon != std::string::npos && colon > 0 &&
        allDigits(port.substr(colon + 1)) && ::stat(port.c_str(), &st) != 0) {
        throw LineError("port \"" + port + "\": a gateway is tcp://" + port +
                        " (Modbus TCP) or rtu+tcp://" + port +
                        " (RTU over TCP); a serial port is a device path");
    }
    return a;
}

}  // namespace velko_lines
