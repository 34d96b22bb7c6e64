// What the page, its JSON endpoints and /metrics show: the latest of every
// device the runner polls, kept from the events the runner feeds (a device
// removed from the site file goes with its removal), and its raised alarms
// from the runner's table. Cheap on the line thread: a round is stored as the
// text it came as and parsed only when asked for.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/events/alarm_table.h"
#include "tools/events/sink.h"

namespace velko_sinks {

struct DeviceView {
    std::uint32_t dataId = 0;
    velko_events::Label label;  // its name and tags, from its events
    velko_events::DeviceState state = velko_events::DeviceState::Unknown;
    std::string stateReason;  // the last error, when offline
    unsigned long round = 0;  // the latest completed round's number
    std::string time;         // its round time
    double roundMs = 0.0;
    std::string snapshotText;  // as the device handed it out
    Json::Value snapshot{Json::objectValue};  // the text parsed
    std::vector<velko_events::ActiveAlarm> alarms;  // raised, oldest first
    unsigned long completed = 0;
    unsigned long abandoned = 0;
    std::map<std::string, unsigned long> errors;  // rounds given up by kind
    double roundSecondsSum = 0.0;                 // over the completed rounds
    unsigned long retries = 0;                    // reads tried again
    unsigned long responses = 0;                  // requests of completed rounds answered
    double responseSecondsSum = 0.0;              // their time from request to reply
    double periodMs = -1.0;  // between the starts of its last turns; below 0: not known
    // The health it told last, as it told it; null: none yet.
    std::shared_ptr<const velko_events::HealthEvent> health;
    // Saved rounds the history's retention dropped before an output
    // delivered them, since start, by output.
    std::map<std::string, unsigned long> trimmed;
};

// The history's state, as its delivery events told it.
struct HistoryView {
    bool writable = true;
    unsigned long faults = 0;  // times it could not be written, since start
};

class LiveState : public velko_events::Sink {
public:
    void write(const velko_events::Event& event) override;
    // Where the raised alarms are read; none are shown without it.
    void setAlarms(std::shared_ptr<const velko_events::AlarmTable> alarms);

    // Every device seen so far, by data id, with its snapshot parsed.
    std::vector<DeviceView> devices() const;
    bool has(std::uint32_t dataId) const;
    HistoryView history() const;
    // Each device's health as it was told last, by data id; the devices
    // that told none yet are left out.
    std::vector<std::shared_ptr<const velko_events::HealthEvent>> healths() const;
    // The unit's health as it was told last; null: not yet.
    std::shared_ptr<const velko_events::UnitHealthEvent> unitHealth() const;

private:
    struct Entry {
        DeviceView view;
        bool parsed = true;  // view.snapshot is the text's
    };
    // The device's entry, made when it is first seen, its label the latest.
    Entry& entry(std::uint32_t dataId, const velko_events::Label& label);
    void round(const velko_events::RoundEvent& e);
    void state(const velko_events::StateEvent& e);
    void failed(const velko_events::FailedRoundEvent& e);
    void delivery(const velko_events::DeliveryEvent& e);
    void removed(const velko_events::DeviceRemovedEvent& e);
    void added(const velko_events::DeviceAddedEvent& e);
    void health(const velko_events::HealthEvent& e);
    void unitHealth(const velko_events::UnitHealthEvent& e);

    mutable std::mutex mutex_;
    mutable std::map<std::uint32_t, Entry> devices_;
    std::shared_ptr<const velko_events::AlarmTable> alarms_;
    HistoryView history_;
    std::shared_ptr<const velko_events::UnitHealthEvent> unit_;
};

}  // namespace velko_sinks
