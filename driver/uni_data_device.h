// Generic single-record device: holds one record of type Record, reports it to
// the host as data kind DataKind, completes polling rounds and reloads cached
// records. Derives from the host base class Base (here SPModbus).
#pragma once

#include "alarms/alarm_config.h"
#include "alarms/threshold_eval.h"
#include "alarms/threshold_rule.h"
#include "base/log_line.h"
#include "driver/lock_order.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

    // Caller holds recordMutex_; the host calls are made under the caller's
    // lock. A round does not use these: it decides under the lock and calls
    // the host after releasing it (evaluateRound).
    void CheckSignalThresholdMap(ThresholdTable& table, bool isUpper);
    bool CheckAOReport(const std::string& templateId, const std::string& signalId, float value);

    // Thread-safe copies for observers on other threads than the polling one.
    Record RecordCopy() const
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        return data_;
    }
    boost::posix_time::ptime RoundTime() const
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        return this->lastRoundTime_;
    }
    bool DataReady() const
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        return this->dataReady_;
    }

protected:
    // Writes the data id, little-endian, into the first four record bytes.
    // Written only when it differs, so that a repeated configuration from a
    // host thread never writes data_ while a round hands it to the host.
    void stampDataId()
    {
        const std::uint32_t id = this->DataId();
        unsigned char want[4];
        for (int i = 0; i < 4; ++i) {
            want[i] = static_cast<unsigned char>((id >> (8 * i)) & 0xFFu);
        }
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        if (std::memcmp(&data_, want, sizeof want) != 0) {
            std::memcpy(&data_, want, sizeof want);
        }
    }

    // True on the thread that is inside a round's alarm evaluation or an
    // InitSetting's replacement of the alarm definitions, including the host
    // services they call: a reconfiguration or a cache reload from there is
    // refused, since it would wait for itself.
    bool evaluatingOnThisThread() const { return evalThread_.load() == std::this_thread::get_id(); }

    static constexpr int kSettingRefused = -1;  // InitSetting's result when refused
    // Logs the refusal when InitSetting is called where it must be refused.
    bool refuseReentrantSetting() const
    {
        if (!evaluatingOnThisThread()) {
            return false;
        }
        base::logLine("InitSetting " + std::to_string(this->DataId()) +
                      " refused: called from inside the device's alarm evaluation");
        return true;
    }

    // Holds evalMutex_ and marks the thread for evaluatingOnThisThread().
    class EvaluationScope {
    public:
        explicit EvaluationScope(UniDataDevice& dev)
            : dev_(dev), lock_(dev.evalMutex_, driver::kEvaluationLock)
        {
            dev_.evalThread_.store(std::this_thread::get_id());
        }
        ~EvaluationScope() { dev_.evalThread_.store(std::thread::id()); }
        EvaluationScope(const EvaluationScope&) = delete;
        EvaluationScope& operator=(const EvaluationScope&) = delete;

    private:
        UniDataDevice& dev_;
        base::RankedGuard lock_;
    };

    // Step 8 of a round: the snapshot and the alarm evaluation of the mode.
    void evaluateRound();

    // InitSetting's steps: load, clear, apply; then it logs.
    alarms::AlarmSetting loadSetting(const Json::Value& config);
    void clearDroppedRules(alarms::AlarmSetting& setting);
    alarms::AppliedSetting applySetting(alarms::AlarmSetting& setting);
    // The threshold texts kept for each of the four tables, in table order.
    // Guarded by recordMutex_.
    std::array<alarms::ThresholdTexts, 4> thresholdTexts_;
    alarms::ThresholdTexts* thresholdTextsOf(const ThresholdTable& table);
    // The host calls of the reports, in order.
    void reportThresholds(const std::vector<alarms::ThresholdReport>& reports);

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
    // The completed round the snapshot was last built for (roundCount_ then);
    // 0 before the first rebuild. Written under recordMutex_ as a rebuild
    // starts; read without it to see that there is nothing to rebuild.
    std::atomic<std::uint64_t> snapshotRound_{0};
    // Changes of valueJson_ so far, counted under recordMutex_ as each is
    // complete: a rebuild, a round that added members. Lets a reader see
    // without the lock that a text it made earlier still holds.
    std::atomic<std::uint64_t> snapshotChanges_{0};
    // The device's locks: what each guards, and the one order in which a
    // thread may take them, are in driver/lock_order.h.
    std::mutex recordMutex_;
    Json::Value valueJson_;
    SignalIdMap alarmSignalIdMap_;

protected:
    mutable std::mutex stateMutex_;  // see driver/lock_order.h
    // The record as it stood at the end of the last completed round; the
    // snapshot is built from this copy so it never mixes two cycles.
    Record roundRecord_;
    // Completed rounds so far, counted with roundRecord_ under stateMutex_.
    // The snapshot is rebuilt when it differs from snapshotRound_, so two
    // rounds within one second of the clock are both shown and evaluated.
    std::atomic<std::uint64_t> roundCount_{0};
    // The thread that has counted a round and is yet to rebuild the snapshot
    // for it in its alarm evaluation (none otherwise). Another thread asking
    // for the snapshot meanwhile leaves the rebuild to it and gets the
    // snapshot of the round before, rather than rebuilding under
    // recordMutex_ while the polling thread waits to do the same.
    std::atomic<std::thread::id> completingThread_{};

    std::mutex evalMutex_;  // see driver/lock_order.h
    std::atomic<std::thread::id> evalThread_{};
    // This evaluation's host calls, decided under recordMutex_ and made after
    // it is released, so that a host service may call back into the device
    // (801, 803, Get_Value). They point into the threshold tables or
    // alarmSignalIdMap_, whose entries change only under evalMutex_, held
    // until the last call is made.
    std::vector<alarms::ThresholdReport> thresholdReports_;
    std::vector<alarms::RuleFileReport> ruleFileReports_;
};

#include "driver/uni_round_done.inl"
#include "driver/uni_init_setting.inl"
