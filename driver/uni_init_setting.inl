// Configuration of UniDataDevice: the alarm mode and its alarm definitions.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_config.h"
#include "base/log_line.h"

// In four steps. Load: files are read and the configuration parsed with no
// lock held. Then, under evalMutex_, clear: threshold rules that were raised
// and that the new configuration drops, changes or leaves behind by a switch
// away from mode 5 are cleared through the host; and apply: the mode and the
// maps and tables a round evaluates are replaced or merged under
// recordMutex_. A round sees either the old definitions or the new ones, and
// never has them replaced while it reports them. Log: the lines of what was
// applied, after the locks are released.
// Exceptions of the INI reader and the tree lookup pass to the host after
// the mode is stored, and SPModbus::InitSetting is then not called; an
// exception from a clear leaves the mode and the definitions as they were.
// Called from inside a host service of a round's alarm evaluation, on the
// thread that holds evalMutex_, it would wait for itself: it is refused with
// -1 and changes nothing.
template <typename Record, typename Base, int DataKind>
int UniDataDevice<Record, Base, DataKind>::InitSetting(const Json::Value& config)
{
    if (refuseReentrantSetting()) {
        return kSettingRefused;
    }
    stampDataId();
    alarms::AlarmSetting setting = loadSetting(config);
    alarms::AppliedSetting applied;
    {
        EvaluationScope scope(*this);
        clearDroppedRules(setting);
        applied = applySetting(setting);
    }
    if (setting.failure) {
        std::rethrow_exception(setting.failure);
    }
    alarms::logAppliedSetting(setting, applied, this->DataId());
    return Base::InitSetting(config);
}

// The mode the configuration names (or the one the device has), with its
// line, and what the mode loads; no lock is held while files are read.
template <typename Record, typename Base, int DataKind>
alarms::AlarmSetting UniDataDevice<Record, Base, DataKind>::loadSetting(const Json::Value& config)
{
    int mode = 0;
    std::uint32_t recordId = 0;
    const std::optional<int> configured = alarms::configuredMode(config);
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        mode = configured.value_or(b_mode_);
        unsigned char id[4];
        std::memcpy(id, &data_, sizeof id);
        recordId = static_cast<std::uint32_t>(id[0]) | (static_cast<std::uint32_t>(id[1]) << 8) |
                   (static_cast<std::uint32_t>(id[2]) << 16) |
                   (static_cast<std::uint32_t>(id[3]) << 24);
    }
    if (configured) {
        base::logLine("InitSetting " + std::to_string(recordId) +
                      " b_mode_:" + std::to_string(mode));
    }
    return alarms::loadAlarmSetting(config, mode, this->DataId(), this->DeviceType());
}

// Caller holds evalMutex_. Raised rules that the new setting keeps with the
// same definition stay raised in its tables; the others (every raised rule
// when the setting is not mode 5's) are cleared through the host before the
// setting takes effect, as a round would clear them.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::clearDroppedRules(alarms::AlarmSetting& setting)
{
    ThresholdTable* const current[] = {&upThresholdMap_, &up2ThresholdMap_, &lowThresholdMap_,
                                       &low2ThresholdMap_};
    ThresholdTable* const next[] = {&setting.tables.up, &setting.tables.up2, &setting.tables.low,
                                    &setting.tables.low2};
    thresholdReports_.clear();
    {
        base::RankedGuard lock(recordMutex_, driver::kRecordLock);
        for (std::size_t i = 0; i < std::size(current); ++i) {
            for (const std::string* name : alarms::carryRaisedRules(*current[i], *next[i])) {
                thresholdReports_.push_back(
                    alarms::clearReport(*name, current[i]->at(*name), valueJson_));
            }
        }
    }
    reportThresholds(thresholdReports_);
    thresholdReports_.clear();
}

// Caller holds evalMutex_. The mode, and the tables and maps of the
// setting's mode, take effect under recordMutex_: mode 5's tables replace
// the device's, every other mode leaves the tables with no rule raised;
// mode 1 and mode 3 merge their entries into the maps.
template <typename Record, typename Base, int DataKind>
alarms::AppliedSetting UniDataDevice<Record, Base, DataKind>::applySetting(
    alarms::AlarmSetting& setting)
{
    ThresholdTable* const current[] = {&upThresholdMap_, &up2ThresholdMap_, &lowThresholdMap_,
                                       &low2ThresholdMap_};
    ThresholdTable* const next[] = {&setting.tables.up, &setting.tables.up2, &setting.tables.low,
                                    &setting.tables.low2};
    const int mode = setting.mode;
    alarms::AppliedSetting applied;
    // The host's level and value tables, read with map subscripts: a key
    // missing there is added with 0.
    applied.shown.resize(setting.alarmIds.entries.size());
    base::RankedGuard lock(recordMutex_, driver::kRecordLock);
    {
        // b_mode_ is stored only when it changes, so a repeated
        // configuration never writes it while another thread reads it.
        base::RankedGuard state(stateMutex_, driver::kStateLock);
        if (b_mode_ != mode) {
            b_mode_ = mode;
        }
    }
    if (mode == alarms::kThresholdTableMode) {
        for (std::size_t i = 0; i < std::size(current); ++i) {
            current[i]->swap(*next[i]);
        }
    } else {
        // Left in place, as every mode but 5 leaves the tables, but no
        // longer raised: the host has just been told so.
        for (ThresholdTable* table : current) {
            for (auto& entry : *table) {
                std::get<kRuleActive>(entry.second) = false;
            }
        }
    }
    if (mode == alarms::kRuleFileMode && !setting.ruleFile.empty()) {
        for (const auto& kv : setting.rules.ai) {
            alarmSignalIdMap_[kv.first] = kv.second;
        }
        for (const auto& kv : setting.rules.alarm) {
            alarmSectionMap_[kv.first] = kv.second;
        }
        applied.signals = alarmSignalIdMap_;
    } else if (mode == alarms::kAlarmIdMode) {
        const std::vector<alarms::AlarmIdEntry>& entries = setting.alarmIds.entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const alarms::AlarmIdEntry& e = entries[i];
            if (!e.usable) {
                continue;
            }
            if (e.hasSignalName) {
                signalNameMap_[e.key] = e.signalName;
            }
            applied.shown[i] = {this->alarmLevelMap_[e.key], this->alarmValueMap_[e.key]};
            alarmIdMap_[e.key] = e.compositeId;
        }
    }
    return applied;
}
