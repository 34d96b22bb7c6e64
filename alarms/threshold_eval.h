// Alarm evaluation as plain decisions: the hysteresis of one threshold rule,
// the texts it reports, the alarm template id of a signal id, and whether an
// analog value is due to be reported.
#pragma once

#include "alarms/threshold_rule.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace threshold_eval {

// The rule's state after seeing value: an upper rule raises at value >=
// threshold and clears at value <= recoverValue, a lower rule the mirror.
// Every comparison is inclusive, and false for NaN, so NaN changes nothing.
// A value that meets the threshold keeps a raised rule raised even where it
// also meets the recovery value (a recovery value equal to the threshold or
// on its wrong side), so such a rule does not raise and clear by turns.
bool nextActive(bool isUpper, bool active, float value, float threshold, float recoverValue);

// Whether two rules define the same alarm: signal id, threshold, recovery
// value and level; their states are not compared.
bool sameDefinition(const ThresholdRule& a, const ThresholdRule& b);

// For a table about to be replaced by next: every raised rule of old whose
// name next holds with the same definition passes its raised state on; the
// names of the other raised rules of old, which next drops or changes, are
// returned (pointing at old's keys), in old's order.
std::vector<const std::string*> carryRaisedRules(const ThresholdTable& old, ThresholdTable& next);

// "当前值<value>高于阈值:<threshold>" (upper) or "...低于阈值:..." (lower); the
// message of a raised rule always names the threshold.
std::string thresholdMessage(bool isUpper, std::string_view valueText,
                             std::string_view thresholdText);
std::string thresholdMessage(bool isUpper, const std::string& valueText, float threshold);

// The alarm template id of a signal id: its 4th character becomes '6' and its
// 9th '1'. Positions the id does not have are left out, never written.
std::string alarmTemplateId(const std::string& signalId);

// Whether a value is to be reported under an analog-report setting (any type
// with the fields of the host's SMDVDevice::BAOSetting). The two bands compare
// in single precision; the period in double, since single precision resolves
// present-day epoch seconds only to steps of 128 s. All tests strict.
template <typename Setting>
bool analogReportDue(const Setting& s, float value, std::int64_t now)
{
    const float last = s.lastReportValue;
    const bool absolute = s.absEnable && (value > last + s.absDelta || value < last - s.absDelta);
    const bool percent = s.percentEnable && (value > (s.percentDelta + 100.0F) * last / 100.0F ||
                                             value < (100.0F - s.percentDelta) * last / 100.0F);
    constexpr double kSecondsPerMinute = 60.0;
    const bool period =
        s.periodEnable &&
        static_cast<double>(now) > static_cast<double>(s.lastReportTime) +
                                       static_cast<double>(s.periodMinutes) * kSecondsPerMinute;
    return absolute || percent || period;
}

}  // namespace threshold_eval
