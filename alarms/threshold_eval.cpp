#include "alarms/threshold_eval.h"

#include "alarms/number_text.h"

namespace threshold_eval {

bool nextActive(bool isUpper, bool active, float value, float threshold, float recoverValue)
{
    if (isUpper) {
        return active ? !(value <= recoverValue) : value >= threshold;
    }
    return active ? !(value >= recoverValue) : value <= threshold;
}

std::string numberText(float value)
{
    return std::string(number_text::format(value).view());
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
    return thresholdMessage(isUpper, valueText, number_text::format(threshold).view());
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
