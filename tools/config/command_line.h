// velko-host's command line, and the site file it names. Every problem is a
// velko_common::UsageError with a one-line message that names it.
#pragma once

#include <json/value.h>

#include <string>

#include "tools/common/cli.h"
#include "tools/config/host_config.h"

namespace velko_config {

// The --help text.
std::string hostUsage();

HostConfig parseCommandLine(int argc, char** argv);

// "REG=V[,V...]", registers and values 0..65535, at most one write-multiple.
velko_runner::WriteCommand parseWrite(const std::string& text);

// The setting velko-host --simulate polls with: threshold-table mode with a
// few thresholds the simulated meter crosses now and then.
Json::Value demoSetting();

}  // namespace velko_config
