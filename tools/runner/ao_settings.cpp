/*
 * Turns the "aoSetting" member of a device's setting into one report setting per signal id. An
 * entry is checked for its shape, then its key names, then the three switches with their amounts,
 * and last for having at least one of them on. The first problem throws, so the caller gets all
 * entries or none.
 */
#include "tools/runner/ao_settings.h"

#include <cmath>
#include <set>

namespace velko_runner {

namespace {

float positive(const Json::Value& v, const std::string& where)
{
    // isNumeric comes first because JsonCpp's asDouble throws an error of its own on a string, and
    // that one would not name the member.
    if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0.0) {
        throw AoSettingError(where + ": expected a number of 0 or more");
    }
    return static_cast<float>(v.asDouble());
}

// A band's switch: on when its amount is given, unless switched off.
bool enabled(const Json::Value& entry, const char* enableKey, const char* amountKey,
             const std::string& where)
{
    if (entry.isMember(enableKey)) {
        if (!entry[enableKey].isBool()) {
            throw AoSettingError(where + "." + enableKey + ": expected true or false");
        }
        // An explicit true needs its amount; an explicit false is accepted with or without one.
        if (entry[enableKey].asBool() && !entry.isMember(amountKey)) {
            throw AoSettingError(where + "." + enableKey + ": needs \"" + amountKey + "\"");
        }
        return entry[enableKey].asBool();
    }
    return entry.isMember(amountKey);
}

}  // namespace

std::map<std::string, SMDVDevice::BAOSetting> parseAoSettings(const Json::Value& setting)
{
    std::map<std::string, SMDVDevice::BAOSetting> out;
    if (!setting.isObject() || !setting.isMember("aoSetting")) {
        return out;
    }
    const Json::Value& all = setting["aoSetting"];
    if (!all.isObject()) {
        throw AoSettingError("aoSetting: expected a JSON object of signal ids");
    }
    static const std::set<std::string> kKnown = {"absEnable",    "absDelta",     "percentEnable",
                                                 "percentDelta", "periodEnable", "periodMinutes"};
    for (const auto& id : all.getMemberNames()) {
        const Json::Value& e = all[id];
        const std::string where = "aoSetting." + id;
        if (id.empty()) {
            throw AoSettingError("aoSetting: a signal id is empty");
        }
        if (!e.isObject()) {
            throw AoSettingError(where + ": expected a JSON object");
        }
        for (const auto& key : e.getMemberNames()) {
            // A misspelled key such as "absdelta" would otherwise be passed over and leave its
            // band off without a word.
            if (kKnown.count(key) == 0) {
                throw AoSettingError(where + ": unknown key \"" + key + "\"");
            }
        }
        SMDVDevice::BAOSetting s{};
        s.absEnable = enabled(e, "absEnable", "absDelta", where);
        // The amount is read even when its band is switched off, so a malformed one is refused
        // either way.
        s.absDelta = e.isMember("absDelta") ? positive(e["absDelta"], where + ".absDelta") : 0.0F;
        s.percentEnable = enabled(e, "percentEnable", "percentDelta", where);
        s.percentDelta = e.isMember("percentDelta")
                             ? positive(e["percentDelta"], where + ".percentDelta")
                             : 0.0F;
        s.periodEnable = enabled(e, "periodEnable", "periodMinutes", where);
        s.periodMinutes = e.isMember("periodMinutes")
                              ? positive(e["periodMinutes"], where + ".periodMinutes")
                              : 0.0F;
        // {"absDelta": 5, "absEnable": false} and an empty object both end here, while
        // {"absDelta": 0} passes, since a given amount switches its band on even at 0.
        if (!s.absEnable && !s.percentEnable && !s.periodEnable) {
            throw AoSettingError(where + ": no band and no period: it would never report");
        }
        // Nothing has been reported yet: the first round's value is.
        s.lastReportTime = 0;
        s.lastReportValue = 0.0F;
        out[id] = s;
    }
    return out;
}

}  // namespace velko_runner
