#include "alarms/threshold_eval.h"

#include "base/number_text.h"

#include <cmath>

namespace threshold_eval {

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

}  // namespace threshold_eval
