/*
 * Turns velko-host's arguments into one HostConfig, or throws a UsageError. The option handlers
 * fill a shared Parsing as the words are read; rules that span several options are checked once
 * all are known. The devices then come either from the site file or from the options of the one
 * line, and settings meant for every device are laid over them last. The order matters: the site
 * file is read with marks telling which values the command line already gave, and the device-wide
 * settings need the finished device list. The help text is built from the same declarations as the
 * parser.
 */
#include "tools/config/command_line.h"

#include <json/reader.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tools/common/cli.h"
#include "tools/config/device_limits.h"
#include "tools/config/json_file.h"
#include "tools/config/out_options.h"
#include "tools/config/rule_check.h"
#include "tools/config/serve_options.h"
#include "tools/config/site_file.h"

namespace velko_config {

using velko_common::parseInteger;
using velko_common::UsageError;
using velko_runner::DeviceConfig;
using velko_runner::WriteCommand;

namespace {

// OptionParser is given this as the opening of the help and kHostTail as its end; the option lines
// come from the declarations.
const char kHostHead[] =
    "usage: velko-host (--simulate | --port PORT | --config FILE) [options]\n"
    "Loads the meter plug-in and polls its devices over Modbus-RTU; every completed\n"
    "round goes into the SQLite history and is shown on stdout.\n";

const char kHostTail[] =
    "Exit status: 0 done, 1 run-time failure, a write not acknowledged or --rounds not\n"
    "reached, 2 bad option, site file or setting (--check: 0 or 2).\n";

// Such a request has at most 253 bytes after the slave address; function code, start register,
// register count and byte count take 6, which leaves 247, room for 123 registers of two bytes.
constexpr int kMaxWriteValues = 123;  // one Modbus write-multiple request
// Upper bound of --meters alone. lineDevices also checks that the last slave address exists: 32
// meters fit from slave 216 at the highest, as 216 + 31 = 247.
constexpr long kMaxSimulatedMeters = 32;

// What the options fill in, before the checks that concern several of them.
struct Parsing {
    // The result under construction; parseCommandLine returns a copy of it. Handlers write
    // straight into it where the value needs no further work.
    HostConfig config;
    // A template rather than an entry of run.devices: lineDevices copies it once per meter. With
    // --config it is not used, which is why readSite refuses the options that fill it.
    DeviceConfig dev;  // the one device of --port or --simulate
    // Empty when --setting was not given; the file is opened in lineDevices, after the whole line
    // has been parsed.
    std::string settingPath;
    // Names in the order given. readSite puts the first one in its message when --config is the
    // source.
    std::vector<std::string> lineOptions;  // given options that only --port/--simulate take
    // Marks what the command line has set, so that loadSiteFile can tell a value given here from a
    // default.
    SiteOverrides given;
    // Empty means not given, and then each device keeps its own interval. The value can't go into
    // the devices while parsing, because they don't exist yet; applyToDevices does it.
    std::optional<long long> interval;
    std::optional<long long> offlineAfter;
    // Optional rather than 0 for "not given", because 0 is a valid data id.
    std::optional<std::uint32_t> writeTo;
    long meters = 1;  // --simulate: meters on the simulated line
};

// Declares every option of velko-host, one heading of the help at a time. A
// new option is one call under its heading: the call names it, its value and
// its help line, and says what it sets; checks that concern several options
// go into parseCommandLine after the parse.
// --simulate, --port or --config, once.
void setSource(Parsing& p, Source s, const std::string& opt)
{
    // Tested before the general clash below, so that repeating one option gets the message about
    // repetition and not the one about choosing between three.
    if (p.config.source == s) {
        throw UsageError(opt + " is given twice");
    }
    if (p.config.source != Source::None) {
        throw UsageError(opt + ": choose one of --simulate, --port and --config");
    }
    p.config.source = s;
}

// The handlers it registers run later, during OptionParser::parse, when the Declarations object, a
// temporary in both callers, is already gone. They therefore capture the Parsing or its fields by
// reference and must not capture `this`; a handler that used p_ or opts_ directly would read a
// dead object. The Parsing has to outlive the parse.
class Declarations {
public:
    Declarations(velko_common::OptionParser& opts, Parsing& p) : opts_(opts), p_(p) {}

    void all()
    {
        whatToPoll();
        theMeter();
        lineTuning();
        pollingAndHistory();
        output();
        writing();
        dataOut();
        program();
    }

private:
    void whatToPoll()
    {
        opts_.heading("What to poll, one of:");
        opts_.flag("--simulate",
                   "poll the built-in simulated meter on a pseudo-terminal,\n"
                   "with a demo setting (threshold mode 5)",
                   [&p = p_] { setSource(p, Source::Simulate, "--simulate"); });
        opts_.option("--port", "PORT",
                     "poll one meter on this serial device, or behind a gateway:\n"
                     "tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT\n"
                     "(RTU frames over TCP)",
                     [&p = p_](const std::string& v) {
                         setSource(p, Source::Port, "--port");
                         p.dev.line.port = v;
                     });
        opts_.option("--config", "FILE", "site file with one or more devices (see the README)",
                     [&p = p_](const std::string& v) {
                         setSource(p, Source::Config, "--config");
                         p.config.configPath = v;
                     });
    }

    void theMeter()
    {
        // A reference to a field of the Parsing, so handlers that capture it still reach the
        // device after this function has returned. An option that isn't given runs no handler and
        // leaves the field at its initial value; the defaults named in the help are text only and
        // have to be kept in step by hand.
        DeviceConfig& dev = p_.dev;
        opts_.heading("The meter of --port or --simulate:");
        lineInteger("--baud", "N", "line speed (default 9600)", kMinBaud, kMaxBaud, dev.line.baud);
        lineOption("--parity", "N|E|O", "parity (default N)", [&dev](const std::string& v) {
            dev.line.parity = velko_common::parseParity(v, "--parity");
        });
        lineInteger("--data-bits", "7|8", "data bits (default 8)", 7, 8, dev.line.dataBits);
        lineInteger("--stop-bits", "1|2", "stop bits (default 1)", 1, 2, dev.line.stopBits);
        lineInteger("--slave", "N", "slave address, 1-247 (default 1)", 1, kMaxSlave, dev.slave);
        lineInteger("--timeout", "MS", "response time-out (default 500)", 1, kMaxTimeoutMs,
                    dev.timeoutMs);
        lineInteger("--data-id", "N", "the device's data id (default 1)", 0, kMaxDataId,
                    dev.dataId);
        // Just the path is kept here. Whether a setting file or the demo setting applies depends
        // on the source, which may come later on the command line.
        lineOption("--setting", "FILE", "the device's JSON setting (default {})",
                   [&p = p_](const std::string& v) { p.settingPath = v; });
        // Declared as a plain flag, not through lineOption: checkCombinations refuses it for every
        // source but --simulate, so it needs no entry in lineOptions.
        opts_.flag("--line-timing", "with --simulate: replies take as long as on a real bus",
                   [&p = p_] { p.config.lineTiming = true; });
    }

    void lineTuning()
    {
        velko_runner::LineSettings& line = p_.dev.line;
        opts_.heading(
            "Tuning the line of --port or --simulate (a site file sets them per device):");
        lineInteger("--retries", "N", "tries again a read that failed on the line (default 0)", 0,
                    kMaxRetries, line.retries);
        lineInteger("--frame-pause", "MS", "silence kept after a reply before the next request", 0,
                    kMaxFramePauseMs, line.pauseMs);
        // lineOption is for options with a value, so this flag records its own name in
        // lineOptions. Without that, --rs485 beside --config would be dropped without a word
        // instead of being refused.
        opts_.flag("--rs485", "switch the serial adapter to RS-485 mode", [&p = p_, &line] {
            line.rs485 = true;
            p.lineOptions.push_back("--rs485");
        });
        lineOption("--rts", "up|down", "RS-485 direction control: RTS up or down while sending",
                   [&line](const std::string& v) { line.rts = parseRts(v, "--rts"); });
        lineInteger("--rts-delay", "US", "RTS set-up and hold time around a request, microseconds",
                    0, kMaxRtsDelayUs, line.rtsDelayUs);
        opts_.integer("--meters", "N",
                      "with --simulate: N meters on the one simulated line, at\n"
                      "slaves --slave to --slave+N-1, data ids from --data-id on",
                      1, kMaxSimulatedMeters, p_.meters);
    }

    void pollingAndHistory()
    {
        velko_runner::RunConfig& run = p_.config.run;
        opts_.heading("Polling and the history:");
        opts_.option("--plugin", "PATH", "the plug-in (default: libvelko.so beside velko-host)",
                     [&run](const std::string& v) { run.defaultPlugin = v; });
        // Kept aside in the Parsing because it overrides the interval of every device, including
        // those the site file brings.
        opts_.option("--interval", "MS", "polling interval, start to start (default 1000)",
                     [&p = p_](const std::string& v) {
                         p.interval = parseInteger(v, 1, kMaxIntervalMs, "--interval");
                     });
        opts_.integer("--rounds", "N", "stop after N completed rounds of every device", 1,
                      1000000000, run.rounds);
        // This and the history options below set two things: the value in the run configuration
        // and a mark in `given`. A new option that the site file can also set needs both, or
        // loadSiteFile isn't told that the command line has spoken.
        opts_.option("--history", "FILE", "SQLite history (default velko-history.db)",
                     [&p = p_, &run](const std::string& v) {
                         // An empty name, as from an unset shell variable in quotes, is refused
                         // here while the message can still name the option.
                         if (v.empty()) {
                             throw UsageError("--history needs a file name");
                         }
                         run.historyPath = v;
                         p.given.history = true;
                     });
        opts_.option("--keep", "N", "rows kept per device in the history (default 100000)",
                     [&p = p_, &run](const std::string& v) {
                         run.historyKeep = static_cast<std::size_t>(
                             parseInteger(v, 1, kMaxHistoryKeep, "--keep"));
                         p.given.keep = true;
                     });
        opts_.option("--keep-days", "N",
                     "rows older than N days are dropped from the history\n"
                     "(default 0: kept by --keep alone)",
                     [&p = p_, &run](const std::string& v) {
                         run.historyKeepDays = static_cast<unsigned>(
                             parseInteger(v, 0, kMaxHistoryKeepDays, "--keep-days"));
                         p.given.keepDays = true;
                     });
        opts_.option("--commit-interval", "S",
                     "rounds are committed to the history every S seconds, the\n"
                     "most a power cut can take (default 30; 0: every round)",
                     [&p = p_, &run](const std::string& v) {
                         run.historyCommitS = static_cast<int>(
                             parseInteger(v, 0, kMaxHistoryCommitS, "--commit-interval"));
                         p.given.commit = true;
                     });
        opts_.option("--history-spool", "DIR",
                     "where rounds wait for their commit, a memory file system\n"
                     "(default $RUNTIME_DIRECTORY, else /dev/shm)",
                     [&p = p_, &run](const std::string& v) {
                         if (v.empty()) {
                             throw UsageError("--history-spool needs a directory");
                         }
                         run.historySpool = v;
                         p.given.spool = true;
                     });
        opts_.option(
            "--corrupt-history", "move-aside|refuse",
            "a damaged history at start: rename it to FILE.corrupt-<time>\n"
            "and start a new one (default), or refuse to run (exit 2)",
            [&run](const std::string& v) {
                if (v == "refuse") {
                    run.corruptHistory = velko_store::CorruptHistory::Refuse;
                } else if (v == "move-aside") {
                    run.corruptHistory = velko_store::CorruptHistory::MoveAside;
                } else {
                    throw UsageError("--corrupt-history: expected refuse or move-aside, not '" + v +
                                     "'");
                }
            });
        // Device state and which device a write goes to.
        opts_.option("--offline-after", "N",
                     "failed rounds in a row before a device is offline\n"
                     "(default 3, or the site file's offlineAfter)",
                     [&p = p_](const std::string& v) {
                         p.offlineAfter = parseInteger(v, 1, kMaxOfflineAfter, "--offline-after");
                     });
        // Whether a device has this id is checked in applyToDevices, once the devices are known.
        opts_.option("--write-to", "ID", "with --write: the device it goes to, by data id",
                     [&p = p_](const std::string& v) {
                         p.writeTo = static_cast<std::uint32_t>(
                             parseInteger(v, 0, kMaxDataId, "--write-to"));
                     });
    }

    void output()
    {
        opts_.heading("Output:");
        opts_.flag("--json",
                   "JSON lines on stdout, each naming its device: the rounds\n"
                   "with their snapshot, state changes, alarms, reports, writes",
                   [&p = p_] { p.config.json = true; });
    }

    void writing()
    {
        velko_runner::RunConfig& run = p_.config.run;
        opts_.heading("Writing to the meter:");
        // parseWrite checks the form and ranges at once, so a bad register or value ends the parse
        // before any file is read.
        opts_.option("--write", "REG=V[,V...]",
                     "after the first round, write V to REG (several values:\n"
                     "consecutive registers) and print the outcome",
                     [&run](const std::string& v) { run.write = parseWrite(v); });
        // The smallest value is 1, which lets checkCombinations take anything above 0 as a sign
        // that the option was given.
        opts_.integer("--write-every", "N", "with --write: write again after every N-th round", 1,
                      1000000000, run.writeEvery);
    }

    // Given here, an output's section in the site file is not read.
    void dataOut()
    {
        velko_sinks::MqttSettings& mqtt = p_.config.out.mqtt;
        opts_.heading("Data out (both off unless given here or in the site file):");
        // parseMqttBroker fills in the broker. The other --mqtt-... options may come before or
        // after it, as each writes its own field and the need for --mqtt is checked after the
        // parse.
        mqttOption("--mqtt", "HOST[:PORT]", "publish to this MQTT broker (port 1883 unless given)",
                   [&mqtt](const std::string& v) { parseMqttBroker(v, mqtt); });
        mqttOption("--mqtt-site", "NAME", "topic level under velko/ (default: the host name)",
                   [&mqtt](const std::string& v) { mqtt.site = v; });
        mqttOption("--mqtt-client-id", "ID", "client id (default velko-host-SITE)",
                   [&mqtt](const std::string& v) { mqtt.clientId = v; });
        mqttOption("--mqtt-user", "NAME", "log in to the broker as NAME",
                   [&mqtt](const std::string& v) { mqtt.user = v; });
        mqttOption("--mqtt-password-file", "FILE", "the password: the first line of FILE",
                   [&mqtt](const std::string& v) { mqtt.passwordFile = v; });
        mqttOption("--mqtt-ca-file", "FILE",
                   "TLS, the broker's certificate checked against this CA",
                   [&mqtt](const std::string& v) { mqtt.caFile = v; });
        mqttOption("--mqtt-snapshot-qos", "0|1", "QoS of the snapshots (default 1)",
                   [&mqtt](const std::string& v) {
                       mqtt.snapshotQos = parseQos(v, "--mqtt-snapshot-qos");
                   });
        mqttOption("--mqtt-replay-rate", "N",
                   "rounds a second at most sent from the history after an\n"
                   "outage or a restart, beside the live ones (default 100)",
                   [&mqtt](const std::string& v) {
                       mqtt.replayRate = static_cast<int>(
                           parseInteger(v, kMinReplayRate, kMaxReplayRate, "--mqtt-replay-rate"));
                   });
        // A flag has no value and can't go through mqttOption, so it marks the MQTT section as
        // given itself; without the mark, checkCombinations would not ask for --mqtt beside it.
        opts_.flag("--mqtt-home-assistant",
                   "Home Assistant discovery: a retained config per measurement,\n"
                   "one device per meter",
                   [&p = p_, &mqtt] {
                       mqtt.homeAssistant = true;
                       p.given.mqtt = true;
                   });
        mqttOption("--mqtt-home-assistant-prefix", "PREFIX",
                   "with --mqtt-home-assistant: the discovery prefix\n"
                   "(default homeassistant)",
                   [&mqtt](const std::string& v) { mqtt.homeAssistantPrefix = v; });
        velko_sinks::HttpSettings& http = p_.config.out.http;
        httpOption("--http", "[ADDRESS:]PORT",
                   "serve the live page, its JSON and /metrics (address\n"
                   "127.0.0.1 unless given; port 0: any free port)",
                   [&http](const std::string& v) { parseHttpListen(v, http); });
        httpOption("--http-token-file", "FILE",
                   "every request presents the token on FILE's first line",
                   [&http](const std::string& v) { http.tokenFile = v; });
        httpOption("--http-cert-file", "FILE", "HTTPS with this certificate chain (PEM)",
                   [&http](const std::string& v) { http.certFile = v; });
        httpOption("--http-key-file", "FILE", "the certificate's private key (PEM)",
                   [&http](const std::string& v) { http.keyFile = v; });
        httpOption("--http-max-connections", "N",
                   "connections open at once, all clients (default 64)",
                   [&http](const std::string& v) {
                       http.maxConnections = static_cast<int>(
                           parseInteger(v, 2, kMaxHttpConnections, "--http-max-connections"));
                   });
        httpOption("--http-max-client-connections", "N",
                   "connections open at once from one address (default 8)",
                   [&http](const std::string& v) {
                       http.maxClientConnections = static_cast<int>(parseInteger(
                           v, 1, kMaxHttpConnections, "--http-max-client-connections"));
                   });
        velko_serve::ServeSettings& serve = p_.config.serve;
        // The mark stands for the listen address, not for the whole section: whether masters may
        // write is left to the site file's "serve".
        opts_.option("--serve", "[ADDRESS:]PORT",
                     "serve the meters to other Modbus TCP masters there\n"
                     "(address 127.0.0.1 unless given; read-only unless the\n"
                     "site file's \"serve\" allows writes; port 0: any free port)",
                     [&p = p_, &serve](const std::string& v) {
                         parseServeListen(v, serve);
                         p.given.serveListen = true;
                     });
    }


    void program()
    {
        opts_.heading("The program:");
        opts_.option("--log-level", "LEVEL",
                     "error, warning, notice, info (default) or debug: the\n"
                     "lines below it are not written (the rounds and reports\n"
                     "are info, the driver's own lines debug)",
                     [&p = p_](const std::string& v) {
                         p.config.logLevel = velko_common::parseLogLevel(v, "--log-level");
                         p.given.logLevel = true;
                     });
        opts_.option("--driver-log", "FILE",
                     "where the driver's own lines go, at every level\n"
                     "(default: stderr at --log-level debug, else nowhere)",
                     [&p = p_](const std::string& v) {
                         if (v.empty()) {
                             throw UsageError("--driver-log needs a file name");
                         }
                         p.config.driverLog = v;
                         p.given.driverLog = true;
                     });
        // The path in the help and the one parseCommandLine falls back to are the same constant,
        // so they can't drift apart. It is wrapped in a std::string because two character arrays
        // can't be joined with +.
        opts_.flag("--check",
                   "check the site file (default " + std::string(kServiceSiteFile) +
                       ") or the options\n"
                   "and every setting and rule file they name, one line per\n"
                   "problem; poll nothing, open no history; exit 0 or 2",
                   [&p = p_] { p.config.check = true; });
        opts_.flag("--probe",
                   "with --check: also open each line and read one block of\n"
                   "each device, saying what answered (exit 1 if one did not)",
                   [&p = p_] { p.config.probe = true; });
        opts_.flag("--version", "the version, and nothing else",
                   [&p = p_] { p.config.version = true; });
        // Handlers for --help and --version just raise a flag; parseCommandLine looks at it after
        // the parse, so a bad option elsewhere on the line is still reported.
        opts_.flag("--help", "this text", [&p = p_] { p.config.help = true; });
    }

    // An option of the one device polled with --port or --simulate.
    void lineOption(const std::string& name, const std::string& value, const std::string& help,
                    std::function<void(const std::string&)> set)
    {
        // `name` and `set` are captured by copy, since the parameters are gone when the handler
        // runs. The name is recorded so that readSite can refuse the option when a site file sets
        // the devices.
        opts_.option(name, value, help, [&p = p_, name, set](const std::string& v) {
            set(v);
            p.lineOptions.push_back(name);
        });
    }

    // T is the type of the field. The range is checked on a long long before the cast, so min and
    // max must both fit T: the data id goes up to 4294967295, which needs an unsigned 32-bit
    // field. `target` is held by reference and must belong to the Parsing, not to a local
    // variable.
    template <typename T>
    void lineInteger(const std::string& name, const std::string& value, const std::string& help,
                     long long min, long long max, T& target)
    {
        lineOption(name, value, help, [&target, name, min, max](const std::string& v) {
            target = static_cast<T>(parseInteger(v, min, max, name));
        });
    }

    // An option of an output, which is then given on the command line.
    void outputOption(bool SiteOverrides::*given, const std::string& name,
                      const std::string& value, const std::string& help,
                      std::function<void(const std::string&)> set)
    {
        // `given` is a pointer to a member and picks which mark to set, so one function serves
        // both outputs. The mark is set even when the value equals the default: giving the option
        // is what counts.
        opts_.option(name, value, help, [&p = p_, given, set](const std::string& v) {
            set(v);
            p.given.*given = true;
        });
    }
    template <typename Set>
    void mqttOption(const std::string& name, const std::string& value, const std::string& help,
                    Set set)
    {
        outputOption(&SiteOverrides::mqtt, name, value, help, set);
    }
    template <typename Set>
    void httpOption(const std::string& name, const std::string& value, const std::string& help,
                    Set set)
    {
        outputOption(&SiteOverrides::http, name, value, help, set);
    }

    velko_common::OptionParser& opts_;
    Parsing& p_;
};

// A password or token typed on the command line is refused before anything
// is parsed: every user of the machine sees the command lines.
void refusePasswordOption(int argc, char** argv)
{
    // Starts at 1 to skip the program's name. Every word is looked at, also one that stands as
    // another option's value, since its place on the line makes no difference to who can read it.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Matches the bare word or the word followed by "=", not just the beginning; a plain
        // prefix test would also refuse --mqtt-password-file, the very option the message
        // recommends. rfind with position 0 looks at the start of the word alone.
        if (word == "--mqtt-password" || word.rfind("--mqtt-password=", 0) == 0) {
            throw UsageError(
                "--mqtt-password: a password on the command line is seen by every "
                "user; put it in a file and give --mqtt-password-file");
        }
        if (word == "--http-token" || word.rfind("--http-token=", 0) == 0) {
            throw UsageError(
                "--http-token: a token on the command line is seen by every user; put it "
                "in a file and give --http-token-file");
        }
    }
}

// The options that only make sense together.
void checkCombinations(const Parsing& p)
{
    const HostConfig& config = p.config;
    // parseCommandLine has already put the service's site file in place for a --check without a
    // source, so None here means that something was to be polled and nothing was named.
    if (config.source == Source::None) {
        throw UsageError("nothing to poll: give --simulate, --port PORT or --config FILE");
    }
    if (config.run.writeEvery > 0 && !config.run.write) {
        throw UsageError("--write-every goes with --write");
    }
    // applyToDevices relies on this check: it dereferences run.write whenever --write-to was
    // given.
    if (p.writeTo && !config.run.write) {
        throw UsageError("--write-to goes with --write");
    }
    if (config.lineTiming && config.source != Source::Simulate) {
        throw UsageError("--line-timing goes with --simulate");
    }
    // Each --mqtt-... option marks the section as given, so a section that is given but not
    // enabled has tuning and no broker. The HTTP check below works the same way.
    if (p.given.mqtt && !config.out.mqtt.enabled) {
        throw UsageError("the --mqtt-... options go with --mqtt HOST");
    }
    if (p.given.http && !config.out.http.enabled) {
        throw UsageError("the --http-... options go with --http [ADDRESS:]PORT");
    }
    // True when exactly one of the two is empty. The site file hasn't been read yet, so a
    // certificate given here can't be completed by a key named there.
    if (config.out.http.certFile.empty() != config.out.http.keyFile.empty()) {
        throw UsageError("--http-cert-file and --http-key-file go together");
    }
}

// --config: the devices and the rest from the site file.
void readSite(Parsing& p)
{
    HostConfig& config = p.config;
    // Refused rather than ignored: the user would otherwise believe that, say, --baud 19200 had
    // changed the devices of the site file.
    if (!p.lineOptions.empty()) {
        throw UsageError(p.lineOptions.front() +
                         ": the site file sets the devices; this option goes with --port or "
                         "--simulate");
    }
    // With --check a list is handed over, so that reading goes on past a problem and one run can
    // report several; an ordinary start passes null. p.given goes along to protect what the
    // command line has set.
    loadSiteFile(config.configPath, config, p.given, config.check ? &config.problems : nullptr);
    // The target may be left out when there is exactly one device to choose from. An id that was
    // given is compared with the devices later, in applyToDevices.
    if (config.run.write && !p.writeTo && config.run.devices.size() != 1) {
        throw UsageError("--write: the site file has several devices; name one with --write-to ID");
    }
}

// --port and --simulate: the one device of the options, or --meters of them
// at consecutive slaves and data ids.
void lineDevices(Parsing& p)
{
    DeviceConfig& dev = p.dev;
    const Source source = p.config.source;
    // A setting file replaces the demo setting whole; nothing is merged. With --port and no file,
    // the setting stays as DeviceConfig starts it.
    if (!p.settingPath.empty()) {
        dev.setting = readJsonFile(p.settingPath, "setting file");
        if (!dev.setting.isObject()) {
            throw UsageError("setting file " + p.settingPath + ": expected a JSON object");
        }
    } else if (source == Source::Simulate) {
        dev.setting = demoSetting();
    }
    // Done on the template before the loop below, so every copy carries the same warnings and the
    // rules are checked once, not once per meter.
    dev.settingWarnings = checkThresholdRules(dev.setting);
    if (p.meters > 1 && source != Source::Simulate) {
        throw UsageError("--meters goes with --simulate");
    }
    // Checks the last meter of the run. With --slave 240, 8 meters end at slave 247 and pass; 9
    // would need 248 and are refused. The data id is summed in long long: 4294967295 plus a second
    // meter gives 4294967296, which is caught, where 32-bit arithmetic would wrap round to 0. The
    // narrowing casts in the loop below depend on this.
    if (dev.slave + p.meters - 1 > kMaxSlave ||
        dev.dataId + static_cast<long long>(p.meters) - 1 > kMaxDataId) {
        throw UsageError("--meters: " + std::to_string(p.meters) + " meters from slave " +
                         std::to_string(dev.slave) + " and data id " + std::to_string(dev.dataId) +
                         " run past the last one");
    }
    // Skipped for --simulate, whose port isn't known yet: it is set later, outside this parser.
    if (source == Source::Port) {
        checkPort(dev.line, "--port");
    }
    // The first copy keeps the slave and data id of the options, and the following ones count up
    // together: --slave 5 --data-id 100 --meters 3 gives slaves 5, 6, 7 with ids 100, 101, 102.
    // All share the line settings of the template.
    for (long i = 0; i < p.meters; ++i) {
        DeviceConfig m = dev;
        m.slave = dev.slave + static_cast<int>(i);
        m.dataId = dev.dataId + static_cast<std::uint32_t>(i);
        // Called per copy, after the data id is set, because the check and its message go by that
        // id.
        checkRuleFile(m.dataId, m.setting, "device " + std::to_string(m.dataId));
        p.config.run.devices.push_back(m);
    }
}

// What the command line sets for every device, wherever they came from.
void applyToDevices(Parsing& p)
{
    velko_runner::RunConfig& run = p.config.run;
    for (auto& d : run.devices) {
        // Overrides what the site file set for the device. The casts to int lose nothing, as the
        // parse limited the values to 86400000 and 1000000.
        if (p.interval) {
            d.intervalMs = static_cast<int>(*p.interval);
        }
        if (p.offlineAfter) {
            d.offlineAfter = static_cast<int>(*p.offlineAfter);
        }
    }
    // An unknown id is refused at start-up, with a message that names it. Without --write-to, the
    // command's dataId is left as parseWrite returned it.
    if (p.writeTo) {
        const bool known =
            std::any_of(run.devices.begin(), run.devices.end(),
                        [&p](const DeviceConfig& d) { return d.dataId == *p.writeTo; });
        if (!known) {
            throw UsageError("--write-to: no device with data id " + std::to_string(*p.writeTo));
        }
        run.write->dataId = p.writeTo;
    }
}

}  // namespace

// Splits at the first "=" and then at each comma. "40=1,2" gives register 40 and the values 1 and
// 2, meant for registers 40 and 41. Nothing is trimmed or skipped: "40=1," has an empty second
// item, which goes to parseInteger like any other.
WriteCommand parseWrite(const std::string& text)
{
    const std::string what = "--write";
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw UsageError(what + ": expected REG=V[,V...], got \"" + text + "\"");
    }
    WriteCommand w;
    w.reg = static_cast<int>(parseInteger(text.substr(0, eq), 0, 65535, what + " register"));
    std::string rest = text.substr(eq + 1);
    std::size_t pos = 0;
    // Leaves after the item that has no comma behind it, so at least one value is stored whenever
    // the loop ends normally. For "1,2" the first turn takes "1" and moves pos to 2, the second
    // finds no comma and takes the rest.
    while (true) {
        const auto comma = rest.find(',', pos);
        const std::string item =
            rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        w.values.push_back(
            static_cast<std::uint16_t>(parseInteger(item, 0, 65535, what + " value")));
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    if (w.values.size() > static_cast<std::size_t>(kMaxWriteValues)) {
        throw UsageError(what + ": at most " + std::to_string(kMaxWriteValues) + " values");
    }
    // The last register is the first plus the count less one: 65535 with one value passes, with
    // two it would be 65536. The size is cast to a signed type so that the sum is compared as an
    // ordinary number.
    if (w.reg + static_cast<long>(w.values.size()) - 1 > 65535) {
        throw UsageError(what + ": the registers run past 65535");
    }
    return w;
}

// Parses nothing. The Parsing is there because the declarations bind their handlers to one, and
// none of those handlers runs.
std::string hostUsage()
{
    velko_common::OptionParser opts("velko-host", kHostHead, kHostTail);
    Parsing p;
    Declarations(opts, p).all();
    return opts.help();
}

// Callers should look at `help` and `version` first: with either set, the result comes back before
// any source is required, any combination checked or any device filled in.
HostConfig parseCommandLine(int argc, char** argv)
{
    velko_common::OptionParser opts("velko-host", kHostHead, kHostTail);
    Parsing p;
    Declarations(opts, p).all();
    // Must come before parse, which would otherwise meet --mqtt-password first, as an option
    // nobody declared, and the advice to use a file would be lost.
    refusePasswordOption(argc, argv);
    opts.parse(argc, argv);
    if (p.config.help || p.config.version) {
        return p.config;
    }
    // Has to precede checkCombinations, which refuses a missing source. With --simulate or --port
    // given, --check looks at those options and leaves the service's site file alone.
    if (p.config.check && p.config.source == Source::None) {
        p.config.source = Source::Config;
        p.config.configPath = kServiceSiteFile;
    }
    checkCombinations(p);
    if (p.config.source == Source::Config) {
        readSite(p);
    } else {
        lineDevices(p);
    }
    // Runs after either branch, since both end with run.devices filled, and command-line values
    // must be the last ones written.
    applyToDevices(p);
    // The lines' share for served requests, and the rounds they may be
    // answered from, go with the runner's configuration.
    p.config.run.servedShare = p.config.serve.busShare;
    // Copied after the site file has been read, because its values may have changed `serve`.
    // Rounds are kept only when the Modbus TCP face is on and may answer from a round of some age;
    // a roundMaxAgeMs of 0 turns that off.
    p.config.run.keepRounds = p.config.serve.enabled && p.config.serve.roundMaxAgeMs > 0;
    return p.config;
}

// Used by lineDevices when --simulate comes without --setting, and then checked by
// checkThresholdRules just like a setting read from a file.
Json::Value demoSetting()
{
    // Signal ids are demo values; the simulated phase A current swings
    // between 8 and 12 A, so its upper threshold raises and clears within a
    // minute.
    static const char kDemo[] = R"({
        "appSetting": {"b_mode": "5"},
        "thresholdSetting": {
            "ua": {"ID": "0418101", "SignalName": "A相电压",
                   "UpValue": "253", "UpReconverValue": "250", "UpAlarmLevel": "2",
                   "LowValue": "198", "LowReconverValue": "202", "LowAlarmLevel": "2"},
            "ia": {"ID": "0418102", "SignalName": "A相电流",
                   "UpValue": "11.5", "UpReconverValue": "11", "UpAlarmLevel": "3"},
            "f": {"ID": "0418103", "SignalName": "频率",
                  "UpValue": "50.5", "UpReconverValue": "50.3", "UpAlarmLevel": "2",
                  "LowValue": "49.5", "LowReconverValue": "49.7", "LowAlarmLevel": "2"},
            "t1": {"ID": "0418104", "SignalName": "第一路温度值",
                   "UpValue": "35", "UpReconverValue": "33", "UpAlarmLevel": "3"}
        }
    })";
    Json::CharReaderBuilder builder;
    // newCharReader hands over ownership of the reader, so the unique_ptr has to delete it.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // The end pointer leaves out the terminating zero that sizeof counts, so that the reader sees
    // the JSON text alone.
    reader->parse(kDemo, kDemo + sizeof kDemo - 1, &v, &errors);
    return v;
}

}  // namespace velko_config
