/*
 * Tries out a host configuration without running it, prints what it finds line by line and returns
 * an exit status. The steps go from the problems already noted in the configuration, through the
 * output settings and the line ports, to setting up each device with its plug-in. Devices are
 * contacted last, and just when a probe was asked for and nothing before it counted as a problem.
 * Two counters carry the result: one for problems, one for devices that gave no answer.
 */
#include "tools/config/site_check.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/poll_cycle.h"
#include "tools/common/cli.h"
#include "tools/events/sink.h"
#include "tools/lines/line.h"
#include "tools/lines/line_worker.h"
#include "tools/runner/plugin.h"
#include "tools/runner/polled_device.h"
#include "tools/runner/runner.h"
#include "tools/sinks/http_settings.h"
#include "tools/sinks/mqtt_settings.h"

namespace velko_config {

namespace {

using velko_runner::DeviceConfig;

// What a device says while it is set up: its warnings, kept as lines.
class Notes : public velko_events::Sink {
public:
    // Events other than warnings are dropped.
    void write(const velko_events::Event& e) override
    {
        if (const auto* w = std::get_if<velko_events::WarningEvent>(&e)) {
            lines.push_back(w->text);
        }
    }
    std::vector<std::string> lines;
};

// Good for one run, as the counters are not reset. It holds the configuration by reference and
// does not close `out`, so both must outlive it.
class Check {
public:
    Check(const HostConfig& config, std::FILE* out) : config_(config), out_(out) {}

    int run()
    {
        for (const auto& p : config_.problems) {
            problem(p);
        }
        outputs();
        // A copy, since config_ is const; set-up and probe both work on the list as unifyPorts
        // leaves it.
        std::vector<DeviceConfig> devices = config_.run.devices;
        for (const auto& c : velko_runner::unifyPorts(devices)) {
            problem(c);
        }
        for (const auto& d : devices) {
            setUp(d);
        }
        if (problems_ == 0 && config_.probe) {
            probe(devices);
        }
        // Two devices, one of them silent in a probe, give "no problem found, 2 devices, 1 without
        // an answer" after the source's name. Without a probe the last part is left out.
        say(what() + ": " +
            (problems_ == 0 ? "no problem found, " + std::to_string(devices.size()) + " device" +
                                  (devices.size() == 1 ? "" : "s")
                            : std::to_string(problems_) + " problem" +
                                  (problems_ == 1 ? "" : "s")) +
            (config_.probe && problems_ == 0
                 ? ", " + std::to_string(silent_) + " without an answer"
                 : std::string()));
        // Problems take precedence over silence. silent_ can be above 0 just after a probe, so 1
        // means a configuration without problems but with a device that did not answer.
        if (problems_ > 0) {
            return velko_common::kExitUsage;
        }
        return silent_ > 0 ? 1 : 0;
    }

private:
    std::string what() const
    {
        return config_.source == Source::Config ? "site file " + config_.configPath
                                                : std::string("the command line");
    }
    void say(const std::string& line)
    {
        // Flushed line by line, so earlier findings are out while a slow step such as the probe is
        // still going on.
        std::fprintf(out_, "%s\n", velko_common::printable(line).c_str());
        std::fflush(out_);
    }
    // Counts as well as prints, and so changes the exit status; remarks that should not do that go
    // through say().
    void problem(const std::string& line)
    {
        ++problems_;
        say(line);
    }

    // The network outputs' settings as their start would check them: the
    // password, CA, token, certificate and key files read.
    void outputs()
    {
        const auto notice = [this](const std::string& n) { say(n); };
        // Each output has its own try block, so a refused MQTT setting does not keep the HTTP
        // settings from being checked.
        try {
            if (config_.out.mqtt.enabled) {
                velko_sinks::checkMqttSettings(config_.out.mqtt, notice);
            }
        } catch (const velko_common::UsageError& e) {
            problem(e.what());
        }
        try {
            if (config_.out.http.enabled) {
                velko_sinks::checkHttpSettings(config_.out.http, notice);
            }
        } catch (const velko_common::UsageError& e) {
            problem(e.what());
        }
    }

    // Loads a path once and keeps the result, failures included: ten devices naming the same bad
    // plug-in report one problem, and each gets null. The map owns the plug-in, so callers must
    // not delete the pointer.
    velko_runner::Plugin* plugin(const std::string& path)
    {
        auto it = plugins_.find(path);
        if (it == plugins_.end()) {
            std::unique_ptr<velko_runner::Plugin> p;
            try {
                p = std::make_unique<velko_runner::Plugin>(path);
            } catch (const velko_runner::PluginError& e) {
                problem(std::string("cannot load the plug-in: ") + e.what());
            }
            it = plugins_.emplace(path, std::move(p)).first;
        }
        return it->second.get();
    }

    // The device made and given its setting by the plug-in, as at a start:
    // the driver reads its rule files; no line, no history.
    void setUp(const DeviceConfig& d)
    {
        velko_runner::Plugin* p =
            plugin(d.plugin.empty() ? config_.run.defaultPlugin : d.plugin);
        // plugin() has already reported the failure.
        if (p == nullptr) {
            return;
        }
        // Notes and signal are declared before the device so that they are destroyed after it.
        Notes notes;
        velko_lines::RunSignal signal;
        velko_runner::PolledDevice device(d, {}, notes, signal);
        try {
            device.setUp(*p, nullptr);
        } catch (const velko_runner::RunnerError& e) {
            problem(e.what());
        }
        // Doubtful threshold rules: said, no problem of the file.
        for (const auto& n : notes.lines) {
            // Reached after a failed set-up too, so warnings gathered before the failure are still
            // shown.
            say(n);
        }
    }

    // Each line opened once, each of its devices asked for the first block
    // of its round.
    void probe(const std::vector<DeviceConfig>& devices)
    {
        std::map<std::string, std::vector<const DeviceConfig*>> lines;
        // The map sorts by port name; this list keeps the ports in the order the devices name
        // them.
        std::vector<std::string> order;
        for (const auto& d : devices) {
            // Has to come before the push_back below, whose operator[] creates the entry.
            if (lines.count(d.line.port) == 0) {
                order.push_back(d.line.port);
            }
            lines[d.line.port].push_back(&d);
        }
        const auto& block = velko_poll::kPollBlocks[0];
        const SPModbus::Request read{SPModbus::RequestKind::ReadRegisters, block.firstRegister,
                                     block.count, {}};
        for (const auto& port : order) {
            std::unique_ptr<velko_lines::Line> line;
            try {
                // The first device's line settings open the port for all the devices on it, which
                // relies on unifyPorts having raised no problem.
                line = velko_lines::openLine(lines[port].front()->line);
            } catch (const velko_lines::LineError& e) {
                say("line " + port + ": cannot be opened: " + e.what());
                // A port that does not open makes all its devices silent: three devices add 3. The
                // next port is still tried.
                silent_ += static_cast<int>(lines[port].size());
                continue;
            }
            for (const DeviceConfig* d : lines[port]) {
                // The devices share one line object, so slave and timeout are set again before
                // each request.
                line->setSlave(d->slave);
                line->setTimeout(d->timeoutMs);
                const velko_lines::Exchange ex = line->perform(read);
                const std::string who = "device " + std::to_string(d->dataId) + ": slave " +
                                        std::to_string(d->slave) + " on " + port;
                if (ex.ok) {
                    std::string words;
                    for (const auto w : ex.words) {
                        words += " " + std::to_string(w);
                    }
                    say(who + " answered " + velko_lines::describe(read) + ":" + words);
                } else {
                    // A device without an answer is counted and the loop goes on to the next one.
                    ++silent_;
                    say(who + " did not answer " + velko_lines::describe(read) + ": " + ex.error);
                }
            }
            line->close();
        }
    }

    const HostConfig& config_;
    std::FILE* out_;
    int problems_ = 0;
    int silent_ = 0;
    // Each device made by them is gone when its set-up is checked.
    std::map<std::string, std::unique_ptr<velko_runner::Plugin>> plugins_;
};

}  // namespace

// Returns 0, 1 when a probed device stayed silent, or kExitUsage when there was a problem.
int checkConfiguration(const HostConfig& config, std::FILE* out)
{
    return Check(config, out).run();
}

}  // namespace velko_config
