// The host services of one device in velko-host: history in SQLite, a table
// of active alarms with a line per raise and per clear, report lines, and
// the host's own handling of pass-through control codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/host_services.h"
#include "tools/events/alarm_table.h"
#include "tools/events/sink.h"
#include "tools/store/history_store.h"

namespace velko_runner {

// The runner hands out the events' own types.
using velko_events::ActiveAlarm;
using velko_events::AlarmEvent;
using velko_events::DeviceState;
using velko_events::FailedRoundEvent;
using velko_events::ReportEvent;
using velko_events::RoundEvent;
using velko_events::Sink;
using velko_events::StateEvent;
using velko_events::stateText;
using velko_events::WriteEvent;

// The round time carried in record bytes 134 to 140, as "YYYY-MM-DD HH:MM:SS".
std::string stampText(const unsigned char* record, std::size_t length);

// What the services gather during a round, handed on after it.
using DeviceEvent = std::variant<AlarmEvent, ReportEvent>;

class RunnerServices : public HostServices {
public:
    // history may be null: records are then kept nowhere.
    // `label` goes with the device's alarms and reports.
    RunnerServices(std::uint32_t dataId, velko_store::HistoryStore* history, Sink& sinks,
                   velko_events::Label label = nullptr);

    int saveDeviceHistory(SMDVDevice& dev, const unsigned char* bytes,
                          unsigned int length) override;
    bool doBatchCheckThreshold(SMDVDevice& dev, std::vector<rule_value>& values) override;
    int checkThresholdBool(SMDVDevice& dev, int alarmLevel, const std::string& name,
                           const std::string& signalId, const std::string& valueText,
                           const std::string& message, bool active, unsigned short flag) override;
    int checkAOReport(SMDVDevice& dev, const std::string& signalId, float value) override;
    int deviceIoControl(SMDVDevice& dev, int code, const void* in, int inLen, void* out, int outLen,
                        int& outUsed) override;

    // Line-loop side. The thread that polls the device: only it touches the
    // device's rule batch. Results that arrive on another thread (a setting
    // applied while the device polls) wait here and join the batch when the
    // round hands it over.
    void setRoundThread(std::thread::id id);
    // While restoring, the record the device completes is
    // the one just read from the history and is not saved again.
    void setRestoring(bool restoring);
    // A round starts: its number if it completes, and when it started. The
    // record it saves is kept with both (velko_store::RoundFacts).
    void beginRound(unsigned long number, std::chrono::steady_clock::time_point started);
    // How long the round took until its record was saved, ms; what it is
    // saved with. Below 0 when none was saved since beginRound.
    double savedRoundMs() const;
    // True once after each round whose record reached the history service.
    bool takeRoundCompleted();
    // The history row of the record saved since the last call; id 0: none.
    velko_store::SavedRow takeSavedRow();
    // Events gathered since the last call (alarm changes, reports), in order.
    std::vector<DeviceEvent> takeEvents();
    // The device's raised alarms, oldest first, and the table they are kept in.
    std::vector<ActiveAlarm> activeAlarms() const;
    std::shared_ptr<const velko_events::DeviceAlarms> alarms() const { return alarms_; }

private:
    std::uint32_t dataId_;
    velko_store::HistoryStore* history_;
    const velko_events::Label label_;
    Sink& sinks_;
    const std::shared_ptr<velko_events::DeviceAlarms> alarms_;

    mutable std::mutex mutex_;
    bool restoring_ = false;
    bool roundCompleted_ = false;
    velko_store::SavedRow savedRow_;
    unsigned long roundNumber_ = 0;
    std::chrono::steady_clock::time_point roundStart_{};
    double savedRoundMs_ = -1.0;
    bool changedThisRound_ = false;
    std::vector<DeviceEvent> events_;
    std::thread::id roundThread_;
    std::vector<rule_value> waiting_;  // results from other threads, for the next batch
};

}  // namespace velko_runner
