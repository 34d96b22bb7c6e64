// What the MQTT publisher sends: one JSON payload per event, keys in
// snake_case, UTF-8 as it stands.
//   snapshot  every round's readings, live or replayed from the history
//   state     online / offline (retained)
//   alarm     raises and clears
//   report    analog reports
//   write     write outcomes
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/events/events.h"
#include "tools/store/history_reader.h"

namespace velko_sinks {

std::string snapshotPayload(const velko_events::RoundEvent& round, const Json::Value& snapshot);
// The same with the round's snapshot text parsed; a text that is not a JSON
// object is sent as an empty one.
std::string snapshotPayload(const velko_events::RoundEvent& round);
std::string replayedPayload(std::uint32_t dataId, const velko_store::HistoryRow& row,
                            const Json::Value& snapshot);
std::string statePayload(const velko_events::StateEvent& state);
std::string alarmPayload(const velko_events::AlarmEvent& alarm);
std::string reportPayload(const velko_events::ReportEvent& report);
std::string writePayload(const velko_events::WriteEvent& write);

// An event published as it comes: the device's topic level `kind`, the
// payload, and whether the broker retains it.
struct EventMessage {
    std::uint32_t dataId = 0;
    const char* kind = "";
    std::string payload;
    bool retain = false;
};
// Nothing for a round (queued as a round, for the replay bookkeeping) and for
// what MQTT does not carry (failed rounds, the host's own lines).
std::optional<EventMessage> eventMessage(const velko_events::Event& event);

}  // namespace velko_sinks
