// One threshold rule of the four threshold tables, keyed by display name.
#pragma once

#include <map>
#include <string>
#include <tuple>

// signalId, threshold, recoverValue, active (raised now), alarmLevel
using ThresholdRule = std::tuple<std::string, float, float, bool, int>;
using ThresholdTable = std::map<std::string, ThresholdRule>;

enum ThresholdRuleField : std::size_t {
    kRuleSignalId = 0,
    kRuleThreshold = 1,
    kRuleRecoverValue = 2,
    kRuleActive = 3,
    kRuleAlarmLevel = 4,
};
