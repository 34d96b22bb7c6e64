/*
 * Builds the JSON text of each event by driving a JsonWriter over a local string. Most overloads
 * pass a callback to object(): the callback opens the outermost object, usually through head(),
 * and object() closes it. The two roundJson functions open and close by themselves, so that they
 * can reserve room first. Helpers that write members need an object already open and leave it
 * open; helpers that write a value need its key written just before. The overload for Event picks
 * the right one of the others by the type the variant holds.
 */
#include "tools/wire/event_json.h"

#include <json/reader.h>

#include <cmath>
#include <limits>
#include <memory>

#include "presentation/snapshot.h"
#include "tools/events/event_text.h"

namespace velko_wire {

namespace {

using namespace velko_events;

// "event", "data_id", the name and tags where given, and "time": what
// every device event starts with.
JsonWriter& head(JsonWriter& w, const char* kind, std::uint32_t dataId, const Label& label,
                 const std::string& time)
{
    w.beginObject().field("event", kind).field("data_id", dataId);
    labelMembers(w, label);
    return w.field("time", time);
}

// The body must open the outermost object and leave it open, with everything nested inside it
// closed again: the one endObject() here closes what the body opened first.
template <typename Body>
std::string object(Body body)
{
    std::string out;
    JsonWriter w(out);
    body(w);
    w.endObject();
    return out;
}

// Leaves the object open, so that both forms of roundJson can add their own members behind these
// and then close it.
void roundMembers(JsonWriter& w, const RoundEvent& e)
{
    head(w, "round", e.dataId, e.label, e.time).key("round");
    if (e.number > 0) {
        w.value(e.number);
    } else {
        w.null();  // not known: a round from the history of an older host
    }
    w.key("round_ms");
    roundMsValue(w, e.roundMs);
    w.field("state", stateText(e.state)).key("row");
    // Only ids above 0 stand for a row; with 0 or less the key stays and its value is null, so the
    // members of a round are the same either way.
    if (e.historyId > 0) {
        w.value(e.historyId);
    } else {
        w.null();
    }
    w.field("replayed", e.replayed);
}

}  // namespace

std::string_view snapshotObject(const std::string& snapshot)
{
    // Trailing line ends and spaces are cut first: {"a":1} followed by \r\n is 9 bytes long and
    // end stops at 7.
    std::size_t end = snapshot.size();
    while (end > 0 &&
           (snapshot[end - 1] == '\n' || snapshot[end - 1] == '\r' || snapshot[end - 1] == ' ')) {
        --end;
    }
    // The length is tested first, so that end - 1 is not taken from 0. Without a newline find()
    // gives npos, which is not below end; a newline within the trimmed text is, and rejects it.
    // Only the outer shape is looked at, the inside is not parsed.
    if (end < 2 || snapshot[0] != '{' || snapshot[end - 1] != '}' || snapshot.find('\n') < end) {
        return {};
    }
    // The view points into the caller's string and is good only as long as that string lives
    // unchanged.
    return std::string_view(snapshot.data(), end);
}

// Gives an object in every case, so that callers can look up members without testing the type
// first: text that does not parse, and valid JSON such as an array or a number, both end as an
// empty object. The error text is dropped.
Json::Value parseSnapshot(std::string_view snapshot)
{
    // One reader per thread: making one reads the builder's settings.
    thread_local const std::unique_ptr<Json::CharReader> reader(
        Json::CharReaderBuilder().newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(snapshot.data(), snapshot.data() + snapshot.size(), &v, &errors) ||
        !v.isObject()) {
        return Json::Value(Json::objectValue);
    }
    return v;
}

void labelMembers(JsonWriter& w, const Label& label)
{
    // What is not given is left out altogether, not written as null or as an empty object.
    if (!label) {
        return;
    }
    if (!label->name.empty()) {
        w.field("name", label->name);
    }
    if (!label->tags.empty()) {
        w.key("tags").beginObject();
        for (const auto& [key, value] : label->tags) {
            w.field(key, value);
        }
        w.endObject();
    }
}

// Rounds by way of tenths: 281.34 becomes 2813.4, then 2813, then 281.3. A NaN passes through the
// rounding and is written as null by the writer.
void roundMsValue(JsonWriter& w, double roundMs)
{
    // A tenth of a millisecond is finer than the line times a round.
    w.value(std::round(roundMs * 10.0) / 10.0);
}

// Splices the text instead of writing a parsed value back, so the driver's key order and number
// spelling survive.
void snapshotValue(JsonWriter& w, const std::string& snapshot)
{
    const std::string_view object = snapshotObject(snapshot);
    if (object.empty()) {
        w.null();
    } else {
        w.raw(object);
    }
}

void readingValue(JsonWriter& w, const Reading& r, const Json::Value& v)
{
    if (v.isString()) {
        // Texts go out as they are. The test for bool in the next branch keeps true and false from
        // being written as 1 and 0; they end as null.
        w.value(v.asString());
    } else if (v.isNumeric() && !v.isBool()) {
        const double d = v.asDouble();
        // The overload of value() decides the digits: as a float the shortest text is 230.42, as
        // the widened double it would be 230.4199981689453.
        if (atFloatPrecision(r, d)) {
            w.value(static_cast<float>(d));
        } else {
            w.value(d);
        }
    } else {
        w.null();
    }
}

// Walks the table and not the snapshot, so the ids come in the table's order, and a snapshot key
// the table does not have appears only in the spliced text.
void valueMembers(JsonWriter& w, const Json::Value& snapshot, const ReadingFlags* flags)
{
    w.key("values").beginObject();
    for (const Reading& r : kReadings) {
        // This find() takes the begin and end of the key and gives null for an absent member. An
        // absent reading is skipped, while one that is present but null still gets its id with
        // null.
        const Json::Value* v = snapshot.find(r.key, r.key + std::char_traits<char>::length(r.key));
        if (v == nullptr) {
            continue;
        }
        w.key(r.id);
        if (flags != nullptr && flags->of[readingIndex(r)] != Invalid::None) {
            w.null();  // not what the reading is: said in "invalid"
        } else {
            readingValue(w, r, *v);
        }
    }
    w.endObject().key("units").beginObject();
    for (const Reading& r : kReadings) {
        // Goes by presence alone, so a flagged reading keeps its unit although its value is null.
        if (r.unit[0] != '\0' && snapshot.isMember(r.key)) {
            w.field(r.id, r.unit);
        }
    }
    w.endObject();
    // Without flags there is no "invalid" key at all; with flags and nothing flagged it is an
    // empty object. A subscriber can thus tell "not judged" from "nothing found".
    if (flags == nullptr) {
        return;
    }
    w.key("invalid").beginObject();
    for (const Reading& r : kReadings) {
        const Invalid why = flags->of[readingIndex(r)];
        if (why != Invalid::None) {
            w.field(r.id, invalidText(why));
        }
    }
    w.endObject();
}

std::string roundJson(const RoundEvent& e)
{
    std::string out;
    // A first guess at the room for the other members, to spare the string from growing step by
    // step; longer text still fits.
    out.reserve(200 + e.snapshot.size());
    JsonWriter w(out);
    roundMembers(w, e);
    w.key("snapshot");
    snapshotValue(w, e.snapshot);
    w.endObject();
    return out;
}

// The caller must pass the parse of this same event's snapshot: "values" and "units" come from the
// argument, "snapshot" from the event's text, and nothing here compares the two.
std::string roundJson(const RoundEvent& e, const Json::Value& snapshot, const ReadingFlags* flags)
{
    std::string out;
    out.reserve(2500 + e.snapshot.size());
    JsonWriter w(out);
    roundMembers(w, e);
    valueMembers(w, snapshot, flags);
    w.key("snapshot");
    snapshotValue(w, e.snapshot);
    w.endObject();
    return out;
}

std::string eventJson(const StateEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "state", e.dataId, e.label, e.time).field("state", stateText(e.state));
        // The count of failures and the reason are members of the offline event only; in other
        // states the keys are absent.
        if (e.state == DeviceState::Offline) {
            w.field("failed_in_row", e.failed).field("reason", e.reason);
        }
    });
}

// Shared by the single event and the list of raised alarms, so both show an alarm alike. "value"
// is a number or a text, depending on whether e.value is set; a reader has to take both.
void alarmMembers(JsonWriter& w, const AlarmEvent& e)
{
    w.field("raised", e.raised)
        .field("signal_id", e.signalId)
        .field("key", e.name)
        .field("level", e.level);
    if (e.value) {
        w.field("value", *e.value);
    } else {
        w.field("value", e.valueText);  // not a number: the driver's text
    }
    w.field("message", e.message);
}

std::string eventJson(const AlarmEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "alarm", e.dataId, e.label, e.time);
        alarmMembers(w, e);
    });
}

std::string eventJson(const ReportEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "report", e.dataId, e.label, e.time)
            .field("signal_id", e.signalId)
            .field("value", e.value);
    });
}

std::string eventJson(const WriteEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "write", e.dataId, e.label, e.time)
            .field("write", e.what)
            .field("outcome", e.outcome);
        // The code has a meaning only with this outcome, so the key is absent with the others.
        if (e.outcome == "exception") {
            w.field("exception_code", e.exceptionCode);
        }
    });
}

std::string eventJson(const DeviceAddedEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "device_added", e.dataId, e.label, e.time).field("reason", changeText(e.why));
    });
}

std::string eventJson(const DeviceRemovedEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "device_removed", e.dataId, e.label, e.time).field("reason", changeText(e.why));
    });
}

namespace {

// A time of velko-host's in ms, to a tenth as round_ms; null below 0 (not known).
void msOrNull(JsonWriter& w, const char* name, double ms)
{
    w.key(name);
    // Zero is a known time and is written. A NaN is not below 0 and takes the other branch, where
    // the writer turns it into null.
    if (ms < 0) {
        w.null();
    } else {
        roundMsValue(w, ms);
    }
}

// A count; null below 0 (not known).
void countOrNull(JsonWriter& w, const char* name, long long n)
{
    w.key(name);
    if (n < 0) {
        w.null();
    } else {
        w.value(n);
    }
}

}  // namespace

std::string eventJson(const HealthEvent& e)
{
    return object([&](JsonWriter& w) {
        head(w, "health", e.dataId, e.label, e.time)
            .field("state", stateText(e.state))
            .field("rounds_completed", e.completed)
            .field("rounds_failed", e.failed)
            .field("failed_in_row", e.failedInRow)
            .key("last_round");
        if (e.lastRound.empty()) {
            w.null();
        } else {
            w.value(e.lastRound);
        }
        w.key("errors").beginObject();
        // Loops over the fixed list and not over the counts held, so each listed kind is there in
        // the same order, with 0 where nothing was counted. A kind missing from the list would not
        // be written.
        for (const char* kind : kFailureKinds) {
            const auto it = e.errors.find(kind);
            w.field(kind, it == e.errors.end() ? 0UL : it->second);
        }
        w.endObject().field("retries", e.retries);
        msOrNull(w, "response_ms", e.responseMs);
        msOrNull(w, "period_ms", e.periodMs);
        w.field("interval_ms", e.intervalMs);
    });
}

std::string eventJson(const UnitHealthEvent& e)
{
    return object([&](JsonWriter& w) {
        // Opened without head(), as this event belongs to no single device and has no data_id or
        // label.
        w.beginObject().field("event", "unit_health").field("time", e.time);
        countOrNull(w, "history_rows", e.historyRows);
        countOrNull(w, "history_bytes", e.historyBytes);
        countOrNull(w, "free_bytes", e.freeBytes);
        w.key("oldest_undelivered_s").beginObject();
        for (const auto& [output, seconds] : e.oldestUndeliveredSeconds) {
            w.key(output);
            if (seconds < 0) {
                w.null();
            } else {
                w.value(std::round(seconds * 10.0) / 10.0);
            }
        }
        w.endObject().key("site_file_sha256");
        if (e.siteFileSha256.empty()) {
            w.null();
        } else {
            w.value(e.siteFileSha256);
        }
        // The Modbus TCP face's requests; null when it is off.
        w.key("served");
        if (!e.serving) {
            w.null();
            // Only the outermost object is open at this point, and object() closes it. Members
            // added after "served" would be lost on this path.
            return;
        }
        // Adds the three counts to whatever object is open, the same for a client as for a device.
        const auto counts = [&w](const ServedCounts& c) {
            w.field("served", c.served).field("refused", c.refused).field("timed_out", c.timedOut);
        };
        w.beginObject().key("clients").beginArray();
        for (const auto& [client, c] : e.servedClients) {
            w.beginObject().field("client", client);
            counts(c);
            w.endObject();
        }
        w.endArray().key("devices").beginArray();
        for (const auto& [dataId, c] : e.servedDevices) {
            w.beginObject().field("data_id", dataId);
            counts(c);
            w.endObject();
        }
        w.endArray().endObject();
    });
}

std::string eventJson(const DeliveryEvent& e)
{
    return object([&](JsonWriter& w) {
        w.beginObject().field("event", "delivery");
        // An id of 0 means that the problem belongs to no one device, so the key is left out.
        if (e.dataId != 0) {
            w.field("data_id", e.dataId);
        }
        w.field("time", e.time)
            .field("output", e.output)
            .field("problem", problemText(e.problem))
            .field("count", e.count)
            .field("detail", e.detail);
    });
}

// For the types named here the exact lambda wins over the generic one, which hands the rest to
// their own overload. A type added to Event needs an overload or a lambda too: without one it
// could convert back to Event, and this function would call itself without end.
std::optional<std::string> eventJson(const Event& event)
{
    return std::visit(
        Overloaded{[](const RoundEvent& e) { return std::optional<std::string>(roundJson(e)); },
                   [](const FailedRoundEvent&) { return std::optional<std::string>(); },
                   [](const NoticeEvent&) { return std::optional<std::string>(); },
                   [](const WarningEvent&) { return std::optional<std::string>(); },
                   [](const auto& e) { return std::optional<std::string>(eventJson(e)); }},
        event);
}

// The outer "time" is the caller's, each inner one is when that alarm was raised. The device is
// named once, outside the list; with no alarms the list is an empty array.
std::string alarmsJson(std::uint32_t dataId, const Label& label,
                       const std::vector<ActiveAlarm>& alarms, const std::string& time)
{
    return object([&](JsonWriter& w) {
        head(w, "alarms", dataId, label, time).key("alarms").beginArray();
        for (const ActiveAlarm& a : alarms) {
            w.beginObject().field("time", a.raised.time);
            alarmMembers(w, a.raised);
            w.endObject();
        }
        w.endArray();
    });
}

}  // namespace velko_wire
