// Peers' socket addresses as the network faces (the HTTP server, the Modbus
// TCP face) see them: as text, loopback or not, and against an allowlist.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace velko_common {

// A client's address as text, its port in `port`: IPv4 also when it came as
// an IPv4-mapped IPv6 address, so that one client is counted as one.
std::string addressText(const sockaddr_storage& address, int& port);

bool isLoopback(const sockaddr_storage& address);

// One entry of an allowlist: an address, or ADDRESS/PREFIX for a network.
class AddressRule {
public:
    // Throws UsageError naming `what` when `text` is neither.
    AddressRule(const std::string& text, const std::string& what);
    bool matches(const sockaddr_storage& address) const;

private:
    bool v4_ = true;
    std::array<std::uint8_t, 16> bytes_{};
    int prefix_ = 32;
};

}  // namespace velko_common
