#include "tools/sinks/mqtt_payloads.h"

#include <json/reader.h>

#include <memory>

#include "tools/common/compact_json.h"

namespace velko_sinks {

namespace {

Json::Value parseSnapshot(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) {
        return Json::Value(Json::objectValue);
    }
    return v;
}

}  // namespace

std::string snapshotPayload(const velko_events::RoundEvent& round, const Json::Value& snapshot)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = round.dataId;
    v["round"] = static_cast<Json::UInt64>(round.number);
    v["row"] = static_cast<Json::Int64>(round.historyId);
    v["time"] = round.time;
    v["round_ms"] = round.roundMs;
    v["replayed"] = round.replayed;
    v["snapshot"] = snapshot;
    return velko_common::compactUtf8(v);
}

std::string replayedPayload(std::uint32_t dataId, const velko_store::HistoryRow& row,
                            const Json::Value& snapshot)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = dataId;
    v["row"] = static_cast<Json::Int64>(row.id);
    v["time"] = row.time;
    v["replayed"] = true;
    v["snapshot"] = snapshot;
    return velko_common::compactUtf8(v);
}

std::string statePayload(const velko_events::StateEvent& state)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = state.dataId;
    v["state"] = velko_events::stateText(state.state);
    v["time"] = state.time;
    if (state.state == velko_events::DeviceState::Offline) {
        v["failed"] = static_cast<Json::UInt64>(state.failed);
        v["reason"] = state.reason;
    }
    return velko_common::compactUtf8(v);
}

std::string alarmPayload(const velko_events::AlarmEvent& a)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = a.dataId;
    v["event"] = a.raised ? "raised" : "cleared";
    v["signal_id"] = a.signalId;
    v["name"] = a.name;
    v["level"] = a.level;
    v["value"] = a.valueText;
    v["message"] = a.message;
    v["time"] = a.time;
    return velko_common::compactUtf8(v);
}

std::string reportPayload(const velko_events::ReportEvent& r)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = r.dataId;
    v["signal_id"] = r.signalId;
    v["value"] = r.value;
    v["time"] = r.time;
    return velko_common::compactUtf8(v);
}

std::string writePayload(const velko_events::WriteEvent& w)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = w.dataId;
    v["write"] = w.what;
    v["outcome"] = w.outcome;
    if (w.outcome == "exception") {
        v["exception_code"] = w.exceptionCode;
    }
    v["time"] = w.time;
    return velko_common::compactUtf8(v);
}

std::string snapshotPayload(const velko_events::RoundEvent& round)
{
    return snapshotPayload(round, parseSnapshot(round.snapshot));
}

std::optional<EventMessage> eventMessage(const velko_events::Event& event)
{
    using namespace velko_events;
    return std::visit(
        Overloaded{
            [](const StateEvent& e) {
                return std::optional<EventMessage>({e.dataId, "state", statePayload(e), true});
            },
            [](const AlarmEvent& e) {
                return std::optional<EventMessage>({e.dataId, "alarm", alarmPayload(e), false});
            },
            [](const ReportEvent& e) {
                return std::optional<EventMessage>({e.dataId, "report", reportPayload(e), false});
            },
            [](const WriteEvent& e) {
                return std::optional<EventMessage>({e.dataId, "write", writePayload(e), false});
            },
            [](const auto&) { return std::optional<EventMessage>(); }},
        event);
}

}  // namespace velko_sinks
