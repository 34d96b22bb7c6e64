// One threshold rule of the four threshold tables, keyed by display name,
// and the rule-file map of mode 1.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>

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

// Display name to (alarm signal id, alarm name).
using SignalIdMap = std::map<std::string, std::pair<std::string, std::string>>;
