/*
 * Builds the JSON payloads sent over MQTT and, for events, also the topic kind and the retain
 * flag. A live round has its snapshot text parsed, while a round from the history is first rebuilt
 * as a RoundEvent from its saved row; both then go through withValues, so they share one format. A
 * guard must see a device's rounds in publishing order, so payloads have to be built in that
 * order. Other events go through one visitor that picks the topic or returns nothing.
 */
#include "tools/sinks/mqtt_payloads.h"

#include "acquisition/velko_record.h"
#include "presentation/snapshot_text.h"
#include "tools/common/iso_time.h"
#include "tools/store/stored_record.h"
#include "tools/wire/event_json.h"

#include <cstring>
#include <limits>

namespace velko_sinks {

namespace {

std::string withValues(const velko_events::RoundEvent& e, const Json::Value& snapshot,
                       velko_wire::CounterGuard* guard)
{
    if (guard == nullptr) {
        return velko_wire::roundJson(e, snapshot);
    }
    // The check comes before the JSON is built because its flags go into it. It runs once per
    // payload, so building a payload twice shows the guard the same round twice.
    const velko_wire::ReadingFlags flags = guard->check(snapshot);
    return velko_wire::roundJson(e, snapshot, &flags);
}

}  // namespace

std::string snapshotPayload(const velko_events::RoundEvent& round, velko_wire::CounterGuard* guard)
{
    return withValues(round,
                      velko_wire::parseSnapshot(velko_wire::snapshotObject(round.snapshot)), guard);
}

std::string replayedPayload(std::uint32_t dataId, const velko_store::HistoryRow& row,
                            std::string* problem, const velko_events::Label& label,
                            velko_wire::CounterGuard* guard)
{
    velko_events::RoundEvent e;
    e.dataId = dataId;
    e.label = label;
    e.time = row.time;
    e.historyId = row.id;
    // Null in the payload where the row does not say (a file of an older host).
    e.number = row.round.value_or(0);
    e.roundMs = row.roundMs.value_or(std::numeric_limits<double>::quiet_NaN());
    e.replayed = true;
    // Every saved round is a completed one, and a completed round makes its
    // device online.
    e.state = velko_events::DeviceState::Online;
    Json::Value snapshot(Json::objectValue);
    try {
        // Decoding has to stay ahead of the memcpy below: it throws for a row without a whole
        // record, so the copy of sizeof record bytes is not reached for one.
        snapshot = velko_store::decodeRecord(row.record);
    } catch (const std::invalid_argument& ex) {
        if (problem != nullptr) {
            *problem = ex.what();
        }
        // The round still gets a payload with its id, time and label; the guard is shown the empty
        // object.
        return withValues(e, snapshot, guard);
    }
    velko_Data_t record;
    std::memcpy(&record, row.record.data(), sizeof record);
    // One writer per thread, reused between calls. It fills e.snapshot, so it has to run before
    // withValues turns e into JSON.
    thread_local presentation::RecordTextWriter text;
    text.write(record, e.snapshot);
    return withValues(e, snapshot, guard);
}

EventMessage alarmsMessage(std::uint32_t dataId, const velko_events::Label& label,
                           const std::vector<velko_events::ActiveAlarm>& alarms)
{
    // An empty list gives a message too, which replaces the retained one once the last alarm has
    // cleared.
    return {dataId, "alarms",
            velko_wire::alarmsJson(dataId, label, alarms, velko_common::isoTimeNow()), true};
}

std::optional<EventMessage> eventMessage(const velko_events::Event& event)
{
    using namespace velko_events;
    const auto message = [](std::uint32_t dataId, const char* kind, std::string payload,
                            bool retain) {
        return std::optional<EventMessage>({dataId, kind, std::move(payload), retain});
    };
    // The generic lambda at the end takes the types without a lambda of their own, so an event
    // type added to the variant is dropped without a compile error until it gets one here.
    return std::visit(
        Overloaded{[&](const StateEvent& e) {
                       return message(e.dataId, "state", velko_wire::eventJson(e), true);
                   },
                   [&](const AlarmEvent& e) {
                       return message(e.dataId, "alarm", velko_wire::eventJson(e), false);
                   },
                   [&](const ReportEvent& e) {
                       return message(e.dataId, "report", velko_wire::eventJson(e), false);
                   },
                   [&](const WriteEvent& e) {
                       return message(e.dataId, "write", velko_wire::eventJson(e), false);
                   },
                   [&](const HealthEvent& e) {
                       return message(e.dataId, "health", velko_wire::eventJson(e), true);
                   },
                   [&](const UnitHealthEvent& e) {
                       return message(0, "health", velko_wire::eventJson(e), true);
                   },
                   [&](const DeliveryEvent& e) {
                       // Whether the history can be written, the latest retained.
                       if (e.problem == DeliveryProblem::StoreFailed ||
                           e.problem == DeliveryProblem::StoreRecovered) {
                           // Goes to the site's topic whatever dataId the event carries: retain
                           // and ofSite are both true.
                           return std::optional<EventMessage>(
                               {0, "history", velko_wire::eventJson(e), true, true});
                       }
                       // A device's rounds this output could not deliver.
                       return e.dataId == 0
                                  ? std::optional<EventMessage>()
                                  : message(e.dataId, "delivery", velko_wire::eventJson(e), false);
                   },
                   [](const auto&) { return std::optional<EventMessage>(); }},
        event);
}

}  // namespace velko_sinks
