// Alarm evaluation as plain decisions: the hysteresis of one threshold rule,
// the texts it reports, what a round reports for a threshold table or for
// the rule-file names, the alarm template id of a signal id, and whether an
// analog value is due to be reported. Nothing here holds a lock or calls the
// host: a round decides under its snapshot's lock and reports after.
#pragma once

#include "alarms/threshold_rule.h"
#include "base/number_text.h"

#include <json/value.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace alarms {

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

// One CheckThresholdBool call of a threshold rule. The pointers point into
// the rule's table, whose entries must stay until the call is made.
struct ThresholdReport {
    const std::string* name;      // the display name, the table's key
    const std::string* signalId;  // the rule's
    std::string valueText;
    std::string message;  // empty unless raised
    int alarmLevel;
    bool active;
};

// The readings one evaluation of the threshold tables has looked up so far
// in the snapshot, each found and written as text once, however many rules
// name it. Lives for one evaluation, with the snapshot unchanged and its
// lock held; names beyond its capacity are looked up every time.
class SnapshotReadings {
public:
    struct Reading {
        std::string_view name;  // a table's key
        bool numeric;
        float value;
        base::NumberText text;
    };

    explicit SnapshotReadings(const Json::Value& snapshot) : snapshot_(snapshot) {}
    SnapshotReadings(const SnapshotReadings&) = delete;
    SnapshotReadings& operator=(const SnapshotReadings&) = delete;

    // The reading of a display name; valid until the next call.
    const Reading& of(std::string_view name);

private:
    static constexpr std::size_t kCapacity = 24;
    const Json::Value& snapshot_;
    std::array<Reading, kCapacity> entries_;
    std::size_t count_ = 0;
    Reading beyond_;
};

// The text of a rule's threshold, kept from one evaluation to the next: made
// once for a rule and again only when its threshold is another.
struct ThresholdText {
    bool made = false;
    float threshold = 0.0F;
    base::NumberText text{};
};
using ThresholdTexts = std::vector<ThresholdText>;  // by rule, in table order

// Every rule of the table whose display name holds a number gets its new
// state and one report, raised or not, changed or not; the rules of other
// names are skipped untouched. texts, when given, are the table's kept
// threshold texts.
void decideThresholdTable(ThresholdTable& table, bool isUpper, SnapshotReadings& readings,
                          ThresholdTexts* texts, std::vector<ThresholdReport>& reports);

// The report that clears a raised rule as a round would, with the value text
// of the reading the snapshot holds under its name (empty when that is no
// number).
ThresholdReport clearReport(const std::string& name, const ThresholdRule& rule,
                            const Json::Value& snapshot);

// One CheckThreshold call of a rule-file name, followed by the analog-report
// decision. The pointers point into the rule-file map.
struct RuleFileReport {
    const std::string* name;      // the alarm name
    const std::string* signalId;  // the entry's signal id
    std::string templateId;
    float value;
};

// One report for every name of the map, in key order, whose snapshot member
// holds a number. The lookup adds a null member for a name the snapshot
// lacks.
void decideRuleFileChecks(const SignalIdMap& signals, Json::Value& snapshot,
                          std::vector<RuleFileReport>& reports);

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

// The analog-report decision of a signal id, the time read from now()
// (seconds since the epoch) once a setting applies: a signal id without
// settings of its own takes a copy of its template's once, last report
// included; when a report is due, the setting's last report becomes this one.
template <typename Setting, typename Clock>
bool decideAnalogReport(std::map<std::string, Setting>& settings, const std::string& templateId,
                        const std::string& signalId, float value, Clock now)
{
    if (settings.empty()) {
        return false;
    }
    auto it = settings.find(signalId);
    if (it == settings.end()) {
        const auto tmpl = settings.find(templateId);
        if (tmpl == settings.end()) {
            return false;
        }
        it = settings.emplace(signalId, tmpl->second).first;
    }
    Setting& s = it->second;
    const std::int64_t t = now();
    if (!analogReportDue(s, value, t)) {
        return false;
    }
    s.lastReportValue = value;
    s.lastReportTime = static_cast<std::uint32_t>(t);
    return true;
}

}  // namespace alarms
