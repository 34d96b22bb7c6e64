/*
 * Turns a port text into something comparable, so that different spellings of one line are
 * recognised. Gateway texts are resolved to numeric endpoints; other texts go through stat to a
 * device number, or to file system and inode. Whatever fails on the way leaves known false, and
 * the comparison then falls back on the text.
 */
#include "tools/lines/line_identity.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "tools/lines/line.h"
#include "tools/lines/line_address.h"

namespace velko_lines {

namespace {
// Unix98 pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kPtyFirstMajor = 136;
constexpr unsigned kPtyLastMajor = 143;
}  // namespace

namespace {

// Every endpoint a gateway's address resolves to, "ADDRESS:PORT", sorted;
// none when it does not resolve.
std::vector<std::string> resolveEndpoints(const LineAddress& a)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::vector<std::string> endpoints;
    if (getaddrinfo(a.host.c_str(), a.service.c_str(), &hints, &found) != 0) {
        return endpoints;
    }
    for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(i->ai_addr, i->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            endpoints.push_back(std::string(host) + ":" + a.service);
        }
    }
    freeaddrinfo(found);
    std::sort(endpoints.begin(), endpoints.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    return endpoints;
}

}  // namespace

LineIdentity identifyLine(const std::string& port)
{
    LineIdentity id;
    id.text = port;
    if (isTcpKind(lineKind(port))) {
        try {
            id.endpoints = resolveEndpoints(parseLineAddress(port));
        } catch (const LineError&) {
            return id;
        }
        // A known identity without endpoints compares as a serial one, so a host that resolves to
        // nothing has to stay unknown.
        id.known = !id.endpoints.empty();
        return id;
    }
    struct stat st {};
    // stat follows every link to the node itself.
    if (port.find('\0') != std::string::npos || ::stat(port.c_str(), &st) != 0) {
        return id;
    }
    id.known = true;
    if (S_ISCHR(st.st_mode)) {
        // Two nodes of one character device are one line too.
        id.device = st.st_rdev;
    } else {
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

bool isPseudoTerminal(const std::string& port)
{
    struct stat st {};
    // A path that can't be examined counts as no pseudo-terminal. On Linux /dev/pts/3 has major
    // 136 and gives true.
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned m = major(st.st_rdev);
    return m >= kPtyFirstMajor && m <= kPtyLastMajor;
}

}  // namespace velko_lines
