// Everything velko-host runs with, as main hands it out: what the runner
// polls and stores, the network outputs' settings beside it, and the
// program's own choices (where it polls, its output form, the driver log).
#pragma once

#include <string>
#include <vector>

#include "tools/common/log_level.h"
#include "tools/runner/config.h"
#include "tools/serve/serve_settings.h"
#include "tools/sinks/sink_settings.h"

namespace velko_config {

// Where the devices come from.
enum class Source { None, Simulate, Port, Config };

struct HostConfig {
    Source source = Source::None;
    velko_runner::RunConfig run;   // devices filled for Port; for Simulate the port is set later
    velko_sinks::OutSettings out;  // MQTT and the HTTP page, both off by default
    velko_serve::ServeSettings serve;  // the Modbus TCP face, off by default
    std::string configPath;        // Source::Config
    std::string siteSha256;        // of the site file as it was read, in hex
    // The driver's own lines go to this file; empty: to standard error at
    // the debug level, nowhere below it.
    std::string driverLog;
    // The lines for people below this priority are not written.
    velko_common::Priority logLevel = velko_common::Priority::Info;
    bool json = false;
    bool lineTiming = false;  // Simulate: pace the simulated meter's replies
    bool help = false;
    bool version = false;
    // --check: the configuration is checked, nothing polled; --probe: each
    // device is also asked for one block.
    bool check = false;
    bool probe = false;
    // With check: the problems found while reading the site file, one line
    // each with its place; reading went on past them.
    std::vector<std::string> problems;
};

// The site file of the service, which --check reads when given no other.
constexpr const char* kServiceSiteFile = "/etc/velko/site.json";

}  // namespace velko_config
