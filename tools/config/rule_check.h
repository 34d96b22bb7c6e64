// A look at the threshold rules of a device setting before the driver takes
// them. The driver loads a rule whose display name the snapshot does not
// have, or whose numbers do not parse, without a word, and such a rule can
// never fire or fires at another value than written; velko-host says so,
// naming the rule. The configuration keeps the lines with each device
// (DeviceConfig::settingWarnings), and the runner says them as it sets the
// device up.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velko_config {

// One line per problem, each starting with the rule: `threshold rule "ua": `.
std::vector<std::string> checkThresholdRules(const Json::Value& setting);

// In rule-file mode (the setting's "b_mode" 1, or none given), the rule file
// the driver will read for the device: one that is there must be a regular
// file, so that a FIFO or a device node in ./ini/ never holds up the set-up.
// Throws velko_common::UsageError naming `where` and the file.
void checkRuleFile(std::uint32_t dataId, const Json::Value& setting, const std::string& where);

}  // namespace velko_config
