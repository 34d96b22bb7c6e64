/*
 * Keeps which alarms are raised, per device and by data id. A rule's result goes to changes first,
 * which tells whether the state flips but leaves adding and erasing to record; a caller that gets
 * true and skips record gets true again for the same result. Readers get copies, so they hold no
 * lock while they use them.
 */
#include "tools/events/alarm_table.h"

#include <algorithm>

namespace velko_events {

bool DeviceAlarms::changes(const std::string& signalId, bool active, const std::string& valueText,
                           const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const ActiveAlarm& a) {
        return a.raised.signalId == signalId;
    });
    const bool raised = it != alarms_.end();
    if (active && raised) {
        it->valueText = valueText;
        it->message = message;
    }
    return active != raised;
}

void DeviceAlarms::record(const AlarmEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing comes first for a raise too, so a signal has one entry at most and a repeated raise
    // moves to the end.
    alarms_.erase(
        std::remove_if(alarms_.begin(), alarms_.end(),
                       [&](const ActiveAlarm& a) { return a.raised.signalId == e.signalId; }),
        alarms_.end());
    if (e.raised) {
        alarms_.push_back(ActiveAlarm{e, e.valueText, e.message});
    }
}

std::vector<ActiveAlarm> DeviceAlarms::active() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alarms_;
}

void AlarmTable::install(std::uint32_t dataId, std::shared_ptr<const DeviceAlarms> alarms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[dataId] = std::move(alarms);
}

void AlarmTable::remove(std::uint32_t dataId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(dataId);
}

std::vector<ActiveAlarm> AlarmTable::active(std::uint32_t dataId) const
{
    std::shared_ptr<const DeviceAlarms> alarms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = devices_.find(dataId);
        if (it == devices_.end()) {
            return {};
        }
        // The shared pointer keeps the table alive if remove runs meanwhile, and the two locks are
        // not held together.
        alarms = it->second;
    }
    return alarms->active();
}

}  // namespace velko_events
