// velko-host --check: the configuration read as a start would read it, and
// every file it names, with nothing polled and no history opened; with
// --probe, each line opened and each device asked for one block.
#pragma once

#include <cstdio>

#include "tools/config/host_config.h"

namespace velko_config {

// Writes one line per problem to `out`, each with its place, then one line
// that sums up. 2 when a problem was found; else, with --probe, 1 when a
// line could not be opened or a device did not answer; else 0.
int checkConfiguration(const HostConfig& config, std::FILE* out);

}  // namespace velko_config
