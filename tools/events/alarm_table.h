// The raised alarms, kept once: each device's services decide raise and
// clear against their device's table, and the outputs that show what is
// raised now (the page) read the same tables through the runner's index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/events/events.h"

namespace velko_events {

struct ActiveAlarm {
    AlarmEvent raised;      // the event that raised it: its time, value and message then
    std::string valueText;  // the rule's latest value and message while it stays raised
    std::string message;
};

// The raised alarms of one device, oldest first. Thread-safe.
class DeviceAlarms {
public:
    // A rule's result for one of the device's signals. True when it raises a
    // signal not raised or clears a raised one: the caller then records the
    // event. Staying raised notes the latest value and message.
    bool changes(const std::string& signalId, bool active, const std::string& valueText,
                 const std::string& message);
    // Keeps a raise, drops the raise a clear ends.
    void record(const AlarmEvent& e);
    std::vector<ActiveAlarm> active() const;

private:
    mutable std::mutex mutex_;
    std::vector<ActiveAlarm> alarms_;
};

// The alarm tables of the devices by data id: the one of each device the
// runner polls now. Thread-safe.
class AlarmTable {
public:
    // The device's table from now on, in place of an earlier one of its id.
    void install(std::uint32_t dataId, std::shared_ptr<const DeviceAlarms> alarms);
    // The device is polled no more: none of its alarms is raised now.
    void remove(std::uint32_t dataId);
    // The device's raised alarms, oldest first; none for a device unknown.
    std::vector<ActiveAlarm> active(std::uint32_t dataId) const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<const DeviceAlarms>> devices_;
};

}  // namespace velko_events
