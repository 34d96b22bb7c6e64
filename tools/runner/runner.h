// velko-host's core: loads the plug-in, sets up every configured device with
// its own host services, restores each device's last record from the
// history, and polls each serial line on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/runner/config.h"
#include "tools/lines/device_health.h"
#include "tools/runner/plugin.h"
#include "tools/runner/reload_plan.h"
#include "tools/runner/serial_line.h"
#include "tools/runner/services.h"
#include "tools/events/sink_list.h"
#include "tools/store/history_store.h"

namespace velko_runner {

using velko_events::SinkList;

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

class Runner {
public:
    static constexpr int kWriteOne = 206;   // write one register: word 0 register, word 1 value
    static constexpr int kWriteMany = 210;  // write registers: word 0 first register, then values
    static constexpr int kSnapshotText = 801;  // the snapshot as compact JSON text
    // Any code the device passes on to the host; the device puts its write
    // outcome (int32: -1 none, 1 acknowledged, 3 failed) in front of it.
    static constexpr int kWriteOutcome = 900;

    // The sinks are fed from the line threads; they outlive the runner.
    Runner(RunConfig config, SinkList sinks);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Opens the history and the lines, creates and sets up the devices,
    // restores their last records, then starts one thread per line.
    void start();
    // Takes a new set of devices while running: the removed ones stop, the
    // added ones are set up, restored and started, the changed ones are set
    // up anew; the others keep running as they were, and only the lines
    // with a change pause. Throws RunnerError when a new device or line
    // cannot be set up, with the running configuration kept. The history
    // and the run's rounds and write stay as started.
    ReloadSummary reload(const RunConfig& next);
    void stop();
    void join();
    // True when every line is done (its rounds reached, or stopped).
    bool finished() const;
    // Waits until `done` holds, re-checking whenever a round ends; false on
    // time-out.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    unsigned long completedRounds(std::uint32_t dataId) const;
    unsigned long failedRounds(std::uint32_t dataId) const;
    // -1 no reply, 1 acknowledged, 3 failed; empty until the write was made.
    std::optional<int> writeOutcome(std::uint32_t dataId) const;
    // The last write's outcome as reported; empty until the write was made.
    std::optional<WriteEvent> lastWrite(std::uint32_t dataId) const;
    DeviceState state(std::uint32_t dataId) const;
    // Whether the device got its last record back from the history at start.
    bool restored(std::uint32_t dataId) const;
    // The device's snapshot now, through its control code 801.
    std::string snapshot(std::uint32_t dataId);
    std::vector<ActiveAlarm> activeAlarms(std::uint32_t dataId) const;
    // Every device's raised alarms, for the outputs that show them; it lives
    // as long as its last holder.
    std::shared_ptr<const velko_events::AlarmTable> alarms() const { return alarms_; }
    velko_store::HistoryStore* history() { return history_.get(); }
    // Lines polled now: one per device node, whatever names lead to it.
    std::size_t lineCount() const;
    // The devices polled now.
    std::vector<std::uint32_t> dataIds() const;

private:
    struct Device {
        DeviceConfig config;
        std::shared_ptr<RunnerServices> services;
        std::shared_ptr<SMDController> controller;
        std::unique_ptr<VDeviceInterface> dev;
        SPModbus* modbus = nullptr;
        std::chrono::steady_clock::time_point nextDue;
        bool writeDone = false;
        // Guarded by Runner::mutex_.
        velko_lines::DeviceHealth health;
        std::optional<int> outcome;
        std::optional<WriteEvent> lastWrite;
        bool restored = false;
        // Start-to-start periods of the last rounds, for the overrun warning.
        std::chrono::steady_clock::time_point lastStart;
        std::vector<double> periodsMs;
        int lateRounds = 0;    // in a row
        int onTimeRounds = 0;  // in a row
    };
    struct Line {
        LineSettings settings;
        LineIdentity identity;
        std::unique_ptr<SerialLine> serial;
        std::vector<Device*> devices;
        std::thread thread;
        bool done = false;              // guarded by Runner::mutex_
        std::atomic<bool> stop{false};  // this line alone stops (a reload)
        // A lost line is reopened with a growing back-off.
        bool lost = false;
        std::chrono::milliseconds backoff{0};
        std::chrono::steady_clock::time_point reopenAt;
        bool overrun = false;  // said that the rounds run past their interval
    };

    std::shared_ptr<Device> device(std::uint32_t dataId) const;
    std::unique_ptr<Line> openLine(const LineSettings& settings);
    // Gives every device whose port names a line already known by another
    // name (a link, an alias) that line's name, so that lines grouped by name
    // are grouped by device node; refuses a port with a NUL byte, two
    // set-ups of one line, and one slave twice on a line.
    void unifyPorts(std::vector<DeviceConfig>& devices) const;
    // Stops, reopens and starts the lines the plan names, with the devices
    // set up for it; the running devices not in `next` are retired.
    void applyReload(const ReloadPlan& plan, const RunConfig& next,
                     const std::map<std::uint32_t, std::shared_ptr<Device>>& fresh,
                     std::map<std::string, std::unique_ptr<Line>>& opened);
    void startLine(Line& line);
    void stopLine(Line& line);
    void warnInterval(const Device& d);
    Plugin& plugin(const std::string& path);
    void setUp(Device& d);
    void restore(Device& d);
    void runLine(Line& line);
    bool pollRound(Line& line, Device& d);
    // Why a round was given up, and what of it the outputs are told.
    struct Abandoned {
        std::string why;
        std::string kind = "device";  // as FailedRoundEvent::kind
        bool said = false;            // the log line was written where it was found (a lost line)
        bool counted = true;          // false: stopped, which is no failure of the device
        bool request = false;         // a request failed: the device hears of it
    };
    // The one way a round ends without a record: the log line, the failed
    // round event, the device told, its queue cleared, the round counted.
    void abandon(Device& d, const Abandoned& a);
    void lineLost(Line& line, const std::string& why);
    bool lineReady(Line& line);
    void notePeriod(Line& line, Device& d, std::chrono::steady_clock::time_point started);
    void performWrite(Line& line, Device& d);
    bool deviceDone(const Device& d) const;
    bool writeDue(const Device& d) const;
    void flushEvents(Device& d);
    // Counts the round and moves the device's state; a change reaches the sinks.
    void countRound(Device& d, bool completed, const std::string& reason = {});
    bool writeTarget(const Device& d) const;
    std::string label(const Device& d) const;

    RunConfig config_;
    SinkList sinks_;
    const std::shared_ptr<velko_events::AlarmTable> alarms_ =
        std::make_shared<velko_events::AlarmTable>();
    // Declared before the devices: plug-ins are closed only after every
    // device they made is gone.
    std::map<std::string, std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<velko_store::HistoryStore> history_;
    std::vector<std::shared_ptr<Device>> devices_;  // the vector guarded by mutex_
    std::vector<std::unique_ptr<Line>> lines_;

    mutable std::mutex mutex_;
    mutable std::condition_variable progress_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool reloading_ = false;  // guarded by mutex_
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
