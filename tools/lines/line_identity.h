// Which line a port text names, whatever link or alias leads to it.
#pragma once

#include <sys/types.h>

#include <string>

namespace velko_lines {

// What a port text names: the device node itself, whatever link or alias
// leads to it. Two texts with the same identity are one line.
struct LineIdentity {
    bool known = false;  // false: the port could not be looked at (the text stands in)
    dev_t device = 0;    // a character device's own number, else the file system's
    ino_t inode = 0;     // 0 for a character device
    std::string text;

    bool operator==(const LineIdentity& o) const
    {
        return known == o.known &&
               (known ? device == o.device && inode == o.inode : text == o.text);
    }
};
LineIdentity identifyLine(const std::string& port);

// True when `port` is a pseudo-terminal, where bytes take no time at all.
bool isPseudoTerminal(const std::string& port);

}  // namespace velko_lines
