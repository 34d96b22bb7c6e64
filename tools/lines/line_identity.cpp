#include "tools/lines/line_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velko_lines {

namespace {
// Unix98 pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kPtyFirstMajor = 136;
constexpr unsigned kPtyLastMajor = 143;
}  // namespace

LineIdentity identifyLine(const std::string& port)
{
    LineIdentity id;
    id.text = port;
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
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned m = major(st.st_rdev);
    return m >= kPtyFirstMajor && m <= kPtyLastMajor;
}

}  // namespace velko_lines
