// Round completion, cache reload and threshold evaluation of UniDataDevice.
#pragma once

#include "alarms/threshold_eval.h"
#include "host/smd_host.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// Nothing is caught here: an exception from the clock, a host call, the
// snapshot or the evaluation ends the round at that step and reaches the
// caller, with recordMutex_ released by its scope.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::RoundDone()
{
    constexpr std::size_t kStampSize =
        7;  // get_ttime: 16-bit year, month, day, hour, minute, second
    static_assert(sizeof(Record) >= kStampSize, "the record ends with the round's time stamp");
    constexpr std::size_t kStampOffset = sizeof(Record) - kStampSize;

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        this->dataReady_ = true;
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const std::array<unsigned char, kStampSize> stamp = get_ttime(now);

    // The record as this round publishes it: sent, snapshot and saved from the
    // same bytes, whatever another thread writes into data_ meanwhile.
    Record published;
    int mode = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        mode = b_mode_;  // InitSetting on another thread may change it
        this->lastRoundTime_ = now;
        std::memcpy(reinterpret_cast<unsigned char*>(&data_) + kStampOffset, stamp.data(),
                    kStampSize);
        roundRecord_ = data_;
        published = data_;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&published);

    this->SendSP(DataKind, bytes, sizeof(Record), false);
    this->Reset();
    this->alarmDirty_ = 0;
    this->roundStatus_ = 1;
    this->RunCheckThreshold();

    if (mode == 1) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(recordMutex_);
        for (const auto& entry : alarmSignalIdMap_) {
            const std::string& signalId = entry.second.first;
            const std::string templateId = threshold_eval::alarmTemplateId(signalId);
            // The lookup adds a null member for a name the snapshot lacks.
            const Json::Value& member = valueJson_[entry.first];
            // Null members and coded-state texts carry no number to check.
            if (!member.isNumeric()) {
                continue;
            }
            const float value = member.asFloat();
            this->CheckThreshold(templateId, entry.second.second, value, 1);
            CheckAOReport(templateId, signalId, value);
        }
    } else if (mode == 5) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(recordMutex_);
        Readings readings;
        CheckSignalThresholdMap(upThresholdMap_, true, readings);
        CheckSignalThresholdMap(up2ThresholdMap_, true, readings);
        CheckSignalThresholdMap(lowThresholdMap_, false, readings);
        CheckSignalThresholdMap(low2ThresholdMap_, false, readings);
    }

    std::printf("rvSize is %zu\n", this->ruleValues_.size());
    std::fflush(stdout);
    if (this->DoBatchCheckThreshold(this->ruleValues_)) {
        this->alarmDirty_ |= 1;
    }
    this->SaveDeviceHistory(bytes, sizeof(Record));
    this->ruleValues_.clear();
}

template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::LoadFromCache(const unsigned char* bytes, int length)
{
    if (length != kRecordSize || bytes == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        std::memcpy(&data_, bytes, sizeof data_);
        this->dataReady_ = true;
    }
    this->RoundDone();
    return true;
}

// Caller holds recordMutex_. The reading of a display name in the snapshot,
// from this evaluation's readings or looked up and added to them (or, once
// they are full, into scratch).
template <typename Record, typename Base, int DataKind>
auto UniDataDevice<Record, Base, DataKind>::reading(std::string_view name, Readings& readings,
                                                    Reading& scratch) -> const Reading*
{
    for (std::size_t i = 0; i < readings.count; ++i) {
        if (readings.entries[i].name == name) {
            return &readings.entries[i];
        }
    }
    Reading& r =
        readings.count < Readings::kCapacity ? readings.entries[readings.count++] : scratch;
    r.name = name;
    const Json::Value* member = valueJson_.find(name.data(), name.data() + name.size());
    r.numeric = member != nullptr && member->isNumeric();
    if (r.numeric) {
        r.value = member->asFloat();
        r.text = number_text::format(r.value);
    }
    return &r;
}

template <typename Record, typename Base, int DataKind>
auto UniDataDevice<Record, Base, DataKind>::thresholdTextsOf(const ThresholdTable& table)
    -> std::vector<ThresholdText>*
{
    const ThresholdTable* tables[] = {&upThresholdMap_, &up2ThresholdMap_, &lowThresholdMap_,
                                      &low2ThresholdMap_};
    for (std::size_t i = 0; i < thresholdTexts_.size(); ++i) {
        if (tables[i] == &table) {
            return &thresholdTexts_[i];
        }
    }
    return nullptr;
}

// Caller holds recordMutex_. Every rule whose display name holds a number is
// reported each round, changed or not; other names are skipped untouched.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                    bool isUpper)
{
    Readings readings;
    CheckSignalThresholdMap(table, isUpper, readings);
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                    bool isUpper,
                                                                    Readings& readings)
{
    std::vector<ThresholdText>* texts = thresholdTextsOf(table);
    if (texts != nullptr && texts->size() != table.size()) {
        texts->resize(table.size());
    }
    std::size_t position = 0;
    for (auto& entry : table) {
        ThresholdText ownText;
        ThresholdText& thresholdText = texts != nullptr ? (*texts)[position] : ownText;
        ++position;
        const std::string& name = entry.first;
        ThresholdRule& rule = entry.second;
        Reading scratch;
        const Reading* r = reading(name, readings, scratch);
        if (!r->numeric) {
            continue;
        }
        bool& active = std::get<kRuleActive>(rule);
        const float threshold = std::get<kRuleThreshold>(rule);
        active = threshold_eval::nextActive(isUpper, active, r->value, threshold,
                                            std::get<kRuleRecoverValue>(rule));
        const std::string valueText(r->text.view());
        std::string message;
        if (active) {
            // Compared bit for bit: a NaN threshold is made once too.
            if (!thresholdText.made ||
                std::memcmp(&thresholdText.threshold, &threshold, sizeof threshold) != 0) {
                thresholdText.made = true;
                thresholdText.threshold = threshold;
                thresholdText.text = number_text::format(threshold);
            }
            message =
                threshold_eval::thresholdMessage(isUpper, valueText, thresholdText.text.view());
        }
        this->CheckThresholdBool(std::get<kRuleAlarmLevel>(rule), name,
                                 std::get<kRuleSignalId>(rule), valueText, message, active, 1);
    }
}

// Caller holds recordMutex_. A signal id without settings of its own takes a
// copy of its template's once, last report included.
template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::CheckAOReport(const std::string& templateId,
                                                          const std::string& signalId, float value)
{
    auto& settings = this->aoSettingMap_;
    if (settings.empty()) {
        return false;
    }
    auto it = settings.find(signalId);
    if (it == settings.end()) {
        const auto tmpl = settings.find(templateId);
        if (tmpl == settings.end()) {
            return false;
        }
        it = settings.emplace(signalId, tmpl->second).first;
    }
    auto& s = it->second;
    const std::time_t now = std::time(nullptr);
    if (!threshold_eval::analogReportDue(s, value, static_cast<std::int64_t>(now))) {
        return false;
    }
    s.lastReportValue = value;
    s.lastReportTime = static_cast<std::uint32_t>(now);
    Base::CheckAOReport(signalId, value);
    return true;
}
