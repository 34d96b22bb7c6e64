// velko-host's site file: the devices with their lines, the plug-in, the
// history and the network outputs. Every problem is a velko_common::UsageError
// with a one-line message that names the file and the place in it.
#pragma once

#include <string>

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
};

// Reads a site file into `config`: its devices, its network outputs, and the
// plug-in and history settings, each unless the command line gave it (a
// plug-in is given when config.run.defaultPlugin is set).
void loadSiteFile(const std::string& path, HostConfig& config, const SiteOverrides& given = {});

// "up", "down" or "none" (--rts, a device's "rts").
velko_runner::RtsMode parseRts(const std::string& text, const std::string& what);

}  // namespace velko_config
