/*
 * Splits events over two streams: JSON lines go out through line(), free text through noticeLine
 * or warningLine.
 */
#include "tools/sinks/json_sink.h"

#include "tools/events/event_text.h"
#include "tools/wire/event_json.h"

namespace velko_sinks {

void JsonSink::line(std::string text)
{
    text += '\n';
    // The newline is added before the lock is taken, and the whole line goes out in one call under
    // it, so lines of two threads do not mix.
    std::lock_guard<std::mutex> lock(mutex());
    putMain(text);
}

void JsonSink::round(const velko_events::RoundEvent& e)
{
    if (e.replayed) {
        // Not a poll: the JSON lines start with the first live round.
        if (log().shows(Priority::Info)) {
            noticeLine(velko_events::replayText(e), Priority::Info);
        }
        return;
    }
    // An empty result only adds the warning; the round is still written below.
    if (velko_wire::snapshotObject(e.snapshot).empty()) {
        warningLine("device " + std::to_string(e.dataId) + ": the snapshot is not a JSON object");
    }
    line(velko_wire::roundJson(e));
}

void JsonSink::write(const velko_events::Event& event)
{
    using namespace velko_events;
    // A lambda naming the exact type wins over the generic one, which takes just the remaining
    // events.
    std::visit(Overloaded{[this](const RoundEvent& e) { round(e); }, [](const FailedRoundEvent&) {},
                          [this](const NoticeEvent& e) { noticeLine(e.text); },
                          [this](const WarningEvent& e) { warningLine(e.text); },
                          [this](const DeliveryEvent& e) {
                              line(velko_wire::eventJson(e));
                              warningLine(deliveryText(e));
                          },
                          [this](const auto& e) { line(velko_wire::eventJson(e)); }},
               event);
}

}  // namespace velko_sinks
