// How much velko-host says and how it says it: a log level by the syslog
// priorities, and whether standard error is the journal's stream, where
// each line carries its priority in front ("<4>...", as journald reads it).
#pragma once

#include <string>

namespace velko_common {

// The syslog priorities velko-host's lines take; a lower value is graver.
enum class Priority : int { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// "error", "warning", "notice", "info", "debug" (--log-level, the site
// file's "logLevel"); a UsageError naming `what` otherwise.
Priority parseLogLevel(const std::string& text, const std::string& what);
const char* priorityName(Priority p);

// What velko-host's lines for people are shown at: the level, and whether
// they go to the journal with their priority in front.
struct LogSettings {
    Priority level = Priority::Info;
    bool journal = false;

    bool shows(Priority p) const { return static_cast<int>(p) <= static_cast<int>(level); }
    // "<4>" under the journal, "" otherwise.
    std::string prefix(Priority p) const;
};

// True when `fd` is the stream systemd connected to the journal: the
// device and inode that JOURNAL_STREAM ("DEV:INODE") names are the fd's.
bool isJournalStream(int fd);

}  // namespace velko_common
