/*
 * Turns the device's JSON configuration, or an INI rule file, into plain alarm data.
 * loadAlarmSetting branches on the mode: it finds and reads a rule file, lists alarm ids, or fills
 * four threshold tables; another mode number leaves everything but the mode at its defaults.
 * Rule-file errors are kept as exception pointers in the result, so whatever was read before them
 * still reaches the caller. JSON members are checked for kind before they are turned into text.
 * logAppliedSetting runs afterwards, on the loaded setting together with what the device held once
 * it was applied.
 */
#include "alarms/alarm_config.h"

#include "base/log_line.h"

#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <locale>
#include <sstream>

namespace {

// A member that jsoncpp can give as text: anything but an array or object.
bool isText(const Json::Value& v)
{
    // Null passes as text, so an absent member is accepted here; code that needs a value must also
    // ask isPresent.
    return !v.isArray() && !v.isObject();
}

// A const lookup of an absent member gives a null value, so a missing key and an explicit null
// count as the same thing.
bool isPresent(const Json::Value& v)
{
    return !v.isNull();
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size test has to come first: with a shorter s the subtraction would wrap round to a huge
    // position.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct RuleKeys {
    const char* value;
    const char* recover;
    const char* level;
    const char* suffix;  // appended to "ID" to give the rule's alarm signal id
};

// The four rules of one threshold-setting entry, in loading order.
constexpr RuleKeys kUpKeys{"UpValue", "UpReconverValue", "UpAlarmLevel", "001"};
constexpr RuleKeys kUp2Keys{"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002"};
constexpr RuleKeys kLowKeys{"LowValue", "LowReconverValue", "LowAlarmLevel", "003"};
constexpr RuleKeys kLow2Keys{"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004"};
// The order is tied to the targets array in loadThresholdTables, which is indexed in step with
// this one: element 0 fills tables.up, element 3 tables.low2. Change both together.
constexpr RuleKeys kRuleKeys[] = {kUpKeys, kUp2Keys, kLowKeys, kLow2Keys};

// True when every member the entry names, where present, can be read as text.
bool membersAreText(const Json::Value& entry, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (!isText(entry[name])) {
            return false;
        }
    }
    return true;
}

// Covers 14 members: two names and three keys for each of four rules. An array or object in one of
// them rejects the whole entry, including rules that are well formed.
bool thresholdEntryIsText(const Json::Value& entry)
{
    if (!membersAreText(entry, {"ID", "SignalName"})) {
        return false;
    }
    for (const RuleKeys& k : kRuleKeys) {
        if (!membersAreText(entry, {k.value, k.recover, k.level})) {
            return false;
        }
    }
    return true;
}

// The text of a present, non-null member, or "" otherwise.
std::string textOf(const Json::Value& entry, const char* name)
{
    const Json::Value& v = entry[name];
    return isPresent(v) ? v.asString() : std::string();
}

std::string trimmed(const std::string& s, const std::locale& loc)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    // The second loop stops at b, so a text of nothing but blanks ends with b == e and gives "".
    while (b < e && std::isspace(s[b], loc)) {
        ++b;
    }
    while (e > b && std::isspace(s[e - 1], loc)) {
        --e;
    }
    return s.substr(b, e - b);
}

// Whether the INI file has a header for the named section. The INI reader
// drops a section without keys, yet an empty section is a valid one that
// simply adds nothing; headers are recognised as the reader does.
bool hasSectionHeader(const std::string& path, const std::string& name)
{
    // A file that cannot be opened yields no lines, and the answer is then false.
    std::ifstream in(path);
    const std::locale loc;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line, loc);
        if (line.empty() || line[0] != '[') {
            continue;
        }
        // For "[ AI ]" the bracket is found at 5, substr(1, 4) gives " AI ", and trimming leaves
        // "AI". Text after the bracket is ignored, and a line without a closing bracket is passed
        // over.
        const std::size_t end = line.find(']');
        if (end != std::string::npos && trimmed(line.substr(1, end - 1), loc) == name) {
            return true;
        }
    }
    return false;
}

// The named section of a rule file: its keys, none for an empty section,
// or the tree's ptree_bad_path when the file has no such section.
const boost::property_tree::ptree& section(const boost::property_tree::ptree& tree,
                                           const std::string& name, const std::string& path,
                                           const boost::property_tree::ptree& empty)
{
    // The result refers into tree or to empty, so both must outlive its use.
    if (const auto child = tree.get_child_optional(name)) {
        return *child;
    }
    if (hasSectionHeader(path, name)) {
        return empty;
    }
    // The child is known to be absent at this point, so this call is made for the ptree_bad_path
    // it throws.
    return tree.get_child(name);
}

}  // namespace

void LoadThresholdRule(const Json::Value& entry, const std::string& name, const std::string& id,
                       const char* valueKey, const char* recoverKey, const char* levelKey,
                       const char* suffix, std::map<std::string, ThresholdRule>& table)
{
    // jsoncpp treats a lookup by name in a number, text or array as an error, so anything but an
    // object leaves before the lookups.
    if (!entry.isObject()) {
        return;
    }
    const Json::Value& value = entry[valueKey];
    const Json::Value& recover = entry[recoverKey];
    const Json::Value& level = entry[levelKey];
    if (!isPresent(value) || !isPresent(recover) || !isPresent(level)) {
        return;
    }
    // asString throws for an array or object, so the kinds are checked before the conversions
    // below.
    if (!isText(value) || !isText(recover) || !isText(level)) {
        return;
    }
    const std::string valueText = value.asString();
    const std::string recoverText = recover.asString();
    const std::string levelText = level.asString();
    // strtod would read an empty text as 0, which would become a threshold the configuration never
    // gave.
    if (valueText.empty() || recoverText.empty() || levelText.empty()) {
        return;
    }
    // An existing rule of the same name is replaced and starts not raised. With id "12" and suffix
    // "001" the signal id becomes "12001"; a text such as "abc" is stored as 0.
    table[name] =
        ThresholdRule(id + suffix, static_cast<float>(std::strtod(valueText.c_str(), nullptr)),
                      static_cast<float>(std::strtod(recoverText.c_str(), nullptr)), false,
                      alarms::textToInt(levelText));
}

namespace alarms {

int textToInt(const std::string& text)
{
    // Where long has 64 bits, "3000000000" is read in full and clamped below to 2147483647. Where
    // long is as wide as int, strtol has already saturated and neither test applies.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

std::optional<int> configuredMode(const Json::Value& config)
{
    if (!config.isObject()) {
        return std::nullopt;
    }
    const Json::Value& app = config["appSetting"];
    if (!app.isObject()) {
        return std::nullopt;
    }
    const Json::Value& mode = app["b_mode"];
    if (mode.isNull()) {
        return std::nullopt;
    }
    // Going through text lets the number 5 and the text "5" name the same mode. Text that is no
    // number gives 0, for which loadAlarmSetting loads nothing.
    return textToInt(mode.asString());
}

std::vector<std::string> ruleFileCandidates(const std::string& dataId,
                                            const std::string& deviceType)
{
    std::vector<std::string> out;
    // The nesting sets the priority: directory first, then data id before device type, then .yaml
    // before .ini. For "7" and "X1" the search starts ./ini/7.yaml, ./ini/7.ini, ./ini/X1.yaml,
    // ./ini/X1.ini and repeats under ./ini/dededo/. The paths are relative to the working
    // directory.
    for (const char* dir : {"./ini/", "./ini/dededo/"}) {
        for (const std::string* base : {&dataId, &deviceType}) {
            for (const char* ext : {".yaml", ".ini"}) {
                out.push_back(dir + *base + ext);
            }
        }
    }
    return out;
}

std::string findRuleFile(const std::string& dataId, const std::string& deviceType)
{
    for (const std::string& path : ruleFileCandidates(dataId, deviceType)) {
        // Existence alone decides. A .yaml file therefore hides an .ini file of the same base
        // name, and an .ini file that cannot be opened is still chosen and fails later in
        // readRuleFile.
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::pair<std::string, std::string> splitSignalValue(const std::string& value)
{
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) {
        return {value, value};
    }
    // Later commas stay in the second part: "1001,Temp,high" gives "1001" and "Temp,high".
    return {value.substr(0, comma), value.substr(comma + 1)};
}

std::string textBeforeComma(const std::string& value)
{
    // Without a comma find returns npos, which substr takes as "to the end", so the whole value
    // comes back.
    return value.substr(0, value.find(','));
}

bool isYamlRuleFile(const std::string& path)
{
    return endsWith(path, ".yaml");
}

RuleFile readRuleFile(const std::string& path)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    {
        // An editor's byte-order mark would otherwise fail as a puzzling
        // syntax error on line 1; say what it is.
        std::ifstream in(path, std::ios::binary);
        char head[3] = {};
        // A file shorter than three bytes fails this read and goes on to the INI reader like one
        // without the mark.
        if (in.read(head, sizeof head) && head[0] == '\xEF' && head[1] == '\xBB' &&
            head[2] == '\xBF') {
            throw pt::ini_parser_error(
                "starts with a UTF-8 byte-order mark; save the file without one", path, 1);
        }
    }
    pt::ini_parser::read_ini(path, tree);

    RuleFile file;
    // section may return a reference to this tree, so it has to live until both loops below are
    // done.
    const pt::ptree empty;
    // A missing [AI] section is not caught here: the exception leaves the function and no RuleFile
    // is returned.
    for (const auto& kv : section(tree, "AI", path, empty)) {
        file.ai.emplace_back(kv.first, splitSignalValue(kv.second.data()));
    }
    const pt::ptree* alarm = nullptr;
    // A missing [ALARM] section is caught instead, because throwing would lose the [AI] entries
    // already collected. The error travels in file.failure.
    try {
        alarm = &section(tree, "ALARM", path, empty);
    } catch (const pt::ptree_bad_path&) {
        file.failure = std::current_exception();
        return file;
    }
    for (const auto& kv : *alarm) {
        file.alarm.emplace_back(kv.first, textBeforeComma(kv.second.data()));
    }
    return file;
}

ThresholdTables loadThresholdTables(const Json::Value& config)
{
    ThresholdTables tables;
    if (!config.isObject()) {
        return tables;
    }
    const Json::Value& setting = config["thresholdSetting"];
    if (!setting.isObject()) {
        return tables;
    }
    ThresholdTable* const targets[] = {&tables.up, &tables.up2, &tables.low, &tables.low2};
    // When two entries share a SignalName, the later one wins rule by rule: an upper rule of the
    // first survives if the second has no complete upper rule.
    for (const Json::Value& entry : setting) {
        if (!entry.isObject() || !thresholdEntryIsText(entry)) {
            continue;
        }
        const std::string id = textOf(entry, "ID");
        const std::string name = textOf(entry, "SignalName");
        if (id.empty() || name.empty()) {
            continue;
        }
        for (std::size_t i = 0; i < std::size(kRuleKeys); ++i) {
            const RuleKeys& k = kRuleKeys[i];
            LoadThresholdRule(entry, name, id, k.value, k.recover, k.level, k.suffix, *targets[i]);
        }
    }
    return tables;
}

AlarmIdSetting readAlarmIds(const Json::Value& config, std::uint32_t dataId)
{
    AlarmIdSetting out;
    if (!config.isObject()) {
        return out;
    }
    const Json::Value& setting = config["thresholdSetting"];
    if (!setting.isObject()) {
        return out;
    }
    // An empty "thresholdSetting" object still counts as present; it just has no entries.
    out.present = true;
    const std::string id = std::to_string(dataId);
    for (auto it = setting.begin(); it != setting.end(); ++it) {
        AlarmIdEntry e;
        e.key = it.name();
        const Json::Value& entry = *it;
        // The kind of the entry is tested first, since membersAreText looks members up by name and
        // needs an object.
        e.usable = entry.isObject() &&
                   membersAreText(entry, {"SignalName", "NMAlarmID", "ID", "SignalNumber"});
        if (e.usable) {
            e.hasSignalName = isPresent(entry["SignalName"]);
            e.signalName = textOf(entry, "SignalName");
            for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
                if (isPresent(entry[part])) {
                    e.compositeId += entry[part].asString();
                } else {
                    e.missing.push_back(id + " " + part + " is missing");
                }
                // The separator is added for a missing part too, so positions stay fixed: "5", no
                // ID and "9" give "5;;9;".
                e.compositeId += ';';
            }
        }
        // Unusable entries are kept as well, so that an index into entries matches the same index
        // in AppliedSetting::shown.
        out.entries.push_back(std::move(e));
    }
    return out;
}

std::string mobileLine(const std::string& key, const std::string& compositeId, int level,
                       float value)
{
    std::ostringstream os;
    // The default stream format keeps six significant digits, so 12.345678 is written as 12.3457.
    os << "mobile:" << key << ":" << compositeId << " level:" << level << " value:" << value;
    return os.str();
}

AlarmSetting loadAlarmSetting(const Json::Value& config, int mode, std::uint32_t dataId,
                              const std::string& deviceType)
{
    AlarmSetting setting;
    setting.mode = mode;
    if (mode == kRuleFileMode) {
        const std::string d = std::to_string(dataId);
        setting.ruleFile = findRuleFile(d, deviceType);
        if (setting.ruleFile.empty()) {
            base::logLine("data_id:" + d + " model:" + deviceType + " b ini not found");
        }
        base::logLine("parse ini/yaml filename:" + setting.ruleFile);
        if (!setting.ruleFile.empty() && !isYamlRuleFile(setting.ruleFile)) {
            try {
                setting.rules = readRuleFile(setting.ruleFile);
            } catch (...) {
                // When readRuleFile throws, the assignment never happens and setting.rules stays
                // empty; the error is held for the caller to pass on.
                setting.failure = std::current_exception();
            }
            // A missing [ALARM] section arrives by return rather than by throw, so it is copied to
            // the field where the thrown errors are kept.
            if (setting.rules.failure) {
                setting.failure = setting.rules.failure;
            }
        }
    } else if (mode == kAlarmIdMode) {
        base::logLine("here 1");
        setting.alarmIds = readAlarmIds(config, dataId);
        if (setting.alarmIds.present) {
            base::logLine("here 2");
        }
    } else if (mode == kThresholdTableMode) {
        setting.tables = loadThresholdTables(config);
    }
    return setting;
}

void logAppliedSetting(const AlarmSetting& setting, const AppliedSetting& applied,
                       std::uint32_t dataId)
{
    // With a .yaml file no rules were read, so the first loop writes nothing, while the "AI" line
    // and the applied map are still logged.
    if (setting.mode == kRuleFileMode && !setting.ruleFile.empty()) {
        for (const auto& kv : setting.rules.alarm) {
            base::logLine("alarmSignalIdMap_ " + kv.first + " : " + kv.second);
        }
        base::logLine("AI " + std::to_string(dataId));
        for (const auto& kv : applied.signals) {
            base::logLine("first:" + kv.first + " second:" + kv.second.first +
                          " name:" + kv.second.second);
        }
    } else if (setting.mode == kAlarmIdMode) {
        const std::vector<AlarmIdEntry>& entries = setting.alarmIds.entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const AlarmIdEntry& e = entries[i];
            base::logLine("here " + e.key);
            if (!e.usable) {
                continue;
            }
            for (const std::string& line : e.missing) {
                base::logLine(line);
            }
            // shown is indexed by the entry's position, counting unusable entries, and must hold
            // an element for each usable one.
            base::logLine(
                mobileLine(e.key, e.compositeId, applied.shown[i].first, applied.shown[i].second));
        }
    }
}

}  // namespace alarms
