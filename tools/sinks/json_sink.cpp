#include "tools/sinks/json_sink.h"

#include <json/writer.h>

#include "presentation/snapshot_text.h"
#include "tools/events/event_text.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <sstream>
#include <string_view>

namespace velko_sinks {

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

// The length of the snapshot without its line end, when it is a JSON object
// text; the envelope then carries it unchanged. 0 when it is not one.
std::size_t objectLength(const std::string& snapshot)
{
    std::size_t end = snapshot.size();
    while (end > 0 &&
           (snapshot[end - 1] == '\n' || snapshot[end - 1] == '\r' || snapshot[end - 1] == ' ')) {
        --end;
    }
    if (end < 2 || snapshot[0] != '{' || snapshot[end - 1] != '}' || snapshot.find('\n') < end) {
        return 0;
    }
    return end;
}

// A text as the compact writer quotes it with UTF-8 kept: quote, backslash
// and control characters escaped, every other byte as it is.
void appendQuoted(std::string& out, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void appendUnsigned(std::string& out, unsigned long long v)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string roundJson(const velko_events::RoundEvent& e)
{
    // Written out directly, keys in the order the JSON writer sorts them,
    // "snapshot" last and spliced in as text: building a Json::Value and
    // running the writer over it cost ten times as much.
    const std::size_t snapshotLength = objectLength(e.snapshot);
    std::string text;
    text.reserve(160 + e.time.size() + snapshotLength);
    text += "{\"dataId\":";
    appendUnsigned(text, e.dataId);
    text += ",\"event\":\"round\"";
    if (e.replayed) {
        text += ",\"replayed\":true";
    }
    text += ",\"round\":";
    appendUnsigned(text, e.number);
    text += ",\"roundMs\":";
    velko_snapshot::appendRealText(std::round(e.roundMs * 10.0) / 10.0, text);
    text += ",\"state\":";
    appendQuoted(text, stateText(e.state));
    text += ",\"time\":";
    appendQuoted(text, e.time);
    text += ",\"snapshot\":";
    if (snapshotLength == 0) {
        text += "null";
    } else {
        text.append(e.snapshot, 0, snapshotLength);
    }
    text += '}';
    return text;
}

std::string eventJson(const velko_events::StateEvent& e)
{
    Json::Value v = head("state", e.dataId, e.time);
    v["state"] = stateText(e.state);
    if (e.state == velko_events::DeviceState::Offline) {
        v["failedRounds"] = Json::UInt64(e.failed);
        v["reason"] = e.reason;
    }
    return compact(v);
}

std::string eventJson(const velko_events::AlarmEvent& e)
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

std::string eventJson(const velko_events::ReportEvent& e)
{
    Json::Value v = head("report", e.dataId, e.time);
    v["signalId"] = e.signalId;
    v["value"] = e.value;
    return compact(v);
}

std::string eventJson(const velko_events::WriteEvent& e)
{
    Json::Value v = head("write", e.dataId, e.time);
    v["write"] = e.what;
    v["outcome"] = e.outcome;
    if (e.outcome == "exception") {
        v["exceptionCode"] = e.exceptionCode;
    }
    return compact(v);
}

void JsonSink::line(std::string text)
{
    text += '\n';
    std::lock_guard<std::mutex> lock(mutex());
    putMain(text);
}

void JsonSink::round(const velko_events::RoundEvent& e)
{
    if (e.replayed) {
        // Not a poll: the JSON lines start with the first live round.
        noticeLine(velko_events::replayText(e));
        return;
    }
    if (objectLength(e.snapshot) == 0) {
        warningLine("device " + std::to_string(e.dataId) + ": the snapshot is not a JSON object");
    }
    line(roundJson(e));
}

void JsonSink::write(const velko_events::Event& event)
{
    using namespace velko_events;
    std::visit(Overloaded{[this](const RoundEvent& e) { round(e); }, [](const FailedRoundEvent&) {},
                          [this](const NoticeEvent& e) { noticeLine(e.text); },
                          [this](const WarningEvent& e) { warningLine(e.text); },
                          [this](const auto& e) { line(eventJson(e)); }},
               event);
}

}  // namespace velko_sinks
