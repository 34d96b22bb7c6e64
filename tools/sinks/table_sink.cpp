/*
 * Turns events into text for people: a round becomes a table of several lines, the other events
 * shown become one line each. An event first meets wants(), which judges it by kind and level, and
 * then write(), which dispatches on its type and checks the level again. A round's snapshot text
 * is parsed to JSON here and laid out by formatRound, which looks values up by their display
 * names.
 */
#include "tools/sinks/table_sink.h"

#include <json/reader.h>

#include "tools/events/event_text.h"

#include <memory>

namespace velko_sinks {

namespace {

// A key that is absent comes back from the const lookup as a null value, so it prints as "-", as a
// text does. The lookup needs an object or null, which is why round() replaces anything else with
// an empty object.
std::string number(const Json::Value& snapshot, const char* key, int decimals)
{
    const Json::Value& v = snapshot[key];
    if (!v.isNumeric()) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v.asDouble());
    return buf;
}

std::string pad(const std::string& s, std::size_t width)
{
    // Right-aligns by bytes: "-" at width 12 gets 11 spaces. A longer text is kept whole and
    // pushes the columns after it to the right.
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

std::string formatRound(const velko_events::RoundEvent& e, const Json::Value& s)
{
    char head[200];
    std::snprintf(head, sizeof head, "device %u round %lu at %s, %s (%.0f ms on the line)\n",
                  e.dataId, e.number, e.time.c_str(), stateText(e.state), e.roundMs);
    std::string out = head;
    out += "  phase   voltage V  current A   power W     PF   line   voltage V\n";
    const char* phases[] = {"A", "B", "C"};
    const char* lines[] = {"L12", "L23", "L31"};
    // The keys are put together from the phase and line names: p = 0 reads "A相电压" and its fellows
    // for the phase, and "L12线电压" for the line voltage at the end of the row.
    for (int p = 0; p < 3; ++p) {
        const std::string ph = phases[p];
        out += "  " + ph + "    " + pad(number(s, (ph + "相电压").c_str(), 2), 12) +
               pad(number(s, (ph + "相电流").c_str(), 2), 11) +
               pad(number(s, (ph + "相有功功率").c_str(), 0), 10) +
               pad(number(s, (ph + "相功率因数").c_str(), 3), 7) + "   " + lines[p] +
               pad(number(s, (std::string(lines[p]) + "线电压").c_str(), 2), 12) + "\n";
    }
    out += "  total power " + number(s, "总有功功率", 0) + " W, PF " + number(s, "总功率因数", 3) +
           ", " + number(s, "频率", 2) + " Hz, energy " + number(s, "三相有功总电能", 3) + " kWh\n";
    out += "  channel 1 " + number(s, "第一路温度值", 1) + " °C " + number(s, "第一路湿度值", 1) +
           " %RH, channel 2 " + number(s, "第二路温度值", 1) + " °C " +
           number(s, "第二路湿度值", 1) + " %RH\n";
    return out;
}

void TableSink::round(const velko_events::RoundEvent& e)
{
    if (!log().shows(Priority::Info)) {
        return;  // a round below the level costs no parse and no table
    }
    if (e.replayed) {
        // Not a poll, and not shown as one: the record is named for what it is.
        eventLine(Priority::Info, velko_events::replayText(e));
        return;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(e.snapshot.data(), e.snapshot.data() + e.snapshot.size(), &parsed,
                       &errors) ||
        !parsed.isObject()) {
        // The round is still shown, with "-" for each reading, so its state and time are not lost.
        warningLine("device " + std::to_string(e.dataId) + ": the snapshot is not a JSON object");
        parsed = Json::Value(Json::objectValue);
    }
    // The table is formatted before the lock is taken and written in one call, so lines of other
    // threads cannot land inside it. The warning above has to come before the lock too, because
    // warningLine takes the same mutex.
    const std::string table = formatRound(e, parsed);
    std::lock_guard<std::mutex> lock(mutex());
    putMain(table);
}

bool TableSink::wants(const velko_events::Event& event) const
{
    using namespace velko_events;
    // These are the kinds for which write() has a handler that prints; a kind added there must be
    // added here as well.
    const bool shown =
        std::holds_alternative<RoundEvent>(event) || std::holds_alternative<StateEvent>(event) ||
        std::holds_alternative<AlarmEvent>(event) || std::holds_alternative<ReportEvent>(event) ||
        std::holds_alternative<WriteEvent>(event) || std::holds_alternative<DeliveryEvent>(event) ||
        std::holds_alternative<NoticeEvent>(event) || std::holds_alternative<WarningEvent>(event);
    return shown && log().shows(linePriority(event));
}

void TableSink::write(const velko_events::Event& event)
{
    using namespace velko_events;
    // Notices are lines of the table too, unlike the JSON lines' stream. A
    // line below the level is not made.
    const auto line = [this, &event](auto text) {
        // `text` is a callable, not a string, so a line below the level costs no formatting.
        const Priority priority = linePriority(event);
        if (log().shows(priority)) {
            eventLine(priority, text());
        }
    };
    // std::visit compiles only when each event type has a handler, so the kinds not shown are
    // listed with empty ones.
    std::visit(
        Overloaded{[this](const RoundEvent& e) { round(e); },
                   [&line](const StateEvent& e) { line([&e] { return stateText(e); }); },
                   [&line](const AlarmEvent& e) { line([&e] { return alarmText(e); }); },
                   [&line](const ReportEvent& e) { line([&e] { return reportText(e); }); },
                   [&line](const WriteEvent& e) { line([&e] { return writeText(e); }); },
                   [this](const DeliveryEvent& e) {
                       if (log().shows(Priority::Warning)) {
                           warningLine(deliveryText(e));
                       }
                   },
                   [](const FailedRoundEvent&) {}, [](const DeviceAddedEvent&) {},
                   [](const DeviceRemovedEvent&) {}, [](const HealthEvent&) {},
                   [](const UnitHealthEvent&) {},
                   [&line](const NoticeEvent& e) { line([&e] { return e.text; }); },
                   [this](const WarningEvent& e) { warningLine(e.text); }},
        event);
}

}  // namespace velko_sinks
