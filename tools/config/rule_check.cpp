#include "tools/config/rule_check.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "presentation/snapshot.h"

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
    // Which rule a table entry came from: a later one with the same display
    // name replaces it.
    std::map<std::string, std::string> owner[std::size(kRuleKeys)];
    for (const auto& rule : rules.getMemberNames()) {
        const Json::Value& entry = rules[rule];
        const std::string head = "threshold rule " + quoted(rule) + ": ";
        if (!entry.isObject()) {
            out.push_back(head + "not a JSON object, skipped");
            continue;
        }
        std::string id;
        std::string name;
        if (!textOf(entry["ID"], id) || id.empty()) {
            out.push_back(head + "no \"ID\", skipped");
            continue;
        }
        if (!textOf(entry["SignalName"], name) || name.empty()) {
            out.push_back(head + "no \"SignalName\", skipped");
            continue;
        }
        const auto* key = findKey(name);
        if (key == nullptr) {
            out.push_back(head + "\"SignalName\" " + quoted(name) +
                          " is not a display name of the snapshot: the rule can never fire");
        } else if (!numericKey(*key)) {
            out.push_back(head + "\"SignalName\" " + quoted(name) +
                          " shows a text, not a number: the rule can never fire");
        }
        bool any = false;
        for (std::size_t t = 0; t < std::size(kRuleKeys); ++t) {
            const RuleKeys& k = kRuleKeys[t];
            const char* keys[] = {k.value, k.recover, k.level};
            std::string texts[3];
            int given = 0;
            for (int i = 0; i < 3; ++i) {
                given += textOf(entry[keys[i]], texts[i]) && !texts[i].empty() ? 1 : 0;
            }
            const bool mentioned =
                entry.isMember(k.value) || entry.isMember(k.recover) || entry.isMember(k.level);
            if (given < 3) {
                if (mentioned) {
                    out.push_back(head + quoted(k.value) + ", " + quoted(k.recover) + " and " +
                                  quoted(k.level) + " go together: the " + k.what +
                                  " is not loaded");
                }
                continue;
            }
            any = true;
            for (int i = 0; i < 3; ++i) {
                const bool integer = i == 2;
                if (!wholeNumber(texts[i], integer)) {
                    char shown[48];
                    if (integer) {
                        std::snprintf(shown, sizeof shown, "%ld",
                                      std::strtol(texts[i].c_str(), nullptr, 10));
                    } else {
                        std::snprintf(shown, sizeof shown, "%g",
                                      static_cast<double>(static_cast<float>(
                                          std::strtod(texts[i].c_str(), nullptr))));
                    }
                    out.push_back(head + quoted(keys[i]) + " " + quoted(texts[i]) + " is not " +
                                  (integer ? "a whole number" : "a number") +
                                  ": the driver reads it as " + shown);
                }
            }
            auto& previous = owner[t][name];
            if (!previous.empty()) {
                out.push_back(head + "its " + k.what + " for " + quoted(name) +
                              " replaces the one of threshold rule " + quoted(previous));
            }
            previous = rule;
        }
        if (!any) {
            out.push_back(head + "no complete value, recovery value and level: nothing is loaded");
        }
    }
    return out;
}

}  // namespace velko_config
