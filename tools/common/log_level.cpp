/*
 * Maps log priorities to their names and back, and finds out whether a descriptor leads to the
 * journal. Parsing searches with the same names that priorityName prints, so the two cannot drift
 * apart.
 */
#include "tools/common/log_level.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tools/common/cli.h"

namespace velko_common {

namespace {
// A priority missing here could be printed but not parsed.
constexpr Priority kPriorities[] = {Priority::Error, Priority::Warning, Priority::Notice,
                                    Priority::Info, Priority::Debug};
}  // namespace

const char* priorityName(Priority p)
{
    switch (p) {
    case Priority::Error:
        return "error";
    case Priority::Warning:
        return "warning";
    case Priority::Notice:
        return "notice";
    case Priority::Info:
        return "info";
    case Priority::Debug:
        return "debug";
    }
    return "";
}

Priority parseLogLevel(const std::string& text, const std::string& what)
{
    for (const Priority p : kPriorities) {
        if (text == priorityName(p)) {
            return p;
        }
    }
    throw UsageError(what + ": \"" + text + "\" is not error, warning, notice, info or debug");
}

std::string LogSettings::prefix(Priority p) const
{
    if (!journal) {
        return "";
    }
    // The enum values are the syslog numbers, so Warning gives "<4>".
    return "<" + std::to_string(static_cast<int>(p)) + ">";
}

bool isJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    std::uintmax_t dev = 0;
    std::uintmax_t ino = 0;
    char end = 0;
    // The trailing %c makes the count 3 when anything follows the inode, so only an exact pair
    // passes.
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &end) != 2) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    // The variable stays in the environment when the descriptor is redirected to a file, so its
    // presence alone proves nothing; both numbers must match.
    return static_cast<std::uintmax_t>(st.st_dev) == dev &&
           static_cast<std::uintmax_t>(st.st_ino) == ino;
}

}  // namespace velko_common
