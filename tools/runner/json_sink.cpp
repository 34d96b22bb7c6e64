#include "tools/runner/json_sink.h"

#include <json/writer.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace velko_runner {

namespace {

// One writer per thread, made once: building one reads the builder's
// settings and costs several times the writing of a short event.
std::string compact(const Json::Value& v)
{
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

Json::Value head(const char* kind, std::uint32_t dataId, const std::string& time)
{
    Json::Value v(Json::objectValue);
    v["event"] = kind;
    v["dataId"] = Json::UInt(dataId);
    v["time"] = time;
    return v;
}

// The snapshot without its line end, when it is a JSON object text; the
// envelope then carries it unchanged.
bool objectText(const std::string& snapshot, std::string& out)
{
    std::size_t end = snapshot.size();
    while (end > 0 &&
           (snapshot[end - 1] == '\n' || snapshot[end - 1] == '\r' || snapshot[end - 1] == ' ')) {
        --end;
    }
    if (end < 2 || snapshot[0] != '{' || snapshot[end - 1] != '}' || snapshot.find('\n') < end) {
        return false;
    }
    out.assign(snapshot, 0, end);
    return true;
}

}  // namespace

std::string roundJson(const RoundEvent& e)
{
    Json::Value v = head("round", e.dataId, e.time);
    v["round"] = Json::UInt64(e.number);
    v["state"] = stateText(e.state);
    v["roundMs"] = std::round(e.roundMs * 10.0) / 10.0;
    if (e.replayed) {
        v["replayed"] = true;
    }
    // The writer sorts the keys; "snapshot" comes last, spliced in as text.
    std::string text = compact(v);
    std::string snapshot;
    if (!objectText(e.snapshot, snapshot)) {
        snapshot = "null";
    }
    text.pop_back();  // the closing brace
    text += ",\"snapshot\":" + snapshot + "}";
    return text;
}

std::string eventJson(const StateEvent& e)
{
    Json::Value v = head("state", e.dataId, e.time);
    v["state"] = stateText(e.state);
    if (e.state == DeviceState::Offline) {
        v["failedRounds"] = Json::UInt64(e.failed);
        v["reason"] = e.reason;
    }
    return compact(v);
}

std::string eventJson(const AlarmEvent& e)
{
    Json::Value v = head("alarm", e.dataId, e.time);
    v["raised"] = e.raised;
    v["signalId"] = e.signalId;
    v["name"] = e.name;
    v["level"] = e.level;
    v["value"] = e.valueText;
    v["message"] = e.message;
    return compact(v);
}

std::string eventJson(const ReportEvent& e)
{
    Json::Value v = head("report", e.dataId, e.time);
    v["signalId"] = e.signalId;
    v["value"] = e.value;
    return compact(v);
}

std::string eventJson(const WriteEvent& e)
{
    Json::Value v = head("write", e.dataId, e.time);
    v["write"] = e.what;
    v["outcome"] = e.outcome;
    if (e.outcome == "exception") {
        v["exceptionCode"] = e.exceptionCode;
    }
    return compact(v);
}

void JsonSink::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex());
    putMain(text + "\n");
}

void JsonSink::round(const RoundEvent& e)
{
    if (e.replayed) {
        // Not a poll: the JSON lines start with the first live round.
        event(replayText(e));
        return;
    }
    std::string snapshot;
    if (!objectText(e.snapshot, snapshot)) {
        warning("device " + std::to_string(e.dataId) + ": the snapshot is not a JSON object");
    }
    line(roundJson(e));
}

void JsonSink::state(const StateEvent& e)
{
    line(eventJson(e));
}

void JsonSink::alarm(const AlarmEvent& e)
{
    line(eventJson(e));
}

void JsonSink::report(const ReportEvent& e)
{
    line(eventJson(e));
}

void JsonSink::write(const WriteEvent& e)
{
    line(eventJson(e));
}

}  // namespace velko_runner
