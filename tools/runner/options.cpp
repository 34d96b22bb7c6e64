/*
 * Turns the command line and the JSON site file into the one configuration the host runs on,
 * refusing values out of range or at odds with each other with a UsageError. declareOptions ties
 * each option to a handler that writes into a Parsing; parseCommandLine runs the handlers, checks
 * the options against each other, then fills the device list from loadSiteFile or from copies of
 * the one device described by options. The command line wins over the site file, so it must be
 * parsed before the file is read. hostUsage draws on the same declarations.
 */
#include "tools/runner/options.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <type_traits>

#include "tools/out/out_options.h"

namespace velko_runner {

using velko_cli::parseInteger;
using velko_cli::UsageError;

namespace {

const char kHostHead[] =
    "usage: velko-host (--simulate | --port DEVICE | --config FILE) [options]\n"
    "Loads the meter plug-in and polls its devices over Modbus-RTU; every completed\n"
    "round goes into the SQLite history and is shown on stdout.\n";

const char kHostTail[] =
    "Exit status: 0 done, 1 run-time failure or a write not acknowledged, 2 bad option\n"
    "or site file.\n";

// long long because 4294967295 does not fit a signed 32-bit type, which is what long is on some
// platforms.
constexpr long long kMaxDataId = 4294967295LL;  // unsigned 32-bit data id
constexpr long kMaxSlave = 247;                 // highest Modbus-RTU unicast address
// A minute. It bounds both --timeout and a site file's timeoutMs, so the two ways of describing a
// device accept the same values.
constexpr long kMaxTimeoutMs = 60000;
// 86400000 is well below the largest 32-bit int, 2147483647, which the casts to int for intervalMs
// rely on.
constexpr long kMaxIntervalMs = 86400000;   // a day
constexpr int kMaxWriteValues = 123;        // one Modbus write-multiple request
constexpr long kMaxOfflineAfter = 1000000;  // failed rounds before a device is offline

// Site and setting files are a few kilobytes; anything past this is not one
// (a device node such as /dev/zero would otherwise be read until memory ends).
constexpr std::size_t kMaxJsonFileBytes = 4 * 1024 * 1024;

// The whole file as text, refused when it cannot be read or is too large.
std::string readSmallFile(const std::string& path, const std::string& what)
{
    const std::string file = what + " " + path;
    // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal of the
    // process, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw UsageError(file + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat st {};
    // Opening a directory read-only succeeds and only the later read would fail, so it is caught
    // here with a plainer message. If fstat itself fails, the read loop goes on and reports any
    // error it meets.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        throw UsageError(file + ": is a directory");
    }
    std::string text;
    char buf[65536];
    while (true) {
        // Reads until end of file and does not rely on a size from fstat, so short reads and
        // sources without a known size work too. A read interrupted by a signal is simply
        // repeated.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The error text is taken before close, which may change errno.
            const std::string why = std::strerror(errno);
            close(fd);
            throw UsageError(file + ": cannot be read: " + why);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each chunk, so at most one buffer more than the limit is ever held. Exactly
        // 4194304 bytes still pass; an endless source that fills every 65536-byte read is refused
        // at the 65th, since 64 of them only reach the limit.
        if (text.size() > kMaxJsonFileBytes) {
            close(fd);
            throw UsageError(file + ": larger than " + std::to_string(kMaxJsonFileBytes >> 20) +
                             " MiB, not a site or setting file");
        }
    }
    close(fd);
    return text;
}

Json::Value readJsonFile(const std::string& path, const std::string& what)
{
    const std::string text = readSmallFile(path, what);
    Json::CharReaderBuilder builder;
    // Without this jsoncpp keeps the last of two equal keys in silence, and a setting given twice
    // in one object would lose its first value unnoticed.
    builder["rejectDupKeys"] = true;
    builder["allowComments"] = true;
    builder["failIfExtra"] = true;  // "{...} xyz" is not one JSON document
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Stays false when parse throws as well as when it returns false, so both kinds of failure end
    // in the one message below.
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception& e) {
        // The reader throws instead of failing on nesting past its depth limit.
        errors = e.what();
    }
    if (!parsed) {
        // jsoncpp reports "* Line 3, Column 5\n  message\n": keep it on one line.
        std::string oneLine;
        std::istringstream lines(errors);
        for (std::string l; std::getline(lines, l);) {
            const auto first = l.find_first_not_of(" *");
            if (first == std::string::npos) {
                continue;
            }
            if (!oneLine.empty()) {
                oneLine += ": ";
            }
            oneLine += l.substr(first);
        }
        throw UsageError(what + " " + path + ": not valid JSON: " + oneLine);
    }
    return root;
}

// A whole number in [min, max]. isInt64 first: jsoncpp holds 2^63 to 2^64-1
// as unsigned, and asking those for a signed value throws instead of failing.
long long jsonInteger(const Json::Value& v, long long min, long long max, const std::string& where)
{
    // jsoncpp counts a real number without a fraction as whole, so 5.0 passes for 5, while 5.5 and
    // the text "5" are refused. Both bounds are inclusive.
    if (!v.isInt64() || v.asInt64() < min || v.asInt64() > max) {
        throw UsageError(where + ": expected a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    return static_cast<long long>(v.asInt64());
}

// ----------------------------------------------------------- line tuning
// Retries, a pause between frames and RS-485 direction control: the same
// settings for --port and for a site file's device.
constexpr long kMaxRetries = 10;
// Ten seconds; the RTS delay below is bounded to one second, in microseconds. Both limits serve
// the options and the site file alike.
constexpr long kMaxFramePauseMs = 10000;
constexpr long kMaxRtsDelayUs = 1000000;
// Bounds --meters alone. parseCommandLine also checks where the addresses end: 32 meters from
// slave 216 end at 247 and pass, from slave 217 they would end at 248 and are refused.
constexpr long kMaxSimulatedMeters = 32;

// Takes the three words exactly as written, in lower case. The caller's text in `what` opens the
// message, so the same function can name either the option or the place in the site file.
RtsMode parseRts(const std::string& text, const std::string& what)
{
    if (text == "up") {
        return RtsMode::Up;
    }
    if (text == "down") {
        return RtsMode::Down;
    }
    if (text == "none") {
        return RtsMode::None;
    }
    throw UsageError(what + ": \"" + text + "\" is not up, down or none");
}

// The tuning keys of a site file's device.
const char* const kLineTuningKeys[] = {"retries", "framePauseMs", "rs485", "rts", "rtsDelayUs"};

// isString is asked first because asString would turn a number into text and throw on an array or
// object. Callers can count on a result that is not empty.
std::string jsonText(const Json::Value& v, const std::string& where)
{
    if (!v.isString() || v.asString().empty()) {
        throw UsageError(where + ": expected a non-empty text");
    }
    return v.asString();
}

// A key that is absent leaves its field at the default `line` came with. A new key needs a block
// here, an entry in kLineTuningKeys and that entry's index in the key list of loadSiteFile, or
// checkKeys refuses it as unknown.
void readLineTuning(const Json::Value& d, LineSettings& line, const std::string& where)
{
    if (d.isMember("retries")) {
        line.retries =
            static_cast<int>(jsonInteger(d["retries"], 0, kMaxRetries, where + ".retries"));
    }
    if (d.isMember("framePauseMs")) {
        line.pauseMs = static_cast<int>(
            jsonInteger(d["framePauseMs"], 0, kMaxFramePauseMs, where + ".framePauseMs"));
    }
    if (d.isMember("rs485")) {
        if (!d["rs485"].isBool()) {
            throw UsageError(where + ".rs485: expected true or false");
        }
        line.rs485 = d["rs485"].asBool();
    }
    if (d.isMember("rts")) {
        line.rts = parseRts(jsonText(d["rts"], where + ".rts"), where + ".rts");
    }
    if (d.isMember("rtsDelayUs")) {
        line.rtsDelayUs = static_cast<int>(
            jsonInteger(d["rtsDelayUs"], 0, kMaxRtsDelayUs, where + ".rtsDelayUs"));
    }
}
// ------------------------------------------------------- end line tuning

void checkKeys(const Json::Value& obj, const std::set<std::string>& known, const std::string& where)
{
    // A misspelt key is refused because it would otherwise leave the default in force without a
    // word. `obj` must already be known to be a JSON object, as both callers make sure: jsoncpp
    // does not list member names of other kinds of value, null apart.
    for (const auto& name : obj.getMemberNames()) {
        if (known.count(name) == 0) {
            throw UsageError(where + ": unknown key \"" + name + "\"");
        }
    }
}

}  // namespace

// Splits REG=V[,V...] at the first '=' and then at each comma. "40=1,2,3" gives reg 40 and the
// values 1, 2 and 3, meant for registers 40, 41 and 42. Each number must lie in 0 to 65535, which
// makes the cast to 16 bits lossless.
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
    while (true) {
        // The item ends at the next comma or, without one, at the end of the text. The loop leaves
        // only after handling an item, so even "40=" hands one, an empty text, to parseInteger.
        const auto comma = rest.find(',', pos);
        const std::string item =
            rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        w.values.push_back(
            static_cast<std::uint16_t>(parseInteger(item, 0, 65535, what + " value")));
        if (comma == std::string::npos) {
            break;
        }
        // After a trailing comma pos equals rest.size(), where substr still gives an empty text
        // and does not throw, so parseInteger gets to judge that item as well.
        pos = comma + 1;
    }
    if (w.values.size() > static_cast<std::size_t>(kMaxWriteValues)) {
        throw UsageError(what + ": at most " + std::to_string(kMaxWriteValues) + " values");
    }
    // The last register is reg + count - 1. One value at 65535 ends at 65535 and passes; two would
    // end at 65536 and are refused.
    if (w.reg + static_cast<long>(w.values.size()) - 1 > 65535) {
        throw UsageError(what + ": the registers run past 65535");
    }
    return w;
}

namespace {

// What the options fill in, before the checks that concern several of them.
struct Parsing {
    // The result under construction. Handlers write straight into it where a value needs no later
    // decision; the other fields hold what must wait until all options are known.
    CommandLine cl;
    DeviceConfig dev;  // the one device of --port or --simulate
    // Only the path is kept during the parse; parseCommandLine reads the file once the choice of
    // source has been checked.
    std::string settingPath;
    std::vector<std::string> lineOptions;  // given options that only --port/--simulate take
    // Tells a value given on the command line from the default in cl.run, which the value alone
    // cannot. loadSiteFile needs this to know whether the site file may set the history, and
    // keepGiven does the same for the rows kept.
    bool historyGiven = false;
    bool keepGiven = false;
    // Empty means not given, and each device then keeps its own interval. It cannot go straight
    // into the devices, because the list is filled only after the parse; the same holds for
    // offlineAfter.
    std::optional<long long> interval;
    std::optional<long long> offlineAfter;
    // Kept apart from cl.run.write because --write-to may stand before --write, whose handler
    // replaces the whole command. The two are joined at the end of parseCommandLine.
    std::optional<std::uint32_t> writeTo;
    long meters = 1;  // --simulate: meters on the simulated line
};

// Declares every option of velko-host. A new option is one block here: the
// call names it, its value and its help line, and says what it sets; checks
// that concern several options go into parseCommandLine after the parse.
void declareOptions(velko_cli::OptionParser& opts, Parsing& p)
{
    // Refuses a second source, with one message for the same option repeated and another for two
    // different ones. The handlers below hold a copy of this lambda, since they run after
    // declareOptions has returned; `p` is held by reference and must outlive the parse.
    const auto setSource = [&p](Source s, const std::string& opt) {
        if (p.cl.source == s) {
            throw UsageError(opt + " is given twice");
        }
        if (p.cl.source != Source::None) {
            throw UsageError(opt + ": choose one of --simulate, --port and --config");
        }
        p.cl.source = s;
    };
    // An option of the one device polled with --port or --simulate.
    const auto lineOption = [&opts, &p](const std::string& name, const std::string& value,
                                        const std::string& help,
                                        std::function<void(const std::string&)> set) {
        // The value is applied first and the name recorded after, so an option whose value is
        // refused is not noted. parseCommandLine uses the recorded names to refuse these options
        // beside --config. `name` and `set` are copied because the handler outlives this call.
        opts.option(name, value, help, [&p, name, set](const std::string& v) {
            set(v);
            p.lineOptions.push_back(name);
        });
    };
    const auto lineInteger = [&lineOption](const std::string& name, const std::string& value,
                                           const std::string& help, long long min, long long max,
                                           auto& target) {
        using T = std::remove_reference_t<decltype(target)>;
        // The range must fit the type of the target, as the cast checks nothing more. "--slave 12"
        // sets p.dev.slave to 12 and adds "--slave" to lineOptions. The target is held by
        // reference, so it has to be a field of the caller's Parsing and not a local.
        lineOption(name, value, help, [&target, name, min, max](const std::string& v) {
            target = static_cast<T>(parseInteger(v, min, max, name));
        });
    };

    opts.heading("What to poll, one of:");
    opts.flag("--simulate",
              "poll the built-in simulated meter on a pseudo-terminal,\n"
              "with a demo setting (threshold mode 5)",
              [setSource] { setSource(Source::Simulate, "--simulate"); });
    opts.option("--port", "DEVICE", "poll one meter on this serial device",
                [&p, setSource](const std::string& v) {
                    // The source is claimed first, so a second source throws before the port is
                    // overwritten.
                    setSource(Source::Port, "--port");
                    p.dev.line.port = v;
                });
    opts.option("--config", "FILE", "site file with one or more devices (see the README)",
                [&p, setSource](const std::string& v) {
                    setSource(Source::Config, "--config");
                    p.cl.configPath = v;
                });

    opts.heading("The meter of --port or --simulate:");
    // The limits written out here for baud, data bits and stop bits are repeated in loadSiteFile;
    // change them in both places, or a device would be accepted one way and refused the other.
    lineInteger("--baud", "N", "line speed (default 9600)", 300, 1000000, p.dev.line.baud);
    lineOption("--parity", "N|E|O", "parity (default N)", [&p](const std::string& v) {
        p.dev.line.parity = velko_cli::parseParity(v, "--parity");
    });
    lineInteger("--data-bits", "7|8", "data bits (default 8)", 7, 8, p.dev.line.dataBits);
    lineInteger("--stop-bits", "1|2", "stop bits (default 1)", 1, 2, p.dev.line.stopBits);
    lineInteger("--slave", "N", "slave address, 1-247 (default 1)", 1, kMaxSlave, p.dev.slave);
    lineInteger("--timeout", "MS", "response time-out (default 500)", 1, kMaxTimeoutMs,
                p.dev.timeoutMs);
    lineInteger("--data-id", "N", "the device's data id (default 1)", 0, kMaxDataId, p.dev.dataId);
    lineOption("--setting", "FILE", "the device's JSON setting (default {})",
               [&p](const std::string& v) { p.settingPath = v; });
    // A flag, so it does not pass through lineOption and is not in lineOptions; parseCommandLine
    // checks it against the source by itself.
    opts.flag("--line-timing", "with --simulate: replies take as long as on a real bus",
              [&p] { p.cl.lineTiming = true; });

    opts.heading("Tuning the line of --port or --simulate (a site file sets them per device):");
    {
        LineSettings& line = p.dev.line;
        lineInteger("--retries", "N", "tries again a read that failed on the line (default 0)", 0,
                    kMaxRetries, line.retries);
        lineInteger("--frame-pause", "MS", "silence kept after a reply before the next request", 0,
                    kMaxFramePauseMs, line.pauseMs);
        // lineOption is for options with a value, so this flag records its own name, which is what
        // gets it refused beside --config.
        opts.flag("--rs485", "switch the serial adapter to RS-485 mode", [&p] {
            p.dev.line.rs485 = true;
            p.lineOptions.push_back("--rs485");
        });
        lineOption("--rts", "up|down", "RS-485 direction control: RTS up or down while sending",
                   [&line](const std::string& v) { line.rts = parseRts(v, "--rts"); });
        lineInteger("--rts-delay", "US", "RTS set-up and hold time around a request, microseconds",
                    0, kMaxRtsDelayUs, line.rtsDelayUs);
        opts.integer("--meters", "N",
                     "with --simulate: N meters on the one simulated line, at\n"
                     "slaves --slave to --slave+N-1, data ids from --data-id on",
                     1, kMaxSimulatedMeters, p.meters);
    }

    opts.heading("Polling and the history:");
    opts.option("--plugin", "PATH", "the plug-in (default: libvelko.so beside velko-host)",
                [&p](const std::string& v) { p.cl.run.defaultPlugin = v; });
    opts.option("--interval", "MS", "polling interval, start to start (default 1000)",
                [&p](const std::string& v) {
                    p.interval = parseInteger(v, 1, kMaxIntervalMs, "--interval");
                });
    opts.integer("--rounds", "N", "stop after N completed rounds of every device", 1, 1000000000,
                 p.cl.run.rounds);
    opts.option("--history", "FILE", "SQLite history (default velko-history.db)",
                [&p](const std::string& v) {
                    // SQLite takes an empty file name as a temporary database that is deleted on
                    // closing, which would be no history at all.
                    if (v.empty()) {
                        throw UsageError("--history needs a file name");
                    }
                    p.cl.run.historyPath = v;
                    p.historyGiven = true;
                });
    opts.option("--keep", "N", "rows kept per device in the history (default 100000)",
                [&p](const std::string& v) {
                    p.cl.run.historyKeep =
                        static_cast<std::size_t>(parseInteger(v, 1, 1000000000, "--keep"));
                    p.keepGiven = true;
                });
    opts.option("--corrupt-history", "refuse|move-aside",
                "a damaged history at start: refuse to run (default), or\n"
                "rename it to FILE.corrupt-<time> and start a new one",
                [&p](const std::string& v) {
                    if (v == "refuse") {
                        p.cl.run.corruptHistory = velko_store::CorruptHistory::Refuse;
                    } else if (v == "move-aside") {
                        p.cl.run.corruptHistory = velko_store::CorruptHistory::MoveAside;
                    } else {
                        throw UsageError("--corrupt-history: expected refuse or move-aside, not '" +
                                         v + "'");
                    }
                });

    // Device state and which device a write goes to.
    opts.option("--offline-after", "N",
                "failed rounds in a row before a device is offline\n"
                "(default 3, or the site file's offlineAfter)",
                [&p](const std::string& v) {
                    p.offlineAfter = parseInteger(v, 1, kMaxOfflineAfter, "--offline-after");
                });
    // 0 is a valid data id, which is why writeTo is an optional and not a number with 0 standing
    // for none.
    opts.option("--write-to", "ID", "with --write: the device it goes to, by data id",
                [&p](const std::string& v) {
                    p.writeTo =
                        static_cast<std::uint32_t>(parseInteger(v, 0, kMaxDataId, "--write-to"));
                });

    opts.heading("Output:");
    opts.flag("--json",
              "JSON lines on stdout, each naming its device: the rounds\n"
              "with their snapshot, state changes, alarms, reports, writes",
              [&p] { p.cl.json = true; });

    opts.heading("Writing to the meter:");
    opts.option("--write", "REG=V[,V...]",
                "after the first round, write V to REG (several values:\n"
                "consecutive registers) and print the outcome",
                [&p](const std::string& v) { p.cl.run.write = parseWrite(v); });
    opts.integer("--write-every", "N", "with --write: write again after every N-th round", 1,
                 1000000000, p.cl.run.writeEvery);

    opts.heading("Data out (both off unless given here or in the site file):");
    {
        // Given here, an output's section in the site file is not read.
        auto& out = p.cl.run.out;
        // Wraps the options of the MQTT group so that each of them marks the group as given once
        // its value is accepted. parseCommandLine uses the mark to refuse details given without a
        // broker. `out` refers into `p`, so it stays valid for as long as `p` does.
        const auto mqtt = [&opts, &out](const std::string& name, const std::string& value,
                                        const std::string& help,
                                        std::function<void(const std::string&)> set) {
            opts.option(name, value, help, [&out, set](const std::string& v) {
                set(v);
                out.mqttGiven = true;
            });
        };
        mqtt("--mqtt", "HOST[:PORT]", "publish to this MQTT broker (port 1883 unless given)",
             [&out](const std::string& v) { velko_out::parseMqttBroker(v, out.mqtt); });
        mqtt("--mqtt-site", "NAME", "topic level under velko/ (default: the host name)",
             [&out](const std::string& v) { out.mqtt.site = v; });
        mqtt("--mqtt-client-id", "ID", "client id (default velko-host-SITE)",
             [&out](const std::string& v) { out.mqtt.clientId = v; });
        mqtt("--mqtt-user", "NAME", "log in to the broker as NAME",
             [&out](const std::string& v) { out.mqtt.user = v; });
        mqtt("--mqtt-password-file", "FILE", "the password: the first line of FILE",
             [&out](const std::string& v) { out.mqtt.passwordFile = v; });
        mqtt("--mqtt-ca-file", "FILE", "TLS, the broker's certificate checked against this CA",
             [&out](const std::string& v) { out.mqtt.caFile = v; });
        mqtt("--mqtt-snapshot-qos", "0|1", "QoS of the snapshots (default 1)",
             [&out](const std::string& v) {
                 out.mqtt.snapshotQos = velko_out::parseQos(v, "--mqtt-snapshot-qos");
             });
        opts.option("--http", "[ADDRESS:]PORT",
                    "serve the live page, its JSON and /metrics (address\n"
                    "127.0.0.1 unless given; port 0: any free port)",
                    [&out](const std::string& v) {
                        velko_out::parseHttpListen(v, out.http);
                        out.httpGiven = true;
                    });
    }

    opts.heading("The program:");
    opts.option("--driver-log", "FILE", "where the driver's own output goes (default stderr)",
                [&p](const std::string& v) {
                    if (v.empty()) {
                        throw UsageError("--driver-log needs a file name");
                    }
                    p.cl.driverLog = v;
                });
    opts.flag("--version", "the version, and nothing else", [&p] { p.cl.version = true; });
    opts.flag("--help", "this text", [&p] { p.cl.help = true; });
}

}  // namespace

// Declares the options against a Parsing that is thrown away: no handler runs, only the headings
// and help lines are used. The text therefore follows the declarations parseCommandLine works
// with.
std::string hostUsage()
{
    velko_cli::OptionParser opts("velko-host", kHostHead, kHostTail);
    Parsing p;
    declareOptions(opts, p);
    return opts.help();
}

// Works in a fixed order: parse, the early way out for --help and --version, checks between
// options, the device list, then the overrides that need that list. Throws UsageError at the first
// thing wrong.
CommandLine parseCommandLine(int argc, char** argv)
{
    velko_cli::OptionParser opts("velko-host", kHostHead, kHostTail);
    Parsing p;
    declareOptions(opts, p);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Runs before the parse so that this advice is given and not the parser's own complaint.
        // The test is for the exact word or the form with '=', so --mqtt-password-file does not
        // match. Values are looked at too, since each word is compared wherever it stands.
        if (word == "--mqtt-password" || word.rfind("--mqtt-password=", 0) == 0) {
            throw UsageError(
                "--mqtt-password: a password on the command line is seen by every "
                "user; put it in a file and give --mqtt-password-file");
        }
    }
    opts.parse(argc, argv);
    CommandLine& cl = p.cl;
    DeviceConfig& dev = p.dev;
    // Must come before the checks below: "velko-host --help" names no source and would otherwise
    // be refused as having nothing to poll.
    if (cl.help || cl.version) {
        return cl;
    }
    if (cl.source == Source::None) {
        throw UsageError("nothing to poll: give --simulate, --port DEVICE or --config FILE");
    }
    // The option takes 1 or more, so a value above 0 shows that a repeat was asked for.
    if (cl.run.writeEvery > 0 && !cl.run.write) {
        throw UsageError("--write-every goes with --write");
    }
    if (p.writeTo && !cl.run.write) {
        throw UsageError("--write-to goes with --write");
    }
    if (cl.lineTiming && cl.source != Source::Simulate) {
        throw UsageError("--line-timing goes with --simulate");
    }
    if (cl.run.out.mqttGiven && !cl.run.out.mqtt.enabled) {
        throw UsageError("the --mqtt-... options go with --mqtt HOST");
    }
    if (cl.source == Source::Config) {
        if (!p.lineOptions.empty()) {
            throw UsageError(p.lineOptions.front() +
                             ": the site file sets the devices; this option goes with --port or "
                             "--simulate");
        }
        // The two flags let the history options win over the site file; the other values in cl.run
        // that the command line has set are weighed inside.
        loadSiteFile(cl.configPath, cl.run, p.historyGiven, p.keepGiven);
        // loadSiteFile refuses an empty device list, so a size other than 1 means several, and the
        // write would have no definite target.
        if (cl.run.write && !p.writeTo && cl.run.devices.size() != 1) {
            throw UsageError(
                "--write: the site file has several devices; name one with --write-to ID");
        }
    } else {
        // A setting file given by name wins, for --simulate too. Without one the simulated meter
        // gets the demo setting, while a device on --port keeps the default of DeviceConfig.
        if (!p.settingPath.empty()) {
            dev.setting = readJsonFile(p.settingPath, "setting file");
            if (!dev.setting.isObject()) {
                throw UsageError("setting file " + p.settingPath + ": expected a JSON object");
            }
        } else if (cl.source == Source::Simulate) {
            dev.setting = demoSetting();
        }
        if (p.meters > 1 && cl.source != Source::Simulate) {
            throw UsageError("--meters goes with --simulate");
        }
        // Checks the last address and the last data id before any device is made. From slave 240,
        // 8 meters end at 247 and pass, 9 do not. The count is widened to long long so that a data
        // id near 4294967295 cannot wrap round to a small number and slip through.
        if (dev.slave + p.meters - 1 > kMaxSlave ||
            dev.dataId + static_cast<long long>(p.meters) - 1 > kMaxDataId) {
            throw UsageError("--meters: " + std::to_string(p.meters) + " meters from slave " +
                             std::to_string(dev.slave) + " and data id " +
                             std::to_string(dev.dataId) + " run past the last one");
        }
        // Each meter is a full copy of the described device, line and setting included; only slave
        // and data id count up. The first keeps the given numbers, so with the default of one
        // meter this adds the device unchanged.
        for (long i = 0; i < p.meters; ++i) {
            DeviceConfig m = dev;
            m.slave = dev.slave + static_cast<int>(i);
            m.dataId = dev.dataId + static_cast<std::uint32_t>(i);
            cl.run.devices.push_back(m);
        }
    }
    // Applied after the list is filled, so --interval replaces even an intervalMs that the site
    // file set for a single device. --offline-after below works the same way.
    if (p.interval) {
        for (auto& d : cl.run.devices) {
            d.intervalMs = static_cast<int>(*p.interval);
        }
    }
    if (p.offlineAfter) {
        for (auto& d : cl.run.devices) {
            d.offlineAfter = static_cast<int>(*p.offlineAfter);
        }
    }
    // cl.run.write holds a value here, because --write-to without --write was refused above. The
    // id is looked up in the finished list, so it may name any of the simulated meters as well as
    // a device of the site file.
    if (p.writeTo) {
        const bool known =
            std::any_of(cl.run.devices.begin(), cl.run.devices.end(),
                        [&p](const DeviceConfig& d) { return d.dataId == *p.writeTo; });
        if (!known) {
            throw UsageError("--write-to: no device with data id " + std::to_string(*p.writeTo));
        }
        cl.run.write->dataId = p.writeTo;
    }
    return cl;
}

// Adds the file's devices to run.devices and fills in the common values the command line left
// open. Messages carry the file and the place in it, such as "devices[2].baud", with devices
// counted from 0.
void loadSiteFile(const std::string& path, RunConfig& run, bool historyGiven, bool keepGiven)
{
    const Json::Value root = readJsonFile(path, "site file");
    const std::string file = "site file " + path;
    if (!root.isObject()) {
        throw UsageError(file + ": expected a JSON object");
    }
    checkKeys(root, {"plugin", "history", "historyKeep", "devices", "mqtt", "http"}, file);
    velko_out::loadOutSettings(root, run.out, file);
    // The command line has been parsed by now, so a plug-in path already present came from
    // --plugin and stays. The file's key is then not read, just as history and historyKeep are
    // passed over when their flags are set.
    if (root.isMember("plugin") && run.defaultPlugin.empty()) {
        run.defaultPlugin = jsonText(root["plugin"], file + ": plugin");
    }
    if (root.isMember("history") && !historyGiven) {
        run.historyPath = jsonText(root["history"], file + ": history");
    }
    if (root.isMember("historyKeep") && !keepGiven) {
        run.historyKeep = static_cast<std::size_t>(
            jsonInteger(root["historyKeep"], 1, 1000000000, file + ": historyKeep"));
    }
    // On a const value a missing key yields a null value and inserts nothing, so a file without
    // "devices" ends in the same message as an empty or wrongly typed one.
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty()) {
        throw UsageError(file + ": \"devices\" must be a non-empty array");
    }
    // Data ids must be unique over the whole file, not just per port: --write-to picks its device
    // by this number alone.
    std::set<std::uint32_t> ids;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const Json::Value& d = devices[i];
        const std::string where = file + ": devices[" + std::to_string(i) + "]";
        if (!d.isObject()) {
            throw UsageError(where + ": expected a JSON object");
        }
        // Checked before any value is read, so a misspelt optional key is reported and not taken
        // as absent. A new device key has to be listed here as well as read below.
        checkKeys(d,
                  {"dataId", "plugin", "port", "baud", "parity", "dataBits", "stopBits", "slave",
                   "timeoutMs", "intervalMs", "offlineAfter", "setting", kLineTuningKeys[0],
                   kLineTuningKeys[1], kLineTuningKeys[2], kLineTuningKeys[3], kLineTuningKeys[4]},
                  where);
        // Starts from the defaults of DeviceConfig, which stay in place for each optional key that
        // is left out. Only dataId and port are required.
        DeviceConfig dev;
        if (!d.isMember("dataId")) {
            throw UsageError(where + ": \"dataId\" is missing");
        }
        if (!d.isMember("port")) {
            throw UsageError(where + ": \"port\" is missing");
        }
        dev.dataId =
            static_cast<std::uint32_t>(jsonInteger(d["dataId"], 0, kMaxDataId, where + ".dataId"));
        if (!ids.insert(dev.dataId).second) {
            throw UsageError(where + ": data id " + std::to_string(dev.dataId) + " is used twice");
        }
        dev.line.port = jsonText(d["port"], where + ".port");
        if (d.isMember("plugin")) {
            dev.plugin = jsonText(d["plugin"], where + ".plugin");
        }
        if (d.isMember("baud")) {
            dev.line.baud = static_cast<int>(jsonInteger(d["baud"], 300, 1000000, where + ".baud"));
        }
        if (d.isMember("parity")) {
            const std::string p = jsonText(d["parity"], where + ".parity");
            dev.line.parity = velko_cli::parseParity(p, where + ".parity");
        }
        if (d.isMember("dataBits")) {
            dev.line.dataBits =
                static_cast<int>(jsonInteger(d["dataBits"], 7, 8, where + ".dataBits"));
        }
        if (d.isMember("stopBits")) {
            dev.line.stopBits =
                static_cast<int>(jsonInteger(d["stopBits"], 1, 2, where + ".stopBits"));
        }
        if (d.isMember("slave")) {
            dev.slave = static_cast<int>(jsonInteger(d["slave"], 1, kMaxSlave, where + ".slave"));
        }
        if (d.isMember("timeoutMs")) {
            dev.timeoutMs = static_cast<int>(
                jsonInteger(d["timeoutMs"], 1, kMaxTimeoutMs, where + ".timeoutMs"));
        }
        if (d.isMember("intervalMs")) {
            dev.intervalMs = static_cast<int>(
                jsonInteger(d["intervalMs"], 1, kMaxIntervalMs, where + ".intervalMs"));
        }
        // All line settings must be in dev.line before the comparison with the earlier devices
        // below, or a difference in a late one would go unseen.
        readLineTuning(d, dev.line, where);
        if (d.isMember("offlineAfter")) {
            dev.offlineAfter = static_cast<int>(
                jsonInteger(d["offlineAfter"], 1, kMaxOfflineAfter, where + ".offlineAfter"));
        }
        if (d.isMember("setting")) {
            if (!d["setting"].isObject()) {
                throw UsageError(where + ".setting: expected a JSON object");
            }
            dev.setting = d["setting"];
        }
        // run.devices holds the devices accepted so far, so each pair is compared once. Devices
        // may share a port only with matching line settings and different slaves: slaves 1 and 2
        // on one port pass, 1 and 1 do not. Leaving out "slave" in both also collides, as both
        // keep the same default. Ports are compared as text.
        for (const auto& other : run.devices) {
            if (other.line.port != dev.line.port) {
                continue;
            }
            if (!other.line.sameLine(dev.line)) {
                throw UsageError(where + ": " + dev.line.port +
                                 " is set up differently for data id " +
                                 std::to_string(other.dataId));
            }
            if (other.slave == dev.slave) {
                throw UsageError(where + ": slave " + std::to_string(dev.slave) + " on " +
                                 dev.line.port + " is used twice");
            }
        }
        // Added only after the loop above, so that a device is not compared with itself.
        run.devices.push_back(dev);
    }
}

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
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // sizeof counts the terminating NUL of the literal, and the -1 keeps it out of the text given
    // to the reader. The length is in bytes, so the multi-byte signal names are covered in full.
    reader->parse(kDemo, kDemo + sizeof kDemo - 1, &v, &errors);
    return v;
}

}  // namespace velko_runner
