// velko-host: runs the meter plug-in against a real or simulated meter.
// The driver's diagnostic lines go to the driver log (--driver-log; else
// stderr at the debug level, nowhere below it); this program's own output
// goes to the original standard output, its warnings to stderr, and under
// the journal its every line for people to stderr with its priority.
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/local_time.h"
#include "tools/common/log_level.h"
#include "tools/common/service_notify.h"
#include "tools/config/command_line.h"
#include "tools/config/site_check.h"
#include "tools/events/queued_sink.h"
#include "tools/events/sink_list.h"
#include "tools/runner/line_watch.h"
#include "tools/runner/plugin.h"
#include "tools/runner/runner.h"
#include "tools/serve/modbus_server.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"
#include "tools/sinks/http_sink.h"
#include "tools/sinks/json_sink.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/sinks/table_sink.h"
#include "tools/store/history_reader.h"

namespace {

using velko_common::LogSettings;
using velko_common::Priority;
using velko_config::HostConfig;

// A failure that ends the program, on standard error: "velko-host: ..."
// with the priority of an error in front under the journal.
void sayError(const std::string& what)
{
    LogSettings log;
    log.journal = velko_common::isJournalStream(STDERR_FILENO);
    std::cerr << log.prefix(Priority::Error) << "velko-host: " << what << '\n';
}

constexpr long kSignalPollNs = 100000000;  // 100 ms: how often the main thread looks at the lines
constexpr std::size_t kMainBufferBytes = 64 * 1024;

// The command line (and the site file it names) read, with the default
// plug-in filled in; or the exit status when there is nothing to run: the
// help, the version, or a bad option or site file.
std::optional<int> readConfiguration(int argc, char** argv, HostConfig& config)
{
    try {
        config = velko_config::parseCommandLine(argc, argv);
    } catch (const velko_common::UsageError& e) {
        // --check reports on standard output, this problem too.
        bool check = false;
        for (int i = 1; i < argc; ++i) {
            check = check || std::string(argv[i]) == "--check";
        }
        if (check) {
            std::cout << e.what() << "\ncheck: 1 problem\n";
        } else {
            sayError(e.what());
        }
        return velko_common::kExitUsage;
    }
    if (config.help) {
        std::cout << velko_config::hostUsage();
        return 0;
    }
    if (config.version) {
        std::cout << "velko-host " VELKO_VERSION "\n";
        return 0;
    }
    if (config.run.defaultPlugin.empty()) {
        config.run.defaultPlugin = velko_runner::defaultPluginPath();
    }
    return std::nullopt;
}

// SIGINT, SIGTERM and SIGHUP, blocked here and taken by sigtimedwait in the
// main loop; every thread started from here on inherits the mask. A closed
// stdout pipe shows as a write error instead of killing the process.
sigset_t takeSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    velko_common::readTimeZone();  // before any thread converts a time
    return signals;
}

// Where the driver's lines go when no driver log is given: standard error
// at the debug level (under the journal a stream of its own whose lines are
// of the debug priority, as the driver's lines carry none), else nowhere.
int driverLines(const LogSettings& log)
{
    if (!log.shows(Priority::Debug)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) {
            throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
        }
        return null;
    }
    if (log.journal) {
        const int stream = sd_journal_stream_fd("velko-host", LOG_DEBUG, 0);
        if (stream >= 0) {
            return stream;
        }
    }
    return STDERR_FILENO;
}

// Keeps the original standard output for ourselves and points fd 1, where
// the driver writes, at the driver log.
std::FILE* divertStdout(const std::string& driverLog, const LogSettings& log)
{
    std::fflush(stdout);
    std::cout.flush();
    const int mainFd = dup(STDOUT_FILENO);
    if (mainFd < 0) {
        throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
    }
    fcntl(mainFd, F_SETFD, FD_CLOEXEC);
    int logFd = -1;
    if (driverLog.empty()) {
        try {
            logFd = driverLines(log);
        } catch (const std::exception&) {
            close(mainFd);
            throw;
        }
    } else {
        logFd = open(driverLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            const std::string why = std::strerror(errno);
            close(mainFd);
            throw velko_common::UsageError("--driver-log " + driverLog + ": " + why);
        }
    }
    if (dup2(logFd, STDOUT_FILENO) < 0) {
        throw std::runtime_error(std::string("dup2: ") + std::strerror(errno));
    }
    if (logFd != STDERR_FILENO) {
        close(logFd);
    }
    std::FILE* main = fdopen(mainFd, "w");
    if (main == nullptr) {
        throw std::runtime_error(std::string("fdopen: ") + std::strerror(errno));
    }
    // Every line is flushed as it is complete; a buffer larger than a round's
    // line (the snapshot is over 4 KiB) makes that one write, not two. Given
    // by us: without a buffer of its own, setvbuf keeps the C library's size
    // (4 KiB on a pipe or file) whatever size it is asked for.
    static char buffer[kMainBufferBytes];
    std::setvbuf(main, buffer, _IOFBF, sizeof buffer);
    return main;
}

// The outputs, each behind a queue of its own so none holds up a line: the
// table or JSON lines on the original standard output, and MQTT and the HTTP
// page when configured. The network outputs queue (MQTT) or only note (HTTP)
// on the line threads; they read the history on a connection of their own.
class Outputs {
public:
    Outputs(const HostConfig& config, std::FILE* mainOut, const LogSettings& log)
        : stream_(streamSink(config.json, mainOut, log), velko_events::QueuedSink::kDefaultCapacity,
                  config.json ? "json lines" : "table"),
          list_{&stream_}
    {
        const auto notice = [this](const std::string& line) { stream_.warning(line); };
        if (config.out.mqtt.enabled) {
            mqtt_ = std::make_unique<velko_sinks::MqttSink>(config.out.mqtt, nullptr, notice);
            // Told on the stream, counted on the page's /metrics.
            mqtt_->setDelivery([this](const velko_events::DeliveryEvent& e) {
                stream_.write(e);
                if (http_) {
                    http_->write(e);
                }
            });
            list_.add(*mqtt_);
        }
        if (config.out.http.enabled) {
            http_ = std::make_unique<velko_sinks::HttpSink>(config.out.http, nullptr, notice);
            list_.add(*http_);
        }
    }
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Opens every output; when one cannot start, the exit status, said on
    // standard error: 2 for a setting that cannot work, 1 otherwise.
    std::optional<int> open()
    {
        try {
            list_.open();
        } catch (const velko_common::UsageError& e) {
            sayError(e.what());
            list_.close();
            return velko_common::kExitUsage;
        } catch (const std::exception& e) {
            sayError(e.what());
            list_.close();
            return 1;
        }
        if (http_) {
            stream_.warning("http: the live page is on " + http_->url() + ", the metrics on " +
                            http_->url() + "metrics");
        }
        return std::nullopt;
    }

    // The page and the MQTT alarms topics show the alarms the runner keeps
    // raised; before the first event.
    void showAlarms(std::shared_ptr<const velko_events::AlarmTable> alarms)
    {
        if (mqtt_) {
            mqtt_->setAlarms(alarms);
        }
        if (http_) {
            http_->setAlarms(std::move(alarms));
        }
    }

    // Hands the network outputs a reader of the history: read-only, beside
    // the runner's own connection, following the file the runner's store
    // writes. MQTT keeps its delivery positions in the runner's store:
    // stopForwarding() comes before the store closes.
    void readHistory(const std::string& path, velko_store::HistoryStore* store)
    {
        if (!mqtt_ && !http_) {
            return;
        }
        history_ = store != nullptr ? std::make_unique<velko_store::HistoryReader>(*store)
                                    : std::make_unique<velko_store::HistoryReader>(path);
        if (mqtt_) {
            if (store != nullptr) {
                positions_ = std::make_unique<velko_sinks::DeliveryPositions>(
                    *store, velko_sinks::MqttSink::kOutput);
            }
            mqtt_->setHistory(history_.get(), positions_.get());
        }
        if (http_) {
            http_->setHistory(history_.get());
        }
    }

    // Closes MQTT, which sends what it can and keeps its positions in the
    // store; nothing more goes out there. The outputs let go of the history
    // then: its reader follows the store, which goes next.
    void stopForwarding()
    {
        if (mqtt_) {
            mqtt_->close();
            mqtt_->setHistory(nullptr, nullptr);
        }
        positions_.reset();
        if (http_) {
            http_->setHistory(nullptr);
        }
        history_.reset();
    }

    // Flushes and closes every output, then lets go of the history. Once.
    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        list_.close();
        if (mqtt_) {
            mqtt_->setHistory(nullptr);
        }
        positions_.reset();
        if (http_) {
            http_->setHistory(nullptr);
        }
        history_.reset();
    }

    velko_events::SinkList& list() { return list_; }

    // The age of the oldest saved round each forwarding output owes its
    // receiver (below 0: none); left out while the history cannot be read.
    void undelivered(velko_events::UnitHealthEvent& e) const
    {
        if (!mqtt_) {
            return;
        }
        try {
            const auto oldest = mqtt_->oldestOwed();
            e.oldestUndeliveredSeconds[velko_sinks::MqttSink::kOutput] =
                oldest ? std::max(0.0, static_cast<double>(std::time(nullptr) - *oldest)) : -1.0;
        } catch (const std::exception&) {
        }
    }

private:
    static std::unique_ptr<velko_events::Sink> streamSink(bool json, std::FILE* mainOut,
                                                          const LogSettings& log)
    {
        if (json) {
            return std::make_unique<velko_sinks::JsonSink>(mainOut, stderr, log);
        }
        return std::make_unique<velko_sinks::TableSink>(mainOut, stderr, log);
    }

    velko_events::QueuedSink stream_;
    velko_events::SinkList list_;
    std::unique_ptr<velko_sinks::MqttSink> mqtt_;
    std::unique_ptr<velko_sinks::HttpSink> http_;
    std::unique_ptr<velko_store::HistoryReader> history_;
    std::unique_ptr<velko_sinks::DeliveryPositions> positions_;
    bool closed_ = false;
};

// --simulate: one simulated line serving every device's slave, each its own
// meter, on a pseudo-terminal that the devices are pointed at.
class SimulatedMeters {
public:
    SimulatedMeters(HostConfig& config, velko_events::Sink& output)
    {
        auto& devices = config.run.devices;
        const auto& first = devices.front();
        velko_sim::SimSettings s;
        s.slave = static_cast<std::uint8_t>(first.slave);
        s.baud = first.line.baud;
        s.parity = first.line.parity;
        s.dataBits = first.line.dataBits;
        s.stopBits = first.line.stopBits;
        s.lineTiming = config.lineTiming;
        for (const auto& dev : devices) {
            models_.push_back(std::make_unique<velko_sim::MeterModel>(
                static_cast<std::uint8_t>(dev.slave), s.seed));
        }
        sim_ = std::make_unique<velko_sim::SimServer>(*models_.front(), s);
        for (std::size_t i = 1; i < models_.size(); ++i) {
            sim_->addSlave(static_cast<std::uint8_t>(devices[i].slave), *models_[i]);
        }
        const std::string port = sim_->openPty();
        for (auto& dev : devices) {
            dev.line.port = port;
            // Paced at the line speed, replies are checked for their
            // arrival time as on a real line.
            dev.line.pacedPeer = config.lineTiming;
        }
        sim_->start();
        output.warning("simulated meter" + std::string(models_.size() > 1 ? "s" : "") + " on " +
                       port);
    }

private:
    // The models before the line, which serves them until it is gone.
    std::vector<std::unique_ptr<velko_sim::MeterModel>> models_;
    std::unique_ptr<velko_sim::SimServer> sim_;
};

// SIGHUP: the site file read again, with the same command line, and the
// runner moved to it. A file that does not load changes nothing.
// `siteSha256` becomes the hash of the file that now runs.
void reloadSiteFile(int argc, char** argv, const HostConfig& cl, velko_runner::Runner& runner,
                    velko_events::Sink& output, std::string& siteSha256)
{
    if (cl.source != velko_config::Source::Config) {
        output.warning("SIGHUP: there is no site file to reload");
        return;
    }
    const std::string what = "reloading site file " + cl.configPath + ": ";
    HostConfig next;
    try {
        next = velko_config::parseCommandLine(argc, argv);
    } catch (const velko_common::UsageError& e) {
        output.warning(what + e.what() + "; the running configuration is kept");
        return;
    }
    if (next.run.defaultPlugin.empty()) {
        next.run.defaultPlugin = velko_runner::defaultPluginPath();
    }
    if (next.run.historyPath != cl.run.historyPath || next.run.historyKeep != cl.run.historyKeep) {
        output.warning(what + "a new history takes effect at the next start");
    }
    // The outputs were opened at the start and stay as they are.
    if (!(next.out.mqtt == cl.out.mqtt) || !(next.out.http == cl.out.http)) {
        output.warning(what + "new MQTT or HTTP settings take effect at the next start");
    }
    if (!(next.serve == cl.serve)) {
        output.warning(what + "new serve settings take effect at the next start");
    }
    if (next.logLevel != cl.logLevel || next.driverLog != cl.driverLog) {
        output.warning(what + "a new log level or driver log takes effect at the next start");
    }
    try {
        const auto done = runner.reload(next.run);
        siteSha256 = next.siteSha256;
        output.notice("reloaded site file " + cl.configPath + ": " + std::to_string(done.added) +
                      " added, " + std::to_string(done.removed) + " removed, " +
                      std::to_string(done.changed) + " changed, " + std::to_string(done.unchanged) +
                      " unchanged");
    } catch (const velko_runner::RunnerError& e) {
        output.warning(what + e.what());
    }
}

// The unit's health to every output: the runner's part, what the outputs
// owe, the site file's hash, the Modbus TCP face's counts.
void tellUnitHealth(const velko_runner::Runner& runner, const Outputs& outputs,
                    const velko_serve::ModbusServer* served, const std::string& siteSha256,
                    velko_events::Sink& output)
{
    velko_events::UnitHealthEvent e = runner.unitHealth();
    outputs.undelivered(e);
    if (served != nullptr) {
        served->counts(e);
    }
    e.siteFileSha256 = siteSha256;
    output.write(e);
}

// The main loop, one pass per signal or slice, until the rounds are done
// or a signal stops the runner; SIGHUP reloads the site file. The unit's
// health is told at the start, as often as the devices' and at the end.
// True when a signal stopped it.
bool serve(int argc, char** argv, const HostConfig& config, const sigset_t& signals,
           velko_runner::Runner& runner, Outputs& outputs, const velko_serve::ModbusServer* served)
{
    velko_events::Sink& output = outputs.list();
    const timespec slice{0, kSignalPollNs};
    velko_common::ServiceNotifier service;
    velko_runner::LineWatch lines;
    service.ready();
    std::string siteSha256 = config.siteSha256;
    const auto healthEvery = std::chrono::milliseconds(config.run.healthEveryMs);
    auto nextHealth = std::chrono::steady_clock::now();
    bool running = true;
    while (running && !runner.finished()) {
        if (service.pingEvery().count() > 0) {
            service.tick(lines.look(runner.silentLines(service.pingEvery()), output));
        }
        if (std::chrono::steady_clock::now() >= nextHealth) {
            tellUnitHealth(runner, outputs, served, siteSha256, output);
            nextHealth = std::chrono::steady_clock::now() + healthEvery;
        }
        switch (sigtimedwait(&signals, nullptr, &slice)) {
        case SIGINT:
        case SIGTERM:
            service.stopping();
            runner.stop();
            running = false;
            break;
        case SIGHUP:
            service.reloading();
            reloadSiteFile(argc, argv, config, runner, output, siteSha256);
            service.ready();
            break;
        default:  // the slice ended
            break;
        }
    }
    runner.join();
    tellUnitHealth(runner, outputs, served, siteSha256, output);
    return !running;
}

// 1, with a line saying why, when a write was not made or any write not
// acknowledged, when a run of --rounds N ended (not by a signal) with a
// device short of its N rounds (offline, given up), or when an output can
// take nothing more.
int runStatus(const HostConfig& config, const velko_runner::Runner& runner, bool signalled,
              velko_events::Sink& output)
{
    int status = 0;
    const auto fail = [&](const std::string& why) {
        output.warning(why);
        status = 1;
    };
    for (const std::uint32_t id : runner.dataIds()) {
        const std::string device = "device " + std::to_string(id) + ": ";
        const auto& write = config.run.write;
        const bool written = write && (!write->dataId || *write->dataId == id);
        if (written && runner.writesMade(id) == 0) {
            fail(device + "the write was not made (no round completed)");
        } else if (written && runner.writesUnacknowledged(id) > 0) {
            fail(device + std::to_string(runner.writesUnacknowledged(id)) + " of " +
                 std::to_string(runner.writesMade(id)) + " writes not acknowledged");
        }
        const unsigned long asked = config.run.rounds;
        if (asked > 0 && !signalled && runner.completedRounds(id) < asked) {
            fail(device + std::to_string(runner.completedRounds(id)) + " of " +
                 std::to_string(asked) + " rounds completed");
        }
    }
    if (output.broken()) {
        status = 1;
    }
    return status;
}

// Starts the simulated meters if asked for and the runner, polls until
// done, and says how it went: 0, 1 at a run-time failure, 2 when a device
// refuses its configuration.
int run(int argc, char** argv, HostConfig& config, const sigset_t& signals, Outputs& outputs)
{
    velko_events::SinkList& output = outputs.list();
    try {
        std::unique_ptr<SimulatedMeters> simulated;
        if (config.source == velko_config::Source::Simulate) {
            simulated = std::make_unique<SimulatedMeters>(config, output);
        }
        velko_runner::Runner runner(config.run, output);
        // MQTT closes before the runner closes its history, which keeps
        // what it delivered.
        struct StopForwarding {
            Outputs& outputs;
            ~StopForwarding() { outputs.stopForwarding(); }
        } stopForwarding{outputs};
        outputs.showAlarms(runner.alarms());
        // The Modbus TCP face reaches the devices polled now, through their
        // lines' queues; it stops before the runner goes.
        std::shared_ptr<velko_serve::ServeDirectory> directory;
        if (config.serve.enabled) {
            directory = std::make_shared<velko_serve::ServeDirectory>(config.serve.units);
            runner.onServedDevices(
                [directory, &output](const std::vector<velko_lines::ServedDevice>& devices) {
                    for (const std::string& line : directory->update(devices)) {
                        output.warning(line);
                    }
                });
        }
        runner.start();
        std::unique_ptr<velko_serve::ModbusServer> served;
        if (config.serve.enabled) {
            served = std::make_unique<velko_serve::ModbusServer>(
                config.serve, directory, [&output](const std::string& line) { output.notice(line); });
            const int port = served->listen();
            const std::string& a = config.serve.address;
            output.warning("serve: Modbus TCP on " +
                           (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" +
                           std::to_string(port) +
                           (config.serve.writes.empty() ? ", read-only" : ""));
        }
        outputs.readHistory(config.run.historyPath, runner.history());  // the file exists now
        const bool signalled = serve(argc, argv, config, signals, runner, outputs, served.get());
        return runStatus(config, runner, signalled, output);
    } catch (const velko_runner::SettingError& e) {
        output.warning(e.what());
        return velko_common::kExitUsage;  // bad configuration, as a bad site file
    } catch (const std::exception& e) {
        output.warning(e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    HostConfig config;
    if (const auto status = readConfiguration(argc, argv, config)) {
        return *status;
    }
    const sigset_t signals = takeSignals();
    LogSettings log;
    log.level = config.logLevel;
    log.journal = velko_common::isJournalStream(STDERR_FILENO);
    std::FILE* mainOut = nullptr;
    try {
        mainOut = divertStdout(config.driverLog, log);
    } catch (const velko_common::UsageError& e) {
        sayError(e.what());
        return velko_common::kExitUsage;
    } catch (const std::exception& e) {
        sayError(e.what());
        return 1;
    }
    if (config.check) {
        // Nothing polled, no output opened, no history: the driver's lines
        // of the set-up go to the driver log, the report to standard output.
        const int checked = velko_config::checkConfiguration(config, mainOut);
        std::fclose(mainOut);
        return checked;
    }
    int status = 1;
    {
        Outputs outputs(config, mainOut, log);
        if (const auto failed = outputs.open()) {
            status = *failed;
        } else {
            status = run(argc, argv, config, signals, outputs);
            outputs.close();
        }
    }
    std::fclose(mainOut);
    return status;
}
