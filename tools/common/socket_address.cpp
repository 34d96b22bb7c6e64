/*
 * Prints socket addresses, recognises loopback ones and matches peers against an address or prefix
 * rule. An IPv4 peer on an IPv6 socket arrives as ::ffff:a.b.c.d, and all three treat it as the
 * IPv4 address in its last four bytes. A rule is parsed once by the constructor and then compared
 * byte by byte in network order.
 */
#include "tools/common/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tools/common/cli.h"

namespace velko_common {

// For a family other than IPv4 or IPv6 the text is empty and port keeps the caller's value.
std::string addressText(const sockaddr_storage& a, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

bool isLoopback(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
    }
    return false;
}

AddressRule::AddressRule(const std::string& text, const std::string& what)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (inet_pton(AF_INET, address.c_str(), bytes_.data()) == 1) {
        v4_ = true;
        prefix_ = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), bytes_.data()) == 1) {
        v4_ = false;
        prefix_ = 128;
    } else {
        throw UsageError(what + ": \"" + text + "\" is no IP address or ADDRESS/PREFIX");
    }
    if (slash != std::string::npos) {
        // prefix_ still holds the family's full length here, so it serves as the upper bound: 32
        // or 128.
        prefix_ = static_cast<int>(parseInteger(text.substr(slash + 1), 0, prefix_, what + " prefix"));
    }
}

bool AddressRule::matches(const sockaddr_storage& a) const
{
    const std::uint8_t* peer = nullptr;
    if (a.ss_family == AF_INET && v4_) {
        peer = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
        // A mapped peer can match only an IPv4 rule, and a true IPv6 peer only an IPv6 one.
        if (mapped != v4_) {
            return false;
        }
        peer = v6.sin6_addr.s6_addr + (mapped ? 12 : 0);
    }
    if (peer == nullptr) {
        return false;
    }
    // Whole bytes are compared first, then the leftover bits. With prefix 0 nothing is compared,
    // and every peer of the rule's family matches.
    const int whole = prefix_ / 8;
    if (std::memcmp(peer, bytes_.data(), static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = prefix_ % 8;
    // Needed for full-length prefixes too: with /32, whole is 4 and peer[4] would lie past the
    // address.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (peer[whole] & mask) == (bytes_[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace velko_common
