#include "alarms/threshold_eval.h"

#include <boost/lexical_cast.hpp>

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
    return boost::lexical_cast<std::string>(value);
}

std::string thresholdMessage(bool isUpper, const std::string& valueText, float threshold)
{
    static constexpr char kCurrent[] = "当前值";
    static constexpr char kAbove[] = "高于阈值:";
    static constexpr char kBelow[] = "低于阈值:";
    const std::string thresholdText = numberText(threshold);
    std::string message;
    message.reserve(sizeof kCurrent + valueText.size() + sizeof kAbove + thresholdText.size());
    message += kCurrent;
    message += valueText;
    message += isUpper ? kAbove : kBelow;
    message += thresholdText;
    return message;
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
