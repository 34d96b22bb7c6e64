// A file that a setting names (a site file, a device setting, a password,
// a CA certificate), read whole. It is opened without blocking, so a FIFO
// or a device node put in its place never holds up the program (nor the
// signals it answers), and it must be a regular file of a bounded size.
#pragma once

#include <cstddef>
#include <string>

namespace velko_common {

// The whole file; throws UsageError "<what> <path>: <reason>" when it cannot
// be opened or read, is not a regular file (a directory, a FIFO, a device),
// or is larger than `maxBytes`.
std::string readSettingFile(const std::string& path, const std::string& what,
                            std::size_t maxBytes);

// The same checks without reading: whether `path` could be read as such a
// file (its size aside); throws UsageError as readSettingFile does.
void checkSettingFile(const std::string& path, const std::string& what);

}  // namespace velko_common
