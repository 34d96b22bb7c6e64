// velko-host's site file: the devices with their lines, the plug-in, the
// history and the network outputs. Every problem is a velko_common::UsageError
// with a one-line message that names the file and the place in it.
#pragma once

#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/config/host_config.h"

namespace velko_config {

// Settings the command line gave already; the site file's do not replace them.
struct SiteOverrides {
    bool history = false;
    bool keep = false;
    bool keepDays = false;
    bool commit = false;
    bool spool = false;
    bool mqtt = false;
    bool http = false;
    bool logLevel = false;
    bool driverLog = false;
    bool serveListen = false;  // --serve: the face on, listening there
};

// Reads a site file into `config`: its devices, its network outputs, and the
// plug-in and history settings, each unless the command line gave it (a
// plug-in is given when config.run.defaultPlugin is set). With `problems`,
// a device entry or section that cannot be read is a line there and the
// reading goes on with the next; a file that is no JSON object still throws.
void loadSiteFile(const std::string& path, HostConfig& config, const SiteOverrides& given = {},
                  std::vector<std::string>* problems = nullptr);

// A device's port text against what its line is set up with: a serial
// path, or tcp://HOST:PORT or rtu+tcp://HOST:PORT, without the settings of
// a serial adapter (RS-485 mode, RTS); a UsageError that starts with
// `where` otherwise.
void checkPort(const velko_runner::LineSettings& line, const std::string& where);

// "up", "down" or "none" (--rts, a device's "rts").
velko_runner::RtsMode parseRts(const std::string& text, const std::string& what);

}  // namespace velko_config
