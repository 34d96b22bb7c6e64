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

// Files are read and the configuration parsed with no lock held. Then, under
// evalMutex_, threshold rules that were raised and that the new
// configuration drops, changes or leaves behind by a switch away from mode 5
// are cleared through the host, and the mode and the maps and tables a round
// evaluates are replaced or merged under recordMutex_: a round sees either
// the old definitions or the new ones, and never has them replaced while it
// reports them. Log lines are written after the locks are released.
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

    int mode = 0;
    std::uint32_t recordId = 0;
    const std::optional<int> configured = alarm_config::configuredMode(config);
    {
        base::RankedLock lock(stateMutex_, driver::kStateLock);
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

    // What the mode loads, read before any lock is taken.
    const std::string d = std::to_string(this->DataId());
    std::string path;
    alarm_config::RuleFile file;
    std::exception_ptr failure;
    alarm_config::AlarmIdSetting setting;
    alarm_config::ThresholdTables tables;
    if (mode == alarm_config::kRuleFileMode) {
        const std::string& t = this->DeviceType();
        path = alarm_config::findRuleFile(d, t);
        if (path.empty()) {
            base::logLine("data_id:" + d + " model:" + t + " b ini not found");
        }
        base::logLine("parse ini/yaml filename:" + path);
        if (!path.empty() && !alarm_config::isYamlRuleFile(path)) {
            try {
                file = alarm_config::readRuleFile(path);
            } catch (...) {
                // The mode is still stored; the error reaches the host after.
                failure = std::current_exception();
            }
            if (file.failure) {
                failure = file.failure;
            }
        }
    } else if (mode == alarm_config::kAlarmIdMode) {
        base::logLine("here 1");
        setting = alarm_config::readAlarmIds(config, this->DataId());
        if (setting.present) {
            base::logLine("here 2");
        }
    } else if (mode == alarm_config::kThresholdTableMode) {
        tables = alarm_config::loadThresholdTables(config);
    }

    SignalIdMap listed;
    // The host's level and value tables, read with map subscripts: a key
    // missing there is added with 0.
    std::vector<std::pair<int, float>> shown(setting.entries.size());
    {
        EvaluationScope scope(*this);
        ThresholdTable* const current[] = {&upThresholdMap_, &up2ThresholdMap_, &lowThresholdMap_,
                                           &low2ThresholdMap_};
        ThresholdTable* const next[] = {&tables.up, &tables.up2, &tables.low, &tables.low2};
        const bool thresholdMode = mode == alarm_config::kThresholdTableMode;
        thresholdReports_.clear();
        {
            base::RankedLock lock(recordMutex_, driver::kRecordLock);
            // Outside mode 5 nothing was loaded: every raised rule is dropped.
            for (std::size_t i = 0; i < std::size(current); ++i) {
                for (const std::string* name :
                     threshold_eval::carryRaisedRules(*current[i], *next[i])) {
                    thresholdReports_.push_back(
                        threshold_eval::clearReport(*name, current[i]->at(*name), valueJson_));
                }
            }
        }
        // Before the new definitions take effect, as a round would clear them.
        reportThresholds(thresholdReports_);
        thresholdReports_.clear();
        {
            base::RankedLock lock(recordMutex_, driver::kRecordLock);
            {
                // b_mode_ is stored only when it changes, so a repeated
                // configuration never writes it while another thread reads it.
                base::RankedLock state(stateMutex_, driver::kStateLock);
                if (b_mode_ != mode) {
                    b_mode_ = mode;
                }
            }
            if (thresholdMode) {
                for (std::size_t i = 0; i < std::size(current); ++i) {
                    current[i]->swap(*next[i]);
                }
            } else {
                // Left in place, as every mode but 5 leaves the tables, but
                // no longer raised: the host has just been told so.
                for (ThresholdTable* table : current) {
                    for (auto& entry : *table) {
                        std::get<kRuleActive>(entry.second) = false;
                    }
                }
            }
            if (mode == alarm_config::kRuleFileMode && !path.empty()) {
                for (const auto& kv : file.ai) {
                    alarmSignalIdMap_[kv.first] = kv.second;
                }
                for (const auto& kv : file.alarm) {
                    alarmSectionMap_[kv.first] = kv.second;
                }
                listed = alarmSignalIdMap_;
            } else if (mode == alarm_config::kAlarmIdMode) {
                for (std::size_t i = 0; i < setting.entries.size(); ++i) {
                    const alarm_config::AlarmIdEntry& e = setting.entries[i];
                    if (!e.usable) {
                        continue;
                    }
                    if (e.hasSignalName) {
                        signalNameMap_[e.key] = e.signalName;
                    }
                    shown[i] = {this->alarmLevelMap_[e.key], this->alarmValueMap_[e.key]};
                    alarmIdMap_[e.key] = e.compositeId;
                }
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }

    if (mode == alarm_config::kRuleFileMode && !path.empty()) {
        for (const auto& kv : file.alarm) {
            base::logLine("alarmSignalIdMap_ " + kv.first + " : " + kv.second);
        }
        base::logLine("AI " + d);
        for (const auto& kv : listed) {
            base::logLine("first:" + kv.first + " second:" + kv.second.first +
                          " name:" + kv.second.second);
        }
    } else if (mode == alarm_config::kAlarmIdMode) {
        for (std::size_t i = 0; i < setting.entries.size(); ++i) {
            const alarm_config::AlarmIdEntry& e = setting.entries[i];
            base::logLine("here " + e.key);
            if (!e.usable) {
                continue;
            }
            for (const std::string& line : e.missing) {
                base::logLine(line);
            }
            base::logLine(
                alarm_config::mobileLine(e.key, e.compositeId, shown[i].first, shown[i].second));
        }
    }

    return Base::InitSetting(config);
}
