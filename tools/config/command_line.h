// velko-host's command line and site file. Every problem is a
// velko_cli::UsageError with a one-line message that names it.
#pragma once

#include <string>

#include "tools/common/cli.h"
#include "tools/runner/config.h"

namespace velko_runner {

enum class Source { None, Simulate, Port, Config };

struct CommandLine {
    Source source = Source::None;
    RunConfig run;           // devices filled for Port; for Simulate the port is set later
    std::string configPath;  // Source::Config
    std::string driverLog;   // empty: standard error
    bool json = false;
    bool lineTiming = false;  // Simulate: pace the simulated meter's replies
    bool help = false;
    bool version = false;
};

// The --help text.
std::string hostUsage();

CommandLine parseCommandLine(int argc, char** argv);

// Reads a site file into `run`: its devices, and the plug-in and history
// settings it names unless the command line gave them.
void loadSiteFile(const std::string& path, RunConfig& run, bool historyGiven, bool keepGiven);

// "REG=V[,V...]", registers and values 0..65535, at most one write-multiple.
WriteCommand parseWrite(const std::string& text);

// The setting velko-host --simulate polls with: threshold-table mode with a
// few thresholds the simulated meter crosses now and then.
Json::Value demoSetting();

}  // namespace velko_runner
