// Generic single-record device: holds one record of type Record, reports it to
// the host as data kind DataKind, completes polling rounds and reloads cached
// records. Derives from the host base class Base (here SPModbus).
#pragma once

#include "alarms/number_text.h"
#include "alarms/threshold_rule.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

template <typename Record, typename Base, int DataKind>
class UniDataDevice : public Base {
    static_assert(std::is_trivially_copyable<Record>::value, "the record is sent as bytes");
    static_assert(sizeof(Record) >= 4, "the record starts with the 32-bit data id");

public:
    static constexpr int kDataKind = DataKind;
    static constexpr int kRecordSize = static_cast<int>(sizeof(Record));

    UniDataDevice()
    {
        std::memset(&data_, 0, sizeof data_);
        std::memset(&roundRecord_, 0, sizeof roundRecord_);
        b_mode_ = 1;
    }
    ~UniDataDevice() override = default;

    bool LoadFromCache(const unsigned char* bytes, int length) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& config) override;

    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    void CheckSignalThresholdMap(ThresholdTable& table, bool isUpper);
    bool CheckAOReport(const std::string& templateId, const std::string& signalId, float value);

    // Thread-safe copies for observers on other threads than the polling one.
    Record RecordCopy() const
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return data_;
    }
    boost::posix_time::ptime RoundTime() const
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return this->lastRoundTime_;
    }
    bool DataReady() const
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return this->dataReady_;
    }

protected:
    // Writes the data id, little-endian, into the first four record bytes.
    void stampDataId()
    {
        const std::uint32_t id = this->DataId();
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto* b = reinterpret_cast<unsigned char*>(&data_);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<unsigned char>((id >> (8 * i)) & 0xFFu);
        }
    }

public:
    Record data_;
    int b_mode_;
    std::map<std::string, std::string> alarmIdMap_;
    std::map<std::string, std::string> signalNameMap_;
    std::map<std::string, std::string> alarmSectionMap_;
    ThresholdTable upThresholdMap_;
    ThresholdTable up2ThresholdMap_;
    ThresholdTable lowThresholdMap_;
    ThresholdTable low2ThresholdMap_;
    boost::posix_time::ptime snapshotTime_;  // not-a-date-time until the first rebuild
    std::mutex recordMutex_;
    Json::Value valueJson_;
    std::map<std::string, std::pair<std::string, std::string>> alarmSignalIdMap_;

protected:
    // Thread rule: stateMutex_ guards data_, roundRecord_, the host's pollStep_,
    // dataReady_ and lastRoundTime_, and the write outcome of derived devices.
    // It is held only for short copies, never around a host call, and may be
    // taken while recordMutex_ is held, never the other way round.
    mutable std::mutex stateMutex_;
    // The record as it stood at the end of the last completed round; the
    // snapshot is built from this copy so it never mixes two cycles.
    Record roundRecord_;

    // The readings one evaluation of the threshold tables has looked up so
    // far, each found in the snapshot and written as text once, however many
    // rules name it. Lives for one evaluation, on the stack; names beyond
    // its capacity are looked up every time.
    struct Reading {
        std::string_view name;  // a table's key, alive while the tables are locked
        bool numeric;
        float value;
        number_text::NumberText text;
    };
    struct Readings {
        static constexpr std::size_t kCapacity = 24;
        std::array<Reading, kCapacity> entries;
        std::size_t count = 0;
    };
    const Reading* reading(std::string_view name, Readings& readings, Reading& scratch);
    void CheckSignalThresholdMap(ThresholdTable& table, bool isUpper, Readings& readings);

    // The text of each rule's threshold, in table order, for the four tables
    // of the device; made once for a rule and again only when its threshold
    // is another. Guarded by recordMutex_.
    struct ThresholdText {
        bool made = false;
        float threshold = 0.0F;
        number_text::NumberText text{};
    };
    std::array<std::vector<ThresholdText>, 4> thresholdTexts_;
    std::vector<ThresholdText>* thresholdTextsOf(const ThresholdTable& table);
};

#include "driver/uni_round.inl"
#include "driver/uni_setting.inl"
