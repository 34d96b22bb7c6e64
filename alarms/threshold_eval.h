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
// message of a raised rule always names the threshold. Replaces message's
// text, in the room it has.
void thresholdMessage(bool isUpper, std::string_view valueText, std::string_view thresholdText,
                      std::string& message);

// The alarm template id of a signal id: its 4th character becomes '6' and its
// 9th '1'. Positions the id does not have are left out, never written.
std::string alarmTemplateId(const std::string& signalId);

// One CheckThresholdBool call of a threshold rule. The pointers point into
// the rule's table and into the readings and memos that decided it, which
// must stay as they are until the call is made.
struct ThresholdReport {
    const std::string* name;       // the display name, the table's key
    const std::string* signalId;   // the rule's
    const std::string* valueText;  // the reading's number text
    const std::string* message;    // empty unless raised
    int alarmLevel;
    bool active;
};

// The empty message of a rule that is not raised.
extern const std::string kNoMessage;
inline const std::string& noMessage()
{
    return kNoMessage;
}

// Members of a snapshot that need no search: the member under names[i] is
// members[i]. The names are fixed for a device; the members are those of the
// snapshot as it stands, or none (count 0) where its owner cannot vouch for
// them.
struct PlacedMembers {
    const std::string_view* names = nullptr;
    const Json::Value* const* members = nullptr;
    std::size_t count = 0;
};

// The readings a device's evaluations of the threshold tables take from its
// snapshot, kept from one evaluation to the next: a placed member is read
// once per evaluation however many rules name it, and the text of a reading
// is made again only when its value changed. Other names are looked up in
// the snapshot by name, each time.
class SnapshotReadings {
public:
    struct Reading {
        bool numeric = false;
        float value = 0.0F;
        std::string text;  // the number text of value, when numeric

        // The evaluation it was read in, and the value its text was made of.
        std::uint64_t evaluation = 0;
        std::uint32_t textBits = 0;
        bool textMade = false;
    };
    static constexpr int kByName = -1;  // the key of a name that is not placed

    // Starts an evaluation of snapshot, which stays as it is (its lock held)
    // until the evaluation's reports are made.
    void begin(const Json::Value& snapshot, const PlacedMembers& placed = {});

    // The place of a name among the placed names, or kByName.
    int keyOf(std::string_view name) const;
    const std::string_view* names() const { return placed_.names; }
    bool placed() const { return placed_.count != 0; }

    // This evaluation's reading of a placed key.
    const Reading& ofKey(int key);
    // This evaluation's reading of a name, looked up in the snapshot, kept
    // in own.
    const Reading& ofName(std::string_view name, Reading& own);

private:
    void read(Reading& r, const Json::Value* member);

    const Json::Value* snapshot_ = nullptr;
    PlacedMembers placed_;
    std::uint64_t evaluation_ = 0;
    std::vector<Reading> keyed_;  // by key; sized as an evaluation begins
};

// What a device keeps of one rule from one evaluation to the next, by the
// rule's place in its table: where its reading is found, the text of its
// threshold, and the message it reported last, made again only when its
// value or threshold is another. Each part is checked against the rule
// every time, so a table changed in any way between evaluations is read
// right.
struct RuleMemo {
    std::string name;                            // the rule's display name when its key was found
    const std::string_view* keyNames = nullptr;  // the names the key is a place in
    int key = SnapshotReadings::kByName;
    SnapshotReadings::Reading own;  // the reading of a name that is not placed

    bool thresholdMade = false;
    std::uint32_t threshold = 0;  // the bits of the threshold its text is of
    base::NumberText thresholdText{};

    bool messageMade = false;
    bool messageUpper = false;
    std::uint32_t messageValue = 0;      // the bits of the value and
    std::uint32_t messageThreshold = 0;  // the threshold the message names
    std::string message;
};
using RuleMemos = std::vector<RuleMemo>;  // by rule, in table order

// Every rule of the table whose display name holds a number gets its new
// state and one report, raised or not, changed or not; the rules of other
// names are skipped untouched. memos are the table's own, kept by the
// caller from one evaluation to the next; readings has begun an evaluation.
void decideThresholdTable(ThresholdTable& table, bool isUpper, SnapshotReadings& readings,
                          RuleMemos& memos, std::vector<ThresholdReport>& reports);

// The value text of the report that clears a raised rule as a round would:
// the text of the reading the snapshot holds under its name, empty when
// that is no number.
std::string clearValueText(const std::string& name, const Json::Value& snapshot);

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
