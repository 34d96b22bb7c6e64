// velko-host's core: loads the plug-ins, sets up every configured device with
// its own host services, restores each device's last record from the
// history, and gives each line a worker of its own that polls its devices.
// The runner owns all of them and wires them together; the lines' workers
// do the polling.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/events/sink_list.h"
#include "tools/lines/line_worker.h"
#include "tools/runner/config.h"
#include "tools/runner/plugin.h"
#include "tools/runner/polled_device.h"
#include "tools/runner/reload_plan.h"
#include "tools/runner/services.h"
#include "tools/store/history_store.h"

namespace velko_runner {

using velko_events::SinkList;

// The port of a running line that is the line `identity` names, under
// another name than `port`; empty when there is none.
using RunningLine =
    std::function<std::string(const velko_lines::LineIdentity& identity, const std::string& port)>;

// Gives every device whose port names a line already known by another name
// (a link, an alias, a running line) that line's name, so that lines
// grouped by name are grouped by device node. Returns one line per conflict:
// a port with a NUL byte, two set-ups of one line, one slave twice on a line.
std::vector<std::string> unifyPorts(std::vector<DeviceConfig>& devices,
                                    const RunningLine& running = {});

// Hears of the devices polled now, with their lines' queues for served
// requests: at start and after every reload, on the thread that made them.
using ServedDevices = std::function<void(const std::vector<velko_lines::ServedDevice>&)>;

class Runner : private velko_lines::LineLog {
public:
    // The sinks are fed from the line threads; they outlive the runner.
    Runner(RunConfig config, SinkList sinks);
    ~Runner() override;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Opens the history and the lines, creates and sets up the devices,
    // restores their last records, then starts every line's worker. A line
    // that cannot be opened makes its devices offline with the reason and
    // is tried again with a growing back-off; the other lines run.
    void start();
    // Before start: who hears of the devices served through the unit.
    void onServedDevices(ServedDevices tell) { tellServed_ = std::move(tell); }
    // Takes a new set of devices while running: the removed ones stop, the
    // added ones are set up, restored and started, the changed ones are set
    // up anew; the others keep running as they were, and only the lines
    // with a change pause. A new line that cannot be opened is tried again
    // by its worker, its devices offline meanwhile. Throws RunnerError when
    // a new device cannot be set up (SettingError: its configuration),
    // with the running configuration kept. The history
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
    // The writes made to the device, and of them the ones not acknowledged.
    unsigned long writesMade(std::uint32_t dataId) const;
    unsigned long writesUnacknowledged(std::uint32_t dataId) const;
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
    // The ports of the lines whose worker has shown no sign of life for
    // `limit` or longer (LineWorker::silence), with how long.
    std::map<std::string, std::chrono::steady_clock::duration> silentLines(
        std::chrono::steady_clock::duration limit) const;
    // The devices polled now.
    std::vector<std::uint32_t> dataIds() const;
    // The unit's health as the runner knows it: the time, and the history's
    // rows (of the devices polled now), its files' bytes and the space left
    // on its file system; the rest is the outputs' and the configuration's.
    velko_events::UnitHealthEvent unitHealth() const;

private:
    using Worker = velko_lines::LineWorker;

    std::shared_ptr<PolledDevice> device(std::uint32_t dataId) const;
    std::shared_ptr<PolledDevice> makeDevice(const DeviceConfig& config);
    // The lines that could not be opened, by port, each with why.
    using Absent = std::map<std::string, std::string>;
    // The worker of a line; one whose port cannot be opened now is said,
    // noted in `absent`, and tried again by its worker.
    std::unique_ptr<Worker> openLine(const LineSettings& settings, Absent& absent);
    void sayAbsent(const Absent& absent);
    // A device on a line that could not be opened is offline from the start.
    static void tellAbsent(PolledDevice& d, const Absent& absent);
    // velko_runner::unifyPorts over the running lines; the first conflict
    // is thrown as a SettingError.
    void unifyPorts(std::vector<DeviceConfig>& devices) const;
    // Stops, reopens and starts the lines the plan names, with the devices
    // set up for it; the running devices not in `next` are retired.
    void applyReload(const ReloadPlan& plan, const RunConfig& next,
                     const std::map<std::uint32_t, std::shared_ptr<PolledDevice>>& fresh,
                     std::map<std::string, std::unique_ptr<Worker>>& opened,
                     const Absent& absent);
    // The devices of `next` in its order: the fresh ones, and the running ones
    // that go on.
    std::vector<std::shared_ptr<PolledDevice>> nextDevices(
        const RunConfig& next,
        const std::map<std::uint32_t, std::shared_ptr<PolledDevice>>& fresh) const;
    // The devices on `port`, in the order of the devices.
    std::vector<velko_lines::LineDevice*> devicesOn(const std::string& port) const;
    Plugin& plugin(const std::string& path);
    // Opens the history with the run's settings; its notices and faults go
    // to the sinks.
    void openHistory();
    // Opens the lines, sets up, restores and starts the devices.
    void startDevices();
    std::string spoolDirectory();
    // The device's alarms become the ones shown, and its last record is put back.
    void goLive(PolledDevice& d);
    // The devices polled now and their lines' queues, to tellServed_.
    void tellServed();
    void warning(const std::string& text) override { sinks_.warning(text); }
    void event(const std::string& text) override { sinks_.notice(text); }

    RunConfig config_;
    SinkList sinks_;
    velko_lines::RunSignal signal_;
    const std::shared_ptr<velko_events::AlarmTable> alarms_ =
        std::make_shared<velko_events::AlarmTable>();
    // Declared before the devices: plug-ins are closed only after every
    // device they made is gone.
    std::map<std::string, std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<velko_store::HistoryStore> history_;
    std::vector<std::shared_ptr<PolledDevice>> devices_;  // the vector guarded by mutex_
    std::vector<std::unique_ptr<Worker>> lines_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool reloading_ = false;  // guarded by mutex_
    ServedDevices tellServed_;
};

}  // namespace velko_runner
