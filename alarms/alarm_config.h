// Alarm configuration of the device, as plain functions over plain data: the
// alarm mode, the rule file of mode 1 (search and [AI]/[ALARM] reading), the
// threshold tables of mode 5 and the alarm ids of mode 3. Nothing here holds
// a lock or touches a device; the device merges the results under its locks.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/threshold_rule.h"

// Stores table[name] = (id + suffix, threshold, recovery, false, level) when
// the entry's three keys all hold non-empty text; otherwise leaves the table
// as it is. Numbers are read like strtod / strtol base 10, unchecked.
void LoadThresholdRule(const Json::Value& entry, const std::string& name, const std::string& id,
                       const char* valueKey, const char* recoverKey, const char* levelKey,
                       const char* suffix, std::map<std::string, ThresholdRule>& table);

namespace alarms {

// Alarm modes named by "appSetting"/"b_mode".
constexpr int kRuleFileMode = 1;        // [AI]/[ALARM] rule file, per display name
constexpr int kAlarmIdMode = 3;         // "thresholdSetting" recorded as alarm ids only
constexpr int kThresholdTableMode = 5;  // "thresholdSetting" as four threshold tables

// strtol base 10 of the text, as on the 32-bit target whose long is an int:
// 0 for text that is no number, trailing characters ignored, out-of-range
// values clamped to the int range.
int textToInt(const std::string& text);

// The mode "appSetting"/"b_mode" names, or nothing when the configuration
// names none (no object "appSetting", or "b_mode" absent or null).
std::optional<int> configuredMode(const Json::Value& config);

// The eight rule-file candidates of mode 1, in search order.
std::vector<std::string> ruleFileCandidates(const std::string& dataId,
                                            const std::string& deviceType);
// The first candidate that exists (access F_OK), or "" when none does.
std::string findRuleFile(const std::string& dataId, const std::string& deviceType);

// [AI] value: (text before the first comma, text after it); a value without
// a comma is both.
std::pair<std::string, std::string> splitSignalValue(const std::string& value);
// [ALARM] value: the text before the first comma, or all of it.
std::string textBeforeComma(const std::string& value);

// What an ".ini" rule file holds, in file order.
struct RuleFile {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ai;
    std::vector<std::pair<std::string, std::string>> alarm;
    // Set when [AI] was read but [ALARM] is missing: the [AI] entries are
    // still to be stored, and then this error passes to the host.
    std::exception_ptr failure;
};

// Reads an ".ini" rule file. Throws ini_parser_error when the file cannot be
// opened, starts with a UTF-8 byte-order mark or is not INI, and
// ptree_bad_path when it has no [AI] section.
RuleFile readRuleFile(const std::string& path);

// True for a ".yaml" rule file, which is found but never read.
bool isYamlRuleFile(const std::string& path);

// The four tables of mode 5, loaded afresh from "thresholdSetting".
struct ThresholdTables {
    ThresholdTable up;
    ThresholdTable up2;
    ThresholdTable low;
    ThresholdTable low2;
};

// Mode 5: every object entry with non-empty "ID" and "SignalName" gives up
// to four rules. Entries that are not objects, lack either text, or hold an
// array or object where text is expected are skipped. No "thresholdSetting"
// object gives four empty tables.
ThresholdTables loadThresholdTables(const Json::Value& config);

// One member of "thresholdSetting" as mode 3 records it.
struct AlarmIdEntry {
    std::string key;             // the member name
    bool usable = false;         // an object whose members are all text
    bool hasSignalName = false;  // "SignalName" present and not null
    std::string signalName;
    std::string compositeId;           // NMAlarmID;ID;SignalNumber;
    std::vector<std::string> missing;  // "<data id> <part> is missing" lines, in order
};

struct AlarmIdSetting {
    bool present = false;  // "thresholdSetting" is an object
    std::vector<AlarmIdEntry> entries;
};

// Mode 3: the members of "thresholdSetting" in member order. A value that is
// not an object is treated as absent.
AlarmIdSetting readAlarmIds(const Json::Value& config, std::uint32_t dataId);

// "mobile:" + key + ":" + composite id + " level:" + level + " value:" + value,
// the value in the default stream format.
std::string mobileLine(const std::string& key, const std::string& compositeId, int level,
                       float value);

// What one InitSetting loads for its mode, read with no lock held.
struct AlarmSetting {
    int mode = 0;
    std::string ruleFile;  // mode 1: the rule file found, "" when none
    RuleFile rules;        // mode 1: what an ".ini" rule file holds
    // Mode 1: the reader's error, passed to the host once the mode and
    // whatever was read before the error are stored.
    std::exception_ptr failure;
    AlarmIdSetting alarmIds;  // mode 3
    ThresholdTables tables;   // mode 5
};

// InitSetting's load step for the mode: the rule-file search and reading of
// mode 1, "thresholdSetting" for modes 3 and 5. Writes the lines of the
// search and of mode 3's start as it goes ("data_id:... b ini not found",
// "parse ini/yaml filename:...", "here 1", "here 2").
AlarmSetting loadAlarmSetting(const Json::Value& config, int mode, std::uint32_t dataId,
                              const std::string& deviceType);

// What the device held once a setting was applied, for the lines that
// follow: the whole rule-file map (mode 1), and the host's level and value
// of each mode-3 entry, by entry.
struct AppliedSetting {
    SignalIdMap signals;
    std::vector<std::pair<int, float>> shown;
};

// InitSetting's log step, once the setting is applied and the locks are
// released: mode 1's [ALARM] lines, "AI", and one "first:" line per entry;
// mode 3's lines of every member.
void logAppliedSetting(const AlarmSetting& setting, const AppliedSetting& applied,
                       std::uint32_t dataId);

}  // namespace alarms
