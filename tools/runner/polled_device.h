// One device as velko-host polls it: the plug-in's device with its own host
// services and its health, polled by its line's worker. A round takes the
// requests the device queues through the line and hands the record, the
// failure, the state change and the device's events to the sinks; a write
// follows the round it is due after.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/smd_host.h"
#include "tools/events/events.h"
#include "tools/lines/device_health.h"
#include "tools/lines/line_worker.h"
#include "tools/runner/config.h"
#include "tools/runner/plugin.h"
#include "tools/runner/services.h"
#include "tools/store/history_store.h"

namespace velko_runner {

class RunnerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device refused the setting it was configured with: bad configuration,
// like a bad site file, rather than a failure while running.
class SettingError : public RunnerError {
public:
    using RunnerError::RunnerError;
};

class PolledDevice : public velko_lines::LineDevice {
public:
    // What the run asks of every device.
    struct Run {
        unsigned long rounds = 0;           // completed rounds; 0: until stopped
        std::optional<WriteCommand> write;  // after the first round of its device
        unsigned long writeEvery = 0;       // and again after every N-th completed round
        std::chrono::milliseconds healthEvery{60000};  // the health told at most this often
        bool keepRounds = false;  // the registers of its last completed round kept (rounds())
    };

    // `sinks` and `signal` outlive the device.
    PolledDevice(DeviceConfig config, Run run, Sink& sinks, velko_lines::RunSignal& signal);

    const DeviceConfig& config() const { return config_; }
    std::uint32_t dataId() const { return config_.dataId; }

    // Makes the device from the plug-in and sets it up with its setting;
    // throws RunnerError, SettingError when the device refuses its setting.
    // `history` may be null.
    void setUp(Plugin& plugin, velko_store::HistoryStore* history);
    // Says when the interval is shorter than one round on the bus.
    void warnInterval();
    // The device is polled from now on: said before any other event of it.
    void announce(velko_events::DeviceChange why);
    // The device is polled no more, its line stopped: said after every other
    // event of it. When the host stops, it is offline first, and its health
    // is told a last time. Nothing for a device never announced.
    void retire(velko_events::DeviceChange why);
    // Puts the device's last record in the history back into it; throws
    // RunnerError when the history cannot be read.
    void restore(velko_store::HistoryStore& history);

    // From any thread.
    velko_lines::DeviceHealth health() const override;
    // -1 no reply, 1 acknowledged, 3 failed; empty until the write was made.
    std::optional<int> writeOutcome() const;
    std::optional<WriteEvent> lastWrite() const;
    // The writes made, and of them the ones not acknowledged.
    unsigned long writesMade() const;
    unsigned long writesUnacknowledged() const;
    bool restored() const;
    std::string snapshot();
    std::vector<ActiveAlarm> activeAlarms() const;
    std::shared_ptr<const velko_events::DeviceAlarms> alarms() const { return services_->alarms(); }
    // The registers of its last completed round, when the run keeps them.
    std::shared_ptr<const velko_lines::RoundCache> rounds() const { return rounds_; }

    // What the line's worker asks.
    int slave() const override { return config_.slave; }
    int timeoutMs() const override { return config_.timeoutMs; }
    std::chrono::milliseconds interval() const override
    {
        return std::chrono::milliseconds(config_.intervalMs);
    }
    std::string label() const override { return "device " + std::to_string(config_.dataId); }
    bool done() const override;
    void attach() override;
    void poll(velko_lines::Bus& bus) override;
    void missed(const std::string& why) override;
    void skipped() override;
    void lineBack() override;
    // Offline at once, with the reason: its line cannot be opened. Said as
    // a state change; the line's worker tries again.
    void lineAbsent(const std::string& why);

private:
    // Why a round was given up, and what of it the outputs are told.
    struct Abandoned {
        std::string why;
        std::string kind = "device";  // as FailedRoundEvent::kind
        bool said = false;            // the log line was written where it was found (a lost line)
        bool counted = true;          // false: stopped, which is no failure of the device
        bool request = false;         // a request failed: the device hears of it
        unsigned retries = 0;         // reads of the round tried again
    };
    // What a round's requests cost on the line.
    struct Cost {
        unsigned requests = 0;  // answered
        double responseMs = 0.0;
        unsigned retries = 0;
    };

    // True when the round completed.
    bool round(velko_lines::Bus& bus);
    // One request of a round, its cost counted.
    velko_lines::Exchange perform(velko_lines::Bus& bus, const SPModbus::Request& request,
                                  Cost& cost);
    // The one way a round ends without a record: the log line, the failed
    // round event, the device told, its queue cleared, the round counted.
    void abandon(const Abandoned& a);
    void write(velko_lines::Bus& bus);
    bool writeTarget() const;
    bool writeDue() const;
    // How a round ended, for count().
    enum class Outcome { Completed, Failed, Missed };
    // Counts the round in the health; a change of state reaches the sinks,
    // and the health when it is due. A failed round of an offline device
    // schedules its next probe, and a new schedule is said.
    void count(Outcome outcome, const std::string& reason = {});
    // Moves the health on and says what changed; with mutex_ not held.
    void moveTo(const velko_lines::DeviceHealth& next, const std::string& reason);
    velko_events::HealthEvent healthEvent() const;  // with mutex_ held
    void flushEvents();

    DeviceConfig config_;
    Run run_;
    const velko_events::Label label_;  // from config_, for every event of the device
    Sink& sinks_;
    velko_lines::RunSignal& signal_;
    std::shared_ptr<RunnerServices> services_;
    std::shared_ptr<SMDController> controller_;
    std::unique_ptr<VDeviceInterface> dev_;
    SPModbus* modbus_ = nullptr;

    mutable std::mutex mutex_;  // guards what follows
    velko_lines::DeviceHealth health_;
    bool writeDone_ = false;
    std::optional<int> outcome_;
    std::optional<WriteEvent> lastWrite_;
    unsigned long writes_ = 0;
    unsigned long unacknowledged_ = 0;
    bool restored_ = false;
    bool announced_ = false;
    std::string lastRoundTime_;  // of the last completed round
    std::map<std::string, unsigned long> errors_;  // rounds given up, by kind
    unsigned long retries_ = 0;
    double responseMs_ = -1.0;  // the last completed round's mean
    double periodMs_ = -1.0;    // of the last turns, from the line's worker
    std::chrono::steady_clock::time_point nextHealth_{};
    const std::shared_ptr<velko_lines::RoundCache> rounds_ =
        std::make_shared<velko_lines::RoundCache>();
};

// Puts a row read from the history back into a device when it may be (see
// restoreRefusal), with the services told not to save it again. `warning`
// says why nothing was restored, or what went wrong.
struct RestoreResult {
    bool restored = false;
    std::string warning;
};
RestoreResult restoreRow(VDeviceInterface& dev, RunnerServices& services, std::uint32_t dataId,
                         const std::vector<unsigned char>& row, std::time_t now);

// The snapshot text of a device through control code 801, growing the
// buffer when the device says it needs more.
std::string fetchSnapshot(VDeviceInterface& dev);

}  // namespace velko_runner
