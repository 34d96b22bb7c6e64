// Which line a port text names, whatever link or alias leads to it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velko_lines {

// What a port text names: the device node itself, whatever link or alias
// leads to it, or a gateway's TCP port, whatever name leads to its address.
// Two texts with the same identity are one line. A gateway's port is one
// bus whether it is spoken to in Modbus TCP or in RTU frames.
struct LineIdentity {
    bool known = false;  // false: the port could not be looked at (the text stands in)
    dev_t device = 0;    // a character device's own number, else the file system's
    ino_t inode = 0;     // 0 for a character device
    // A TCP line: every "ADDRESS:PORT" its host resolves to, sorted. Two
    // names of one gateway share one of them at least (a name may resolve to
    // its IPv6 and IPv4 addresses, an address to itself alone).
    std::vector<std::string> endpoints;
    std::string text;

    bool operator==(const LineIdentity& o) const
    {
        if (known != o.known) {
            return false;
        }
        if (!known) {
            return text == o.text;
        }
        if (endpoints.empty() || o.endpoints.empty()) {
            return endpoints.empty() && o.endpoints.empty() && device == o.device &&
                   inode == o.inode;
        }
        return std::find_first_of(endpoints.begin(), endpoints.end(), o.endpoints.begin(),
                                  o.endpoints.end()) != endpoints.end();
    }
};
// A TCP line's host is resolved here (a name may take the resolver's time).
LineIdentity identifyLine(const std::string& port);

// True when `port` is a pseudo-terminal, where bytes take no time at all.
bool isPseudoTerminal(const std::string& port);

}  // namespace velko_lines
