// velko-host: runs the meter plug-in against a real or simulated meter.
// The driver's diagnostic lines go to the driver log (stderr by default);
// this program's own output goes to the original standard output.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "tools/common/local_time.h"
#include "tools/common/service_notify.h"
#include "tools/events/queued_sink.h"
#include "tools/events/sink_list.h"
#include "tools/runner/options.h"
#include "tools/runner/plugin.h"
#include "tools/runner/runner.h"
#include "tools/sinks/http_sink.h"
#include "tools/sinks/json_sink.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/sinks/table_sink.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"
#include "tools/store/history_reader.h"

namespace {

constexpr long kSignalPollNs = 100000000;  // 100 ms: how often the main thread looks at the lines
constexpr std::size_t kMainBufferBytes = 64 * 1024;

// Keeps the original standard output for ourselves and points fd 1, where
// the driver writes, at the driver log.
std::FILE* divertStdout(const std::string& driverLog)
{
    std::fflush(stdout);
    std::cout.flush();
    const int mainFd = dup(STDOUT_FILENO);
    if (mainFd < 0) {
        throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
    }
    fcntl(mainFd, F_SETFD, FD_CLOEXEC);
    int logFd = STDERR_FILENO;
    if (!driverLog.empty()) {
        logFd = open(driverLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            const std::string why = std::strerror(errno);
            close(mainFd);
            throw velko_cli::UsageError("--driver-log " + driverLog + ": " + why);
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
    // line (the snapshot is over 4 KiB) makes that one write, not two.
    std::setvbuf(main, nullptr, _IOFBF, kMainBufferBytes);
    return main;
}

// SIGHUP: the site file read again, with the same command line, and the
// runner moved to it. A file that does not load changes nothing.
void reloadSiteFile(int argc, char** argv, const velko_runner::CommandLine& cl,
                    velko_runner::Runner& runner, velko_runner::Sink& output)
{
    if (cl.source != velko_runner::Source::Config) {
        output.warning("SIGHUP: there is no site file to reload");
        return;
    }
    const std::string what = "reloading site file " + cl.configPath + ": ";
    velko_runner::CommandLine next;
    try {
        next = velko_runner::parseCommandLine(argc, argv);
    } catch (const velko_cli::UsageError& e) {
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
    if (!(next.run.out.mqtt == cl.run.out.mqtt) || !(next.run.out.http == cl.run.out.http)) {
        output.warning(what + "new MQTT or HTTP settings take effect at the next start");
    }
    try {
        const auto done = runner.reload(next.run);
        output.notice("reloaded site file " + cl.configPath + ": " + std::to_string(done.added) +
                      " added, " + std::to_string(done.removed) + " removed, " +
                      std::to_string(done.changed) + " changed, " + std::to_string(done.unchanged) +
                      " unchanged");
    } catch (const velko_runner::RunnerError& e) {
        output.warning(what + e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    velko_runner::CommandLine cl;
    try {
        cl = velko_runner::parseCommandLine(argc, argv);
    } catch (const velko_cli::UsageError& e) {
        std::cerr << "velko-host: " << e.what() << '\n';
        return velko_cli::kExitUsage;
    }
    if (cl.help) {
        std::cout << velko_runner::hostUsage();
        return 0;
    }
    if (cl.version) {
        std::cout << "velko-host " VELKO_VERSION "\n";
        return 0;
    }
    if (cl.run.defaultPlugin.empty()) {
        cl.run.defaultPlugin = velko_runner::defaultPluginPath();
    }

    // SIGINT, SIGTERM and SIGHUP are taken by sigtimedwait below; every
    // thread started from here on inherits the mask. A closed stdout pipe
    // shows as a write error instead of killing the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    velko_common::readTimeZone();  // before any thread converts a time

    std::FILE* mainOut = nullptr;
    try {
        mainOut = divertStdout(cl.driverLog);
    } catch (const velko_cli::UsageError& e) {
        std::cerr << "velko-host: " << e.what() << '\n';
        return velko_cli::kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "velko-host: " << e.what() << '\n';
        return 1;
    }
    // The outputs, each behind a queue of its own so none holds up a line.
    std::unique_ptr<velko_events::Sink> stream;
    if (cl.json) {
        stream = std::make_unique<velko_sinks::JsonSink>(mainOut, stderr);
    } else {
        stream = std::make_unique<velko_sinks::TableSink>(mainOut, stderr);
    }
    velko_events::QueuedSink streamSink(std::move(stream), velko_events::QueuedSink::kDefaultCapacity,
                                        cl.json ? "json lines" : "table");
    velko_events::SinkList output{&streamSink};
    // The network outputs queue (MQTT) or only note (HTTP) on the line
    // threads; they read the history on connections of their own.
    const auto notice = [&streamSink](const std::string& line) { streamSink.warning(line); };
    std::unique_ptr<velko_sinks::MqttSink> mqtt;
    std::unique_ptr<velko_sinks::HttpSink> http;
    std::unique_ptr<velko_store::HistoryReader> historyRows;
    if (cl.run.out.mqtt.enabled) {
        mqtt = std::make_unique<velko_sinks::MqttSink>(cl.run.out.mqtt, nullptr, notice);
        mqtt->setDelivery(
            [&streamSink](const velko_events::DeliveryEvent& e) { streamSink.write(e); });
        output.add(*mqtt);
    }
    if (cl.run.out.http.enabled) {
        http = std::make_unique<velko_sinks::HttpSink>(cl.run.out.http, nullptr);
        output.add(*http);
    }
    try {
        output.open();
    } catch (const std::exception& e) {
        std::cerr << "velko-host: " << e.what() << '\n';
        output.close();
        return 1;
    }
    if (http) {
        streamSink.warning("http: the live page is on " + http->url() + ", the metrics on " +
                           http->url() + "metrics");
    }

    int status = 0;
    try {
        // Before the simulated line, which serves them until it is gone.
        std::vector<std::unique_ptr<velko_sim::MeterModel>> models;
        std::unique_ptr<velko_sim::SimServer> sim;
        // --simulate: one simulated line serving every device's slave, each
        // its own meter.
        if (cl.source == velko_runner::Source::Simulate) {
            const auto& first = cl.run.devices.front();
            velko_sim::SimSettings s;
            s.slave = static_cast<std::uint8_t>(first.slave);
            s.baud = first.line.baud;
            s.parity = first.line.parity;
            s.dataBits = first.line.dataBits;
            s.stopBits = first.line.stopBits;
            s.lineTiming = cl.lineTiming;
            for (const auto& dev : cl.run.devices) {
                models.push_back(std::make_unique<velko_sim::MeterModel>(
                    static_cast<std::uint8_t>(dev.slave), s.seed));
            }
            sim = std::make_unique<velko_sim::SimServer>(*models.front(), s);
            for (std::size_t i = 1; i < models.size(); ++i) {
                sim->addSlave(static_cast<std::uint8_t>(cl.run.devices[i].slave), *models[i]);
            }
            const std::string port = sim->openPty();
            for (auto& dev : cl.run.devices) {
                dev.line.port = port;
                // Paced at the line speed, replies are checked for their
                // arrival time as on a real line.
                dev.line.pacedPeer = cl.lineTiming;
            }
            sim->start();
            output.warning("simulated meter" + std::string(models.size() > 1 ? "s" : "") + " on " +
                           port);
        }

        velko_runner::Runner runner(cl.run, output);
        if (http) {
            http->setAlarms(runner.alarms());
        }
        runner.start();
        if (mqtt || http) {
            // Read-only, beside the runner's own connection; the file exists now.
            historyRows = std::make_unique<velko_store::HistoryReader>(cl.run.historyPath);
            if (mqtt) {
                mqtt->setHistory(historyRows.get());
            }
            if (http) {
                http->setHistory(historyRows.get());
            }
        }
        const timespec slice{0, kSignalPollNs};
        velko_common::ServiceNotifier service;
        service.ready();
        // The main loop: one pass per signal or slice.
        bool running = true;
        while (running && !runner.finished()) {
            service.tick();
            switch (sigtimedwait(&signals, nullptr, &slice)) {
            case SIGINT:
            case SIGTERM:
                service.stopping();
                runner.stop();
                running = false;
                break;
            case SIGHUP:
                service.reloading();
                reloadSiteFile(argc, argv, cl, runner, output);
                service.ready();
                break;
            default:  // the slice ended
                break;
            }
        }
        runner.join();
        for (const std::uint32_t id : runner.dataIds()) {
            const bool written =
                cl.run.write && (!cl.run.write->dataId || *cl.run.write->dataId == id);
            if (written && runner.writeOutcome(id) != 1) {
                status = 1;
            }
        }
        if (output.broken()) {
            status = 1;
        }
    } catch (const velko_runner::SettingError& e) {
        output.warning(e.what());
        status = velko_cli::kExitUsage;  // bad configuration, as a bad site file
    } catch (const std::exception& e) {
        output.warning(e.what());
        status = 1;
    }
    output.close();
    if (mqtt) {
        mqtt->setHistory(nullptr);
    }
    if (http) {
        http->setHistory(nullptr);
    }
    historyRows.reset();
    std::fclose(mainOut);
    return status;
}
