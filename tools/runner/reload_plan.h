// A reload as a plan: what changes between the running devices and the new
// ones, and what that means for their lines, computed from the two
// configurations alone. The runner then sets up, stops, opens and starts
// what the plan names and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/runner/config.h"

namespace velko_runner {

// What a reload did, by device.
struct ReloadSummary {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;
    std::size_t unchanged = 0;
};

struct ReloadPlan {
    // By data id; added and changed in the order of the new configuration,
    // removed in the order of the running one.
    std::vector<std::uint32_t> added;
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> changed;  // set up anew
    std::vector<std::uint32_t> unchanged;

    // By port, each in name order. A line with a device added, removed or
    // changed stops while its devices change; the others poll on.
    std::vector<std::string> pause;  // running lines that start again with their new devices
    std::vector<std::string> open;   // lines opened anew: a new port, or new line settings
    std::vector<std::string> close;  // running lines that stop for good (replaced or unused)

    ReloadSummary summary() const
    {
        return {added.size(), removed.size(), changed.size(), unchanged.size()};
    }
};

// Whether a running device can go on as it is under the new configuration.
bool sameDevice(const DeviceConfig& a, const DeviceConfig& b);

// The plan from the running devices to the next ones. Both have their ports
// unified (one name per line) and their lines set up alike per port; the
// line settings of a running port are those of its devices.
ReloadPlan planReload(const std::vector<DeviceConfig>& running,
                      const std::vector<DeviceConfig>& next);

}  // namespace velko_runner
