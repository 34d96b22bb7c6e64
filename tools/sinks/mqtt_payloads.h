// What the MQTT publisher sends: the wire format's object of each event
// (tools/wire/event_json.h) on the device's topic of its kind.
//   snapshot  every round, live or replayed from the history, with its
//             readings by ASCII id ("values", "units") beside the snapshot
//   state     online / offline (retained)
//   alarm     raises and clears
//   alarms    the raised alarms now (retained)
//   report    analog reports
//   write     write outcomes
//   health    the device's counts (retained); the unit's own, on
//             velko/<site>/health (data id 0), retained too
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "tools/events/alarm_table.h"
#include "tools/events/events.h"
#include "tools/store/history_reader.h"
#include "tools/wire/counter_check.h"

namespace velko_sinks {

// The round with its snapshot text parsed for the values; a text that is
// no JSON object gives a null snapshot and no values. With `guard` (the
// device's, for the rounds in the order they are published), the counters
// that cannot be true are null in "values" and named in "invalid".
std::string snapshotPayload(const velko_events::RoundEvent& round,
                            velko_wire::CounterGuard* guard = nullptr);
// A round read back from the history, with every member of a live one: the
// snapshot text the driver makes of the record, the values from the record.
// A row that holds no whole record gives a null snapshot and no values, and
// says why in `problem`.
// `label` is the device's name and tags now; `guard` as for a live round.
std::string replayedPayload(std::uint32_t dataId, const velko_store::HistoryRow& row,
                            std::string* problem = nullptr,
                            const velko_events::Label& label = nullptr,
                            velko_wire::CounterGuard* guard = nullptr);

// An event published as it comes: the device's topic level `kind`, the
// payload, and whether the broker retains it.
struct EventMessage {
    std::uint32_t dataId = 0;  // 0: the unit's own topic
    const char* kind = "";
    std::string payload;
    bool retain = false;
    bool ofSite = false;  // the site's own topic, velko/<site>/<kind>, not a device's
};
// Nothing for a round (queued as a round, for the replay bookkeeping) and for
// what MQTT does not carry (failed rounds, the devices coming and going,
// delivery problems, the host's own lines).
std::optional<EventMessage> eventMessage(const velko_events::Event& event);
// The device's raised alarms now, retained.
EventMessage alarmsMessage(std::uint32_t dataId, const velko_events::Label& label,
                           const std::vector<velko_events::ActiveAlarm>& alarms);

// The topic levels a device keeps retained at the broker: cleared (an empty
// retained message) when the device is removed.
inline constexpr const char* kRetainedKinds[] = {"state", "alarms", "health"};

}  // namespace velko_sinks
