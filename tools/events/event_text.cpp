/*
 * Turns events into one-line texts for people, enum values into short words, and an event into the
 * priority of its line. The functions keep no state and work from their argument alone, so calls
 * need no order or lock. Each line text begins with the device or output it concerns, and details
 * such as a count or a reason follow.
 */
#include "tools/events/event_text.h"

#include "tools/common/number_text.h"

namespace velko_events {

const char* changeText(DeviceChange change)
{
    switch (change) {
    case DeviceChange::Start:
        return "start";
    case DeviceChange::Reload:
        return "reload";
    case DeviceChange::Change:
        return "change";
    case DeviceChange::Stop:
        return "stop";
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler that checks enum switches can point out a new enumerator without a case;
    // problemText works the same way.
    return "";
}

const char* problemText(DeliveryProblem problem)
{
    switch (problem) {
    case DeliveryProblem::Dropped:
        return "dropped";
    case DeliveryProblem::Deferred:
        return "deferred";
    case DeliveryProblem::ReplayFailed:
        return "replay_failed";
    case DeliveryProblem::Trimmed:
        return "trimmed";
    case DeliveryProblem::StoreFailed:
        return "store_failed";
    case DeliveryProblem::StoreRecovered:
        return "store_recovered";
    }
    return "";
}

std::string stateText(const StateEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + stateText(e.state);
    // Three failed rounds with the reason "no answer" add " after 3 failed rounds: no answer";
    // with none failed, just ": no answer".
    if (e.state == DeviceState::Offline) {
        // Offline before any round: its line could not be opened.
        if (e.failed > 0) {
            out += " after " + std::to_string(e.failed) + " failed round" +
                   (e.failed == 1 ? "" : "s");
        }
        if (!e.reason.empty()) {
            out += ": " + e.reason;
        }
    }
    return out;
}

std::string alarmText(const AlarmEvent& e)
{
    // A numeric value goes through shortestText; without one, the event's own valueText stands in.
    // The message follows a raise only, so the line of a clear ends with the value.
    std::string out = "device " + std::to_string(e.dataId) +
                      (e.raised ? " ALARM RAISE" : " ALARM CLEAR") + " level " +
                      std::to_string(e.level) + " " + e.signalId + " " + e.name + " value " +
                      (e.value ? velko_common::shortestText(*e.value) : e.valueText);
    if (e.raised) {
        out += ": " + e.message;
    }
    return out;
}

std::string reportText(const ReportEvent& e)
{
    return "device " + std::to_string(e.dataId) + " REPORT " + e.signalId + " " +
           velko_common::shortestText(e.value);
}

std::string writeText(const WriteEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + e.what + ": " + e.outcome;
    // The code is added for an exception alone: code 2 gives "exception 2", while other outcomes
    // stand by themselves.
    if (e.outcome == "exception") {
        out += " " + std::to_string(e.exceptionCode);
    }
    return out;
}

std::string deliveryText(const DeliveryEvent& e)
{
    std::string out = e.output + ": ";
    if (e.dataId != 0) {
        out += "device " + std::to_string(e.dataId) + ": ";
    }
    const std::string count = std::to_string(e.count);
    // The count is left out for ReplayFailed and StoreFailed, which tell of a state and not of a
    // number of rounds.
    switch (e.problem) {
    case DeliveryProblem::Dropped:
        out += count + " events dropped";
        break;
    case DeliveryProblem::Deferred:
        out += count + " rounds left to the history, to be sent from there";
        break;
    case DeliveryProblem::ReplayFailed:
        out += "cannot read the history to send what is owed";
        break;
    case DeliveryProblem::Trimmed:
        out +=
            count + " saved rounds dropped by the history's retention before they were delivered";
        break;
    case DeliveryProblem::StoreFailed:
        out += "cannot be written; polling and the outputs go on, rounds wait in memory";
        break;
    case DeliveryProblem::StoreRecovered:
        out += "written again, " + count + " rounds saved meanwhile stored";
        break;
    }
    if (!e.detail.empty()) {
        out += ": " + e.detail;
    }
    return out;
}

std::string replayText(const RoundEvent& e)
{
    return "device " + std::to_string(e.dataId) + " restored the record of " + e.time +
           " from the history";
}

velko_common::Priority linePriority(const Event& event)
{
    using velko_common::Priority;
    // The visit picks by overload: a lambda for the exact event type beats the generic one at the
    // end, which takes the rest. A new event type would therefore get Info without a compile
    // error.
    return std::visit(
        Overloaded{[](const StateEvent& e) {
                       // Offline because the host stops is no problem.
                       return e.state == DeviceState::Offline && e.reason != kStoppedReason
                                  ? Priority::Warning
                                  : Priority::Notice;
                   },
                   [](const AlarmEvent& e) {
                       return e.raised ? Priority::Warning : Priority::Notice;
                   },
                   [](const WriteEvent& e) {
                       // Any outcome text other than "acknowledged" warns, so one not known here
                       // is shown as a problem rather than passed over.
                       return e.outcome == "acknowledged" ? Priority::Notice : Priority::Warning;
                   },
                   [](const DeliveryEvent&) { return Priority::Warning; },
                   [](const WarningEvent&) { return Priority::Warning; },
                   [](const NoticeEvent&) { return Priority::Notice; },
                   [](const auto&) { return Priority::Info; }},
        event);
}

}  // namespace velko_events
