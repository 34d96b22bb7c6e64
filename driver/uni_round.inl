// Round completion, cache reload and threshold evaluation of UniDataDevice.
#pragma once

#include "alarms/alarm_config.h"
#include "alarms/threshold_eval.h"
#include "base/log_line.h"
#include "base/number_text.h"
#include "host/smd_host.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// Nothing is caught here: an exception from the clock, a host call, the
// snapshot or the evaluation ends the round at that step and reaches the
// caller, with every lock released by its scope.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::RoundDone()
{
    constexpr std::size_t kStampSize =
        7;  // get_ttime: 16-bit year, month, day, hour, minute, second
    static_assert(sizeof(Record) >= kStampSize, "the record ends with the round's time stamp");
    constexpr std::size_t kStampOffset = sizeof(Record) - kStampSize;

    {
        base::RankedLock lock(stateMutex_, driver::kStateLock);
        this->dataReady_ = true;
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const std::array<unsigned char, kStampSize> stamp = get_ttime(now);
    {
        base::RankedLock lock(stateMutex_, driver::kStateLock);
        this->lastRoundTime_ = now;
        std::memcpy(reinterpret_cast<unsigned char*>(&data_) + kStampOffset, stamp.data(),
                    kStampSize);
        roundRecord_ = data_;
        completingThread_.store(std::this_thread::get_id());
        ++roundCount_;
    }
    // Whatever ends the round, control threads rebuild for it from then on.
    struct Completion {
        std::atomic<std::thread::id>& thread;
        ~Completion() { thread.store(std::thread::id()); }
    } completion{completingThread_};
    // data_ itself goes to the host: round completion runs on the polling
    // thread, the only one that writes the record.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);

    this->SendSP(DataKind, bytes, sizeof(Record), false);
    this->Reset();
    this->alarmDirty_ = 0;
    this->roundStatus_ = 1;
    this->RunCheckThreshold();

    evaluateRound();

    {
        static constexpr std::string_view kPrefix = "rvSize is ";
        char line[kPrefix.size() + 24];
        std::memcpy(line, kPrefix.data(), kPrefix.size());
        const std::to_chars_result r =
            std::to_chars(line + kPrefix.size(), line + sizeof line, this->ruleValues_.size());
        base::logLine(std::string_view(line, static_cast<std::size_t>(r.ptr - line)));
    }
    if (this->DoBatchCheckThreshold(this->ruleValues_)) {
        this->alarmDirty_ |= 1;
    }
    this->SaveDeviceHistory(bytes, sizeof(Record));
    this->ruleValues_.clear();
}

// Mode 1 and 5 rebuild the snapshot, decide every host call under
// recordMutex_ and make them after releasing it; any other mode does
// neither. The mode is read under evalMutex_, so it and the tables it names
// come from one configuration.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::evaluateRound()
{
    if (evaluatingOnThisThread()) {
        throw std::logic_error("a round completed from inside its own alarm evaluation");
    }
    EvaluationScope scope(*this);
    int mode = 0;
    {
        base::RankedLock lock(stateMutex_, driver::kStateLock);
        mode = b_mode_;
    }
    reports_.clear();
    if (mode != 1 && mode != 5) {
        completingThread_.store(std::thread::id());  // no rebuild of its own
    }
    if (mode == 1) {
        this->GenJsonData();
        completingThread_.store(std::thread::id());
        {
            base::RankedLock lock(recordMutex_, driver::kRecordLock);
            const Json::ArrayIndex members = valueJson_.size();
            for (auto& entry : alarmSignalIdMap_) {
                // The lookup adds a null member for a name the snapshot lacks.
                const Json::Value& member = valueJson_[entry.first];
                // Null members and coded-state texts carry no number to check.
                if (!member.isNumeric()) {
                    continue;
                }
                AlarmReport r{};
                r.kind = AlarmReport::Kind::RuleFile;
                r.name = &entry.second.second;
                r.signalId = &entry.second.first;
                r.templateId = threshold_eval::alarmTemplateId(entry.second.first);
                r.value = member.asFloat();
                reports_.push_back(std::move(r));
            }
            if (valueJson_.size() != members) {
                snapshotChanges_.fetch_add(1, std::memory_order_release);
            }
        }
        for (const AlarmReport& r : reports_) {
            this->CheckThreshold(r.templateId, *r.name, r.value, 1);
            // Decided after the threshold call, as each entry's turn comes:
            // a report is recorded as sent only when it is about to be.
            bool due = false;
            {
                base::RankedLock lock(recordMutex_, driver::kRecordLock);
                due = decideAnalogReport(r.templateId, *r.signalId, r.value);
            }
            if (due) {
                Base::CheckAOReport(*r.signalId, r.value);
            }
        }
    } else if (mode == 5) {
        this->GenJsonData();
        completingThread_.store(std::thread::id());
        {
            base::RankedLock lock(recordMutex_, driver::kRecordLock);
            Readings readings;
            decideThresholdTable(upThresholdMap_, true, reports_, readings);
            decideThresholdTable(up2ThresholdMap_, true, reports_, readings);
            decideThresholdTable(lowThresholdMap_, false, reports_, readings);
            decideThresholdTable(low2ThresholdMap_, false, reports_, readings);
        }
        reportThresholds(reports_);
    }
}

// Thread rule: like the poll cycle it completes a round with, a cache reload
// belongs to the polling thread (or to the host before that thread starts);
// from inside the alarm services of a round it is refused.
template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::LoadFromCache(const unsigned char* bytes, int length)
{
    if (length != kRecordSize || bytes == nullptr || evaluatingOnThisThread()) {
        return false;
    }
    {
        base::RankedLock lock(stateMutex_, driver::kStateLock);
        std::memcpy(&data_, bytes, sizeof data_);
        this->dataReady_ = true;
    }
    this->RoundDone();
    return true;
}

// The reading of a display name in the snapshot, from this evaluation's
// readings or looked up and added to them (or, once they are full, into
// scratch).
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
        r.text = base::formatNumber(r.value);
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

// Every rule whose display name holds a number is reported each round,
// changed or not; other names are skipped untouched.
template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::decideThresholdTable(ThresholdTable& table,
                                                                 bool isUpper,
                                                                 std::vector<AlarmReport>& reports,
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
        const Reading* reading = this->reading(name, readings, scratch);
        if (!reading->numeric) {
            continue;
        }
        bool& active = std::get<kRuleActive>(rule);
        const float threshold = std::get<kRuleThreshold>(rule);
        active = threshold_eval::nextActive(isUpper, active, reading->value, threshold,
                                            std::get<kRuleRecoverValue>(rule));
        AlarmReport r{};
        r.kind = AlarmReport::Kind::ThresholdBool;
        r.name = &name;
        r.signalId = &std::get<kRuleSignalId>(rule);
        r.valueText.assign(reading->text.view());
        if (active) {
            // Compared bit for bit: a NaN threshold is made once too.
            if (!thresholdText.made ||
                std::memcmp(&thresholdText.threshold, &threshold, sizeof threshold) != 0) {
                thresholdText.made = true;
                thresholdText.threshold = threshold;
                thresholdText.text = base::formatNumber(threshold);
            }
            r.message =
                threshold_eval::thresholdMessage(isUpper, r.valueText, thresholdText.text.view());
        }
        r.alarmLevel = std::get<kRuleAlarmLevel>(rule);
        r.active = active;
        reports.push_back(std::move(r));
    }
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::reportThresholds(
    const std::vector<AlarmReport>& reports)
{
    for (const AlarmReport& r : reports) {
        this->CheckThresholdBool(r.alarmLevel, *r.name, *r.signalId, r.valueText, r.message,
                                 r.active, 1);
    }
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                    bool isUpper)
{
    std::vector<AlarmReport> reports;
    Readings readings;
    decideThresholdTable(table, isUpper, reports, readings);
    reportThresholds(reports);
}

// A signal id without settings of its own takes a copy of its template's
// once, last report included.
template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::decideAnalogReport(const std::string& templateId,
                                                               const std::string& signalId,
                                                               float value)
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
    return true;
}

template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::CheckAOReport(const std::string& templateId,
                                                          const std::string& signalId, float value)
{
    if (!decideAnalogReport(templateId, signalId, value)) {
        return false;
    }
    Base::CheckAOReport(signalId, value);
    return true;
}

// The rule's display name holds the reading it was last checked against: a
// round rebuilds the snapshot just before it evaluates.
template <typename Record, typename Base, int DataKind>
typename UniDataDevice<Record, Base, DataKind>::AlarmReport
UniDataDevice<Record, Base, DataKind>::clearReport(const std::string& name,
                                                   const ThresholdRule& rule) const
{
    AlarmReport r{};
    r.kind = AlarmReport::Kind::ThresholdBool;
    r.name = &name;
    r.signalId = &std::get<kRuleSignalId>(rule);
    const Json::Value* member = valueJson_.find(name.data(), name.data() + name.size());
    if (member != nullptr && member->isNumeric()) {
        r.valueText = base::numberText(member->asFloat());
    }
    r.alarmLevel = std::get<kRuleAlarmLevel>(rule);
    r.active = false;
    return r;
}
