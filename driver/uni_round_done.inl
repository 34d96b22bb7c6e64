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

namespace driver {
inline std::int64_t epochSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}
}  // namespace driver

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
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        this->dataReady_ = true;
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const std::array<unsigned char, kStampSize> stamp = get_ttime(now);
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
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
    // The driver writes b_mode_ under evalMutex_ (and stateMutex_), so it is
    // read here under the one held.
    const int mode = b_mode_;
    thresholdReports_.clear();
    ruleFileReports_.clear();
    if (mode != 1 && mode != 5) {
        completingThread_.store(std::thread::id());  // no rebuild of its own
    }
    if (mode == 1) {
        this->GenJsonData();
        completingThread_.store(std::thread::id());
        {
            base::RankedGuard lock(recordMutex_, driver::kRecordLock);
            const Json::ArrayIndex members = valueJson_.size();
            alarms::decideRuleFileChecks(alarmSignalIdMap_, valueJson_, ruleFileReports_);
            if (valueJson_.size() != members) {
                snapshotChanges_.fetch_add(1, std::memory_order_release);
            }
        }
        for (const alarms::RuleFileReport& r : ruleFileReports_) {
            this->CheckThreshold(r.templateId, *r.name, r.value, 1);
            // Decided after the threshold call, as each entry's turn comes:
            // a report is recorded as sent only when it is about to be.
            bool due = false;
            {
                base::RankedGuard lock(recordMutex_, driver::kRecordLock);
                due = alarms::decideAnalogReport(this->aoSettingMap_, r.templateId, *r.signalId,
                                                 r.value, driver::epochSeconds);
            }
            if (due) {
                Base::CheckAOReport(*r.signalId, r.value);
            }
        }
    } else if (mode == 5) {
        this->GenJsonData();
        completingThread_.store(std::thread::id());
        {
            base::RankedGuard lock(recordMutex_, driver::kRecordLock);
            readings_.begin(valueJson_, placedSnapshotMembers());
            ThresholdTable* const tables[] = {&upThresholdMap_, &up2ThresholdMap_,
                                              &lowThresholdMap_, &low2ThresholdMap_};
            for (std::size_t i = 0; i < std::size(tables); ++i) {
                const bool isUpper = i < 2;  // Up, Up2, then Low, Low2
                alarms::decideThresholdTable(*tables[i], isUpper, readings_, ruleMemos_[i],
                                             thresholdReports_);
            }
        }
        reportThresholds(thresholdReports_);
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
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        std::memcpy(&data_, bytes, sizeof data_);
        this->dataReady_ = true;
    }
    this->RoundDone();
    return true;
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::reportThresholds(
    const std::vector<alarms::ThresholdReport>& reports)
{
    for (const alarms::ThresholdReport& r : reports) {
        this->CheckThresholdBool(r.alarmLevel, *r.name, *r.signalId, *r.valueText, *r.message,
                                 r.active, 1);
    }
}

template <typename Record, typename Base, int DataKind>
void UniDataDevice<Record, Base, DataKind>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                    bool isUpper)
{
    alarms::SnapshotReadings readings;
    readings.begin(valueJson_);
    alarms::RuleMemos memos;
    std::vector<alarms::ThresholdReport> reports;
    alarms::decideThresholdTable(table, isUpper, readings, memos, reports);
    reportThresholds(reports);
}

template <typename Record, typename Base, int DataKind>
bool UniDataDevice<Record, Base, DataKind>::CheckAOReport(const std::string& templateId,
                                                          const std::string& signalId, float value)
{
    if (!alarms::decideAnalogReport(this->aoSettingMap_, templateId, signalId, value,
                                    driver::epochSeconds)) {
        return false;
    }
    Base::CheckAOReport(signalId, value);
    return true;
}
