// Home Assistant's MQTT discovery: a retained config per measurement of
// the reading table, so that Home Assistant makes a sensor of each, one
// device per meter, without any configuration of its own:
//   <prefix>/sensor/velko_<site>_<data id>/<reading id>/config
// Each sensor reads its value from the round on the device's snapshot
// topic ("values", by the reading's id: a value flagged as not true there
// is null, which Home Assistant shows as unknown), and is available while
// both velko-host's status and the device's state say online. A device
// removed from the site file has its configs cleared (an empty retained
// message), which removes its sensors; a clean stop leaves them, unavailable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/events/events.h"
#include "tools/wire/readings.h"

namespace velko_sinks {

// Whether a reading is a sensor: the measurements and counters of a
// quantity (not the settings, identities, state texts, or the reserved
// channels that measure none).
bool discovered(const velko_wire::Reading& r);

// Home Assistant's device class of a quantity ("voltage", "energy", ...).
const char* deviceClass(velko_wire::Quantity q);

// The sensor's name beside its device's: "Voltage A", "Energy total",
// "Voltage L1-L2", "Temperature 1", "Current A (0x0137)".
std::string sensorName(const velko_wire::Reading& r);

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

class HaDiscovery {
public:
    // `prefix`: Home Assistant's discovery prefix; `site`: the topic level
    // of velko-host's own topics.
    HaDiscovery(std::string prefix, std::string site);

    // The configs of a device's sensors, named after `label` (its name, or
    // "Meter <data id>"; a tag "area" is its suggested area).
    std::vector<RetainedMessage> configs(std::uint32_t dataId,
                                         const velko_events::Label& label) const;
    // The config topics of a device, to clear.
    std::vector<std::string> topics(std::uint32_t dataId) const;

    // "velko_<site>_<data id>", with every character of the site outside
    // A-Z, a-z, 0-9, '_' and '-' as '_': Home Assistant's node id, the
    // device's identifier and the start of each sensor's unique id.
    std::string node(std::uint32_t dataId) const;

private:
    std::string topic(std::uint32_t dataId, const velko_wire::Reading& r) const;

    std::string prefix_;
    std::string site_;
    std::string siteId_;  // the site as a node id takes it
};

}  // namespace velko_sinks
