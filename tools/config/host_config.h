// Everything velko-host runs with, as main hands it out: what the runner
// polls and stores, the network outputs' settings beside it, and the
// program's own choices (where it polls, its output form, the driver log).
#pragma once

#include <string>

#include "tools/runner/config.h"
#include "tools/sinks/sink_settings.h"

namespace velko_config {

// Where the devices come from.
enum class Source { None, Simulate, Port, Config };

struct HostConfig {
    Source source = Source::None;
    velko_runner::RunConfig run;   // devices filled for Port; for Simulate the port is set later
    velko_sinks::OutSettings out;  // MQTT and the HTTP page, both off by default
    std::string configPath;        // Source::Config
    std::string driverLog;         // empty: standard error
    bool json = false;
    bool lineTiming = false;  // Simulate: pace the simulated meter's replies
    bool help = false;
    bool version = false;
};

}  // namespace velko_config
