// What a port text names: a serial device by its path, or a gateway's TCP
// port by a URL, "tcp://HOST:PORT" for Modbus TCP and "rtu+tcp://HOST:PORT"
// for RTU frames passed over TCP as they are. HOST is a name, an IPv4
// address or an IPv6 address in brackets.
#pragma once

#include <string>

namespace velko_lines {

enum class LineKind { Serial, ModbusTcp, RtuOverTcp };

struct LineAddress {
    LineKind kind = LineKind::Serial;
    std::string host;     // TCP kinds: as given, without brackets
    std::string service;  // TCP kinds: the port number, as digits
};

// The address of a port text; throws LineError with a line that says what
// is wrong: an unknown scheme, a URL without its port, or a bare
// "HOST:PORT", which could as well be a file name and is refused unless a
// file of that name exists.
LineAddress parseLineAddress(const std::string& port);

// The kind of a port text, by its scheme alone: what a text that parses
// names.
LineKind lineKind(const std::string& port);

bool isTcpKind(LineKind kind);

}  // namespace velko_lines
