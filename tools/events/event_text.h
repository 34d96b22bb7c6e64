// The text form of every event: one line each, as the table shows them and
// the runner's tests read them.
#pragma once

#include <string>

#include "tools/common/log_level.h"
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

// The syslog priority of an event's line: a problem (offline but for the
// stop, an alarm raised, a write that failed, a warning, a delivery
// problem) a warning; a change for the better, the stop and the host's
// notices a notice; the rounds and reports, which come every round, info.
velko_common::Priority linePriority(const Event& e);

}  // namespace velko_events
