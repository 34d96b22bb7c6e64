// Configuration of UniDataDevice: the alarm mode and its alarm definitions.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_config.h"

// Files are read and the configuration parsed with no lock held; the maps and
// tables a round evaluates are then replaced or merged under evalMutex_ and
// recordMutex_, so a round sees either the old definitions or the new ones,
// and never has them replaced while it reports them. Log lines are written
// after the locks are released. Exceptions of the INI reader and the tree
// lookup pass to the host, and SPModbus::InitSetting is then not called.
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
        // b_mode_ is stored only when it changes, so a repeated configuration
        // never writes it while a round on another thread reads it.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (configured && *configured != b_mode_) {
            b_mode_ = *configured;
        }
        mode = b_mode_;
        unsigned char id[4];
        std::memcpy(id, &data_, sizeof id);
        recordId = static_cast<std::uint32_t>(id[0]) | (static_cast<std::uint32_t>(id[1]) << 8) |
                   (static_cast<std::uint32_t>(id[2]) << 16) |
                   (static_cast<std::uint32_t>(id[3]) << 24);
    }
    if (configured) {
        alarm_config::logLine("InitSetting " + std::to_string(recordId) +
                              " b_mode_:" + std::to_string(mode));
    }

    if (mode == alarm_config::kRuleFileMode) {
        const std::string d = std::to_string(this->DataId());
        const std::string& t = this->DeviceType();
        const std::string path = alarm_config::findRuleFile(d, t);
        if (path.empty()) {
            alarm_config::logLine("data_id:" + d + " model:" + t + " b ini not found");
        }
        alarm_config::logLine("parse ini/yaml filename:" + path);
        if (!path.empty()) {
            alarm_config::RuleFile file;
            if (!alarm_config::isYamlRuleFile(path)) {
                file = alarm_config::readRuleFile(path);
            }
            alarm_config::SignalIdMap listed;
            {
                EvaluationScope scope(*this);
                std::lock_guard<std::mutex> lock(recordMutex_);
                for (const auto& kv : file.ai) {
                    alarmSignalIdMap_[kv.first] = kv.second;
                }
                for (const auto& kv : file.alarm) {
                    alarmSectionMap_[kv.first] = kv.second;
                }
                listed = alarmSignalIdMap_;
            }
            if (file.failure) {
                std::rethrow_exception(file.failure);
            }
            for (const auto& kv : file.alarm) {
                alarm_config::logLine("alarmSignalIdMap_ " + kv.first + " : " + kv.second);
            }
            alarm_config::logLine("AI " + d);
            for (const auto& kv : listed) {
                alarm_config::logLine("first:" + kv.first + " second:" + kv.second.first +
                                      " name:" + kv.second.second);
            }
        }
    } else if (mode == alarm_config::kAlarmIdMode) {
        alarm_config::logLine("here 1");
        const alarm_config::AlarmIdSetting setting =
            alarm_config::readAlarmIds(config, this->DataId());
        if (setting.present) {
            alarm_config::logLine("here 2");
            // The host's level and value tables, read with map subscripts:
            // a key missing there is added with 0.
            std::vector<std::pair<int, float>> shown(setting.entries.size());
            {
                EvaluationScope scope(*this);
                std::lock_guard<std::mutex> lock(recordMutex_);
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
            for (std::size_t i = 0; i < setting.entries.size(); ++i) {
                const alarm_config::AlarmIdEntry& e = setting.entries[i];
                alarm_config::logLine("here " + e.key);
                if (!e.usable) {
                    continue;
                }
                for (const std::string& line : e.missing) {
                    alarm_config::logLine(line);
                }
                alarm_config::logLine(alarm_config::mobileLine(e.key, e.compositeId, shown[i].first,
                                                               shown[i].second));
            }
        }
    } else if (mode == alarm_config::kThresholdTableMode) {
        alarm_config::ThresholdTables tables = alarm_config::loadThresholdTables(config);
        {
            EvaluationScope scope(*this);
            std::lock_guard<std::mutex> lock(recordMutex_);
            upThresholdMap_.swap(tables.up);
            up2ThresholdMap_.swap(tables.up2);
            lowThresholdMap_.swap(tables.low);
            low2ThresholdMap_.swap(tables.low2);
        }
    }

    return Base::InitSetting(config);
}
