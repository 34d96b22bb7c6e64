// The one JSON form of velko-host's events, which every output writes: the
// JSON lines, the MQTT payloads and the HTTP answers.
//   - keys in snake_case; "event" names the kind of every event object
//   - a device's events carry "data_id", its "name" and "tags" where the site
//     file gives them, and "time" (ISO 8601 with the zone offset) first
//   - numbers velko-host owns at their shortest, "round_ms" to a tenth of a
//     millisecond, alarm and report values at the driver's float precision
//   - an alarm says "raised": true or false ("event" is taken: it names the
//     kind of object in a stream that mixes them)
//   - the driver's snapshot text spliced in byte for byte
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/events/alarm_table.h"
#include "tools/events/events.h"
#include "tools/wire/counter_check.h"
#include "tools/wire/json_writer.h"
#include "tools/wire/readings.h"

namespace velko_wire {

// The snapshot text without its line end when it is one JSON object on one
// line, as the driver hands it out; empty when it is not.
std::string_view snapshotObject(const std::string& snapshot);
// The snapshot text parsed; an empty object when it is no JSON object.
Json::Value parseSnapshot(std::string_view snapshot);

// {"event":"round","data_id":17,"time":…,"round":3,"round_ms":281.3,
//  "state":"online","row":12,"replayed":false,"snapshot":{…}}; "snapshot" is
// null when the text is no JSON object, "row" when the round was not saved,
// "round" and "round_ms" when they are not known (a round of the history
// from before they were kept).
std::string roundJson(const velko_events::RoundEvent& e);
// The same with "values" (every reading of the snapshot by its ASCII id, a
// number at the precision it was computed in, a text as it is) and "units"
// (the unit of each value that has one) before the snapshot, read from the
// round's snapshot parsed. With `flags`, a reading flagged is null in
// "values" and named with its reason in "invalid" ({"energy_total":
// "decreased"}; {} when none is), which follows "units".
std::string roundJson(const velko_events::RoundEvent& e, const Json::Value& snapshot,
                      const ReadingFlags* flags = nullptr);

std::string eventJson(const velko_events::StateEvent& e);
std::string eventJson(const velko_events::AlarmEvent& e);
std::string eventJson(const velko_events::ReportEvent& e);
std::string eventJson(const velko_events::WriteEvent& e);
std::string eventJson(const velko_events::DeviceAddedEvent& e);
std::string eventJson(const velko_events::DeviceRemovedEvent& e);
// {"event":"health",…,"last_round":…,"errors":{"timeout":0,…},"retries":0,
//  "response_ms":12.5,"period_ms":1000.2,"interval_ms":1000}
std::string eventJson(const velko_events::HealthEvent& e);
// {"event":"unit_health","time":…,"history_rows":…,"history_bytes":…,
//  "free_bytes":…,"oldest_undelivered_s":{"mqtt":12.5},"site_file_sha256":…}
std::string eventJson(const velko_events::UnitHealthEvent& e);
std::string eventJson(const velko_events::DeliveryEvent& e);
// The JSON of any event that has one: nothing for the failed rounds (their
// counts travel in the health) and the host's own lines.
std::optional<std::string> eventJson(const velko_events::Event& e);

// {"event":"alarms","data_id":17,"time":…,"alarms":[…]}: a device's raised
// alarms now, each as its raise ("raised":true, its time, value and message).
std::string alarmsJson(std::uint32_t dataId, const velko_events::Label& label,
                       const std::vector<velko_events::ActiveAlarm>& alarms,
                       const std::string& time);

// Parts the outputs' own objects share with the events.
void alarmMembers(JsonWriter& w, const velko_events::AlarmEvent& e);
void roundMsValue(JsonWriter& w, double roundMs);
// "name" and "tags" of a device, each where given.
void labelMembers(JsonWriter& w, const velko_events::Label& label);
// "values" and "units" of a parsed snapshot, as in a round, and "invalid"
// with `flags`.
void valueMembers(JsonWriter& w, const Json::Value& snapshot, const ReadingFlags* flags = nullptr);
// A reading of a parsed snapshot as "values" holds it; null for a member
// that is neither a number nor a text.
void readingValue(JsonWriter& w, const Reading& r, const Json::Value& v);
// The snapshot text spliced in, or null when it is no JSON object.
void snapshotValue(JsonWriter& w, const std::string& snapshot);

}  // namespace velko_wire
