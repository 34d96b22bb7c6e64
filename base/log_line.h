// The driver's diagnostic lines: plain lines on standard output, each ended
// with a line feed and flushed, with no time stamp or level.
#pragma once

#include <string_view>

namespace base {

// One line on standard output, flushed, written in one piece so that lines
// of different threads never interleave.
void logLine(std::string_view line);

}  // namespace base
