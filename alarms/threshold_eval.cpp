#include "alarms/threshold_eval.h"

#include "base/number_text.h"

#include <cmath>
#include <cstring>

namespace alarms {

bool nextActive(bool isUpper, bool active, float value, float threshold, float recoverValue)
{
    const bool meetsThreshold = isUpper ? value >= threshold : value <= threshold;
    if (meetsThreshold || !active) {
        return meetsThreshold;
    }
    const bool recovered = isUpper ? value <= recoverValue : value >= recoverValue;
    return !recovered;
}

namespace {
// Numbers read from the same text are the same, NaN included.
bool sameNumber(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}
}  // namespace

bool sameDefinition(const ThresholdRule& a, const ThresholdRule& b)
{
    return std::get<kRuleSignalId>(a) == std::get<kRuleSignalId>(b) &&
           sameNumber(std::get<kRuleThreshold>(a), std::get<kRuleThreshold>(b)) &&
           sameNumber(std::get<kRuleRecoverValue>(a), std::get<kRuleRecoverValue>(b)) &&
           std::get<kRuleAlarmLevel>(a) == std::get<kRuleAlarmLevel>(b);
}

std::vector<const std::string*> carryRaisedRules(const ThresholdTable& old, ThresholdTable& next)
{
    std::vector<const std::string*> dropped;
    for (const auto& entry : old) {
        if (!std::get<kRuleActive>(entry.second)) {
            continue;
        }
        const auto kept = next.find(entry.first);
        if (kept != next.end() && sameDefinition(kept->second, entry.second)) {
            std::get<kRuleActive>(kept->second) = true;
        } else {
            dropped.push_back(&entry.first);
        }
    }
    return dropped;
}

std::string thresholdMessage(bool isUpper, std::string_view valueText,
                             std::string_view thresholdText)
{
    static constexpr std::string_view kCurrent = "当前值";
    static constexpr std::string_view kAbove = "高于阈值:";
    static constexpr std::string_view kBelow = "低于阈值:";
    std::string message;
    message.reserve(kCurrent.size() + valueText.size() + kAbove.size() + thresholdText.size());
    message += kCurrent;
    message += valueText;
    message += isUpper ? kAbove : kBelow;
    message += thresholdText;
    return message;
}

std::string thresholdMessage(bool isUpper, const std::string& valueText, float threshold)
{
    return thresholdMessage(isUpper, valueText, base::formatNumber(threshold).view());
}

auto SnapshotReadings::of(std::string_view name) -> const Reading&
{
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].name == name) {
            return entries_[i];
        }
    }
    Reading& r = count_ < kCapacity ? entries_[count_++] : beyond_;
    r.name = name;
    const Json::Value* member = snapshot_.find(name.data(), name.data() + name.size());
    r.numeric = member != nullptr && member->isNumeric();
    if (r.numeric) {
        r.value = member->asFloat();
        r.text = base::formatNumber(r.value);
    }
    return r;
}

void decideThresholdTable(ThresholdTable& table, bool isUpper, SnapshotReadings& readings,
                          ThresholdTexts* texts, std::vector<ThresholdReport>& reports)
{
    if (texts != nullptr && texts->size() != table.size()) {
        texts->resize(table.size());
    }
    std::size_t position = 0;
    for (auto& entry : table) {
        ThresholdText ownText;
        ThresholdText& thresholdText = texts != nullptr ? (*texts)[position] : ownText;
        ++position;
        const std::string& name = entry.first;
        ThresholdRule& rule = entry.second;
        const SnapshotReadings::Reading& reading = readings.of(name);
        if (!reading.numeric) {
            continue;
        }
        bool& active = std::get<kRuleActive>(rule);
        const float threshold = std::get<kRuleThreshold>(rule);
        active = nextActive(isUpper, active, reading.value, threshold,
                            std::get<kRuleRecoverValue>(rule));
        ThresholdReport r{};
        r.name = &name;
        r.signalId = &std::get<kRuleSignalId>(rule);
        r.valueText.assign(reading.text.view());
        if (active) {
            // Compared bit for bit: a NaN threshold is made once too.
            if (!thresholdText.made ||
                std::memcmp(&thresholdText.threshold, &threshold, sizeof threshold) != 0) {
                thresholdText.made = true;
                thresholdText.threshold = threshold;
                thresholdText.text = base::formatNumber(threshold);
            }
            r.message = thresholdMessage(isUpper, r.valueText, thresholdText.text.view());
        }
        r.alarmLevel = std::get<kRuleAlarmLevel>(rule);
        r.active = active;
        reports.push_back(std::move(r));
    }
}

ThresholdReport clearReport(const std::string& name, const ThresholdRule& rule,
                            const Json::Value& snapshot)
{
    ThresholdReport r{};
    r.name = &name;
    r.signalId = &std::get<kRuleSignalId>(rule);
    const Json::Value* member = snapshot.find(name.data(), name.data() + name.size());
    if (member != nullptr && member->isNumeric()) {
        r.valueText = base::numberText(member->asFloat());
    }
    r.alarmLevel = std::get<kRuleAlarmLevel>(rule);
    r.active = false;
    return r;
}

void decideRuleFileChecks(const SignalIdMap& signals, Json::Value& snapshot,
                          std::vector<RuleFileReport>& reports)
{
    for (const auto& entry : signals) {
        // The lookup adds a null member for a name the snapshot lacks.
        const Json::Value& member = snapshot[entry.first];
        // Null members and coded-state texts carry no number to check.
        if (!member.isNumeric()) {
            continue;
        }
        RuleFileReport r{};
        r.name = &entry.second.second;
        r.signalId = &entry.second.first;
        r.templateId = alarmTemplateId(entry.second.first);
        r.value = member.asFloat();
        reports.push_back(std::move(r));
    }
}

std::string alarmTemplateId(const std::string& signalId)
{
    constexpr std::size_t kFourth = 3;  // zero-based positions of the 4th and 9th characters
    constexpr std::size_t kNinth = 8;
    std::string id = signalId;
    if (id.size() > kFourth) {
        id[kFourth] = '6';
    }
    if (id.size() > kNinth) {
        id[kNinth] = '1';
    }
    return id;
}

}  // namespace alarms
