#include "tools/events/event_text.h"

#include <cstdio>

namespace velko_events {

std::string stateText(const StateEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + stateText(e.state);
    if (e.state == DeviceState::Offline) {
        out += " after " + std::to_string(e.failed) + " failed round" + (e.failed == 1 ? "" : "s");
        if (!e.reason.empty()) {
            out += ": " + e.reason;
        }
    }
    return out;
}

std::string alarmText(const AlarmEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) +
                      (e.raised ? " ALARM RAISE" : " ALARM CLEAR") + " level " +
                      std::to_string(e.level) + " " + e.signalId + " " + e.name + " value " +
                      e.valueText;
    if (e.raised) {
        out += ": " + e.message;
    }
    return out;
}

std::string reportText(const ReportEvent& e)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%g", e.value);
    return "device " + std::to_string(e.dataId) + " REPORT " + e.signalId + " " + buf;
}

std::string writeText(const WriteEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + e.what + ": " + e.outcome;
    if (e.outcome == "exception") {
        out += " " + std::to_string(e.exceptionCode);
    }
    return out;
}

std::string replayText(const RoundEvent& e)
{
    return "device " + std::to_string(e.dataId) + " restored the record of " + e.time +
           " from the history";
}

}  // namespace velko_events
