#include "tools/config/rule_check.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "alarms/alarm_config.h"
#include "presentation/snapshot.h"
#include "tools/common/cli.h"
#include "tools/common/setting_file.h"

namespace velko_config {

namespace {

struct RuleKeys {
    const char* value;
    const char* recover;
    const char* level;
    const char* what;
};

constexpr RuleKeys kRuleKeys[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "upper rule"},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "second upper rule"},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "lower rule"},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "second lower rule"},
};

const velko_snapshot::SnapshotKey* findKey(const std::string& name)
{
    for (const auto& k : velko_snapshot::kSnapshotKeys) {
        if (name == k.key) {
            return &k;
        }
    }
    return nullptr;
}

bool numericKey(const velko_snapshot::SnapshotKey& k)
{
    return k.kind == velko_snapshot::KeyKind::Raw || k.kind == velko_snapshot::KeyKind::Scaled;
}

// The member's text as the driver reads it (asString); false when it has none.
bool textOf(const Json::Value& v, std::string& out)
{
    if (v.isNull() || v.isObject() || v.isArray()) {
        return false;
    }
    out = v.asString();
    return true;
}

bool wholeNumber(const std::string& text, bool integer)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    if (integer) {
        std::strtol(text.c_str(), &end, 10);
    } else {
        const double d = std::strtod(text.c_str(), &end);
        if (!std::isfinite(d)) {
            return false;
        }
    }
    return errno == 0 && end != nullptr && *end == '\0';
}

std::string quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

int alarmMode(const Json::Value& setting)
{
    const Json::Value& app = setting["appSetting"];
    if (!app.isObject() || !app.isMember("b_mode")) {
        return 1;  // the driver's default
    }
    const Json::Value& m = app["b_mode"];
    if (m.isIntegral()) {
        return m.isInt() ? m.asInt() : 0;  // past int: no mode at all
    }
    std::string text;
    return textOf(m, text) ? static_cast<int>(std::strtol(text.c_str(), nullptr, 10)) : 1;
}

// Which rule each display name's table entry came from, per kind of rule: a
// later rule with the same display name replaces it.
using RuleOwners = std::map<std::string, std::string>[std::size(kRuleKeys)];

// The display name a rule watches: one the snapshot has, with a number.
void checkSignal(const std::string& head, const std::string& name, std::vector<std::string>& out)
{
    const auto* key = findKey(name);
    if (key == nullptr) {
        out.push_back(head + "\"SignalName\" " + quoted(name) +
                      " is not a display name of the snapshot: the rule can never fire");
    } else if (!numericKey(*key)) {
        out.push_back(head + "\"SignalName\" " + quoted(name) +
                      " shows a text, not a number: the rule can never fire");
    }
}

// A value, recovery value or level that does not parse whole, with what the
// driver makes of it.
void checkNumber(const std::string& head, const char* member, const std::string& text, bool integer,
                 std::vector<std::string>& out)
{
    if (wholeNumber(text, integer)) {
        return;
    }
    char shown[48];
    if (integer) {
        std::snprintf(shown, sizeof shown, "%ld", std::strtol(text.c_str(), nullptr, 10));
    } else {
        std::snprintf(shown, sizeof shown, "%g",
                      static_cast<double>(static_cast<float>(std::strtod(text.c_str(), nullptr))));
    }
    out.push_back(head + quoted(member) + " " + quoted(text) + " is not " +
                  (integer ? "a whole number" : "a number") + ": the driver reads it as " + shown);
}

// One kind of rule (upper, second upper, lower, second lower) of an entry;
// true when the driver loads it.
bool checkRuleKind(const std::string& rule, const Json::Value& entry, const std::string& name,
                   std::size_t kind, RuleOwners& owners, std::vector<std::string>& out)
{
    const std::string head = "threshold rule " + quoted(rule) + ": ";
    const RuleKeys& k = kRuleKeys[kind];
    const char* keys[] = {k.value, k.recover, k.level};
    std::string texts[3];
    int given = 0;
    for (int i = 0; i < 3; ++i) {
        given += textOf(entry[keys[i]], texts[i]) && !texts[i].empty() ? 1 : 0;
    }
    if (given < 3) {
        if (entry.isMember(k.value) || entry.isMember(k.recover) || entry.isMember(k.level)) {
            out.push_back(head + quoted(k.value) + ", " + quoted(k.recover) + " and " +
                          quoted(k.level) + " go together: the " + k.what + " is not loaded");
        }
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        checkNumber(head, keys[i], texts[i], i == 2, out);
    }
    auto& previous = owners[kind][name];
    if (!previous.empty()) {
        out.push_back(head + "its " + k.what + " for " + quoted(name) +
                      " replaces the one of threshold rule " + quoted(previous));
    }
    previous = rule;
    return true;
}

// One entry of "thresholdSetting" in alarm mode 5.
void checkRule(const std::string& rule, const Json::Value& entry, RuleOwners& owners,
               std::vector<std::string>& out)
{
    const std::string head = "threshold rule " + quoted(rule) + ": ";
    if (!entry.isObject()) {
        out.push_back(head + "not a JSON object, skipped");
        return;
    }
    std::string id;
    std::string name;
    if (!textOf(entry["ID"], id) || id.empty()) {
        out.push_back(head + "no \"ID\", skipped");
        return;
    }
    if (!textOf(entry["SignalName"], name) || name.empty()) {
        out.push_back(head + "no \"SignalName\", skipped");
        return;
    }
    checkSignal(head, name, out);
    bool any = false;
    for (std::size_t kind = 0; kind < std::size(kRuleKeys); ++kind) {
        any = checkRuleKind(rule, entry, name, kind, owners, out) || any;
    }
    if (!any) {
        out.push_back(head + "no complete value, recovery value and level: nothing is loaded");
    }
}

}  // namespace

std::vector<std::string> checkThresholdRules(const Json::Value& setting)
{
    std::vector<std::string> out;
    if (!setting.isObject() || !setting.isMember("thresholdSetting")) {
        return out;
    }
    const Json::Value& rules = setting["thresholdSetting"];
    if (rules.isNull()) {
        return out;
    }
    if (!rules.isObject()) {
        out.push_back("\"thresholdSetting\" is not a JSON object: no threshold rule is loaded");
        return out;
    }
    const int mode = alarmMode(setting);
    if (mode != 5) {
        if (mode != 3 && !rules.empty()) {
            out.push_back("\"thresholdSetting\" is read in alarm modes 3 and 5; with b_mode " +
                          std::to_string(mode) + " none of its rules is loaded");
        }
        return out;  // mode 3 keeps the entries as alarm ids, with no values to check
    }
    RuleOwners owners;
    for (const auto& rule : rules.getMemberNames()) {
        checkRule(rule, rules[rule], owners, out);
    }
    return out;
}

void checkRuleFile(std::uint32_t dataId, const Json::Value& setting, const std::string& where)
{
    int mode = alarms::kRuleFileMode;
    try {
        mode = alarms::configuredMode(setting).value_or(alarms::kRuleFileMode);
    } catch (const std::exception&) {
        return;  // a mode that is no text: the driver refuses the setting, and says why
    }
    if (mode != alarms::kRuleFileMode) {
        return;
    }
    // The device type of this plug-in's devices, as the driver searches by it.
    const std::string path = alarms::findRuleFile(std::to_string(dataId), "velko");
    if (path.empty()) {
        return;  // none: the driver says so and runs without rules
    }
    try {
        velko_common::checkSettingFile(path, "rule file");
    } catch (const velko_common::UsageError& e) {
        throw velko_common::UsageError(where + ": " + e.what());
    }
}

}  // namespace velko_config
