// The analog-report settings of a device, as its setting in the site file
// gives them under "aoSetting": per signal id (or per template id standing
// for a group of them) the absolute band, the percentage band and the
// period the driver decides its reports by.
//
//   "aoSetting": {"0416101001": {"absDelta": 5, "percentDelta": 2, "periodMinutes": 15}}
//
// A band or period is on when given; "absEnable", "percentEnable" and
// "periodEnable" may switch one off explicitly.
#pragma once

#include <json/value.h>

#include <map>
#include <stdexcept>
#include <string>

#include "host/smd_host.h"

namespace velko_runner {

class AoSettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empty when the setting has no "aoSetting"; throws AoSettingError with one
// line naming the member when it is malformed.
std::map<std::string, SMDVDevice::BAOSetting> parseAoSettings(const Json::Value& setting);

}  // namespace velko_runner
