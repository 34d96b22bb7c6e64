// The text form of every event: one line each, as the table shows them and
// the runner's tests read them.
#pragma once

#include <string>

#include "tools/events/events.h"

namespace velko_events {

// One line each, naming the device, without the line end.
std::string stateText(const StateEvent& e);    // "device 17 offline after 3 failed rounds: ..."
std::string alarmText(const AlarmEvent& e);    // "device 17 ALARM RAISE level 2 SIG001 ..."
std::string reportText(const ReportEvent& e);  // "device 17 REPORT SIG001 231.5"
std::string writeText(const WriteEvent& e);    // "device 17 write 37=1: acknowledged"
// "mqtt: 2 events dropped: the queue was full"
std::string deliveryText(const DeliveryEvent& e);
// The notice that a device got its last record back from the history.
std::string replayText(const RoundEvent& e);

}  // namespace velko_events
