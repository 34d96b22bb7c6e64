// The option parser both programs share, and velko-host's command line on it:
// what a command line sets, in which order, and the one-line message of every
// way it can be wrong.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/common/cli.h"
#include "tools/config/command_line.h"
#include "tools/config/json_file.h"
#include "tools/config/out_options.h"

namespace {

using velko_common::OptionParser;
using velko_common::UsageError;

// The pointers point into the strings of `args` and nothing is copied, so `args` has to outlive
// the result and must not grow or change while it is in use. The reference is not const because
// the parsers take `char*`. No null pointer follows the last entry, so a parser has to go by the
// count it is given.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return argv;
}

// The message of the UsageError `run` throws, or "accepted".
std::string refusal(const std::function<void()>& run)
{
    // Only UsageError is turned into text. Any other exception leaves this function and fails the
    // test that called it, so a wrong error type cannot pass for a refusal.
    try {
        run();
    } catch (const UsageError& e) {
        return e.what();
    }
    // A command line that is taken by mistake then shows up as a readable mismatch: no expected
    // message equals this word or is contained in it.
    return "accepted";
}

// A small program: two value options, a number, a switch. Every handler
// appends what it saw, so the order and the repeats show.
struct Toy {
    // The handlers capture `this`, so a Toy has to stay where it was built: the handlers of a copy
    // would still append to the `seen` of the first one. The members declared below are already
    // initialised when this body runs.
    Toy()
    {
        opts.option("--name", "TEXT", "a name",
                    [this](const std::string& v) { seen.push_back("name=" + v); });
        opts.option("--item", "TEXT", "collected, may repeat",
                    [this](const std::string& v) { seen.push_back("item=" + v); });
        // This option has no handler that appends to `seen`; the parsed number lands in `count`.
        // Both bounds belong to the shown range: -5 is accepted by the negativeNumber case and 6
        // is refused by numberOutOfRange.
        opts.integer("--count", "N", "a number", -5, 5, count);
        opts.flag("--loud", "a switch", [this] { seen.push_back("loud"); });
    }
    // Takes the arguments by value because it adds to them and hands out writable pointers to
    // them. `seen` is not cleared between calls, so each case needs a new Toy.
    std::vector<std::string> run(std::vector<std::string> args)
    {
        // The first entry stands for the program name, which the parser does not treat as an
        // argument. Without it the first real argument would be lost. The insertion has to come
        // before argvOf, since it moves the strings the pointers would refer to.
        args.insert(args.begin(), "toy");
        auto argv = argvOf(args);
        opts.parse(static_cast<int>(argv.size()), argv.data());
        return seen;
    }
    OptionParser opts{"toy", "usage: toy\n", "end\n"};
    std::vector<std::string> seen;
    int count = 0;
};

// One command line the parser accepts. `seen` is what the handlers should have appended, and
// `count` is the final number, which stays 0 when --count is not given. `name` becomes part of the
// test's name, so it has to be unique in its list and made of letters and digits.
struct GoodToy {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> seen;
    int count;
};

class ToyAccepts : public testing::TestWithParam<GoodToy> {};

TEST_P(ToyAccepts, HandlersSeeTheValuesInCommandLineOrder)
{
    Toy toy;
    // The parse happens inside this call, so the check of `count` has to come after it.
    EXPECT_EQ(toy.run(GetParam().args), GetParam().seen);
    EXPECT_EQ(toy.count, GetParam().count);
}

// The less obvious cases: "--name=x=y" is split at the first equals sign only, so the value is
// "x=y". An empty separate argument is a valid value, while "--name=" in the list of refusals is
// not. An option that needs a value takes the next argument whatever it looks like, so in "--name
// --loud" the switch's handler does not run.
INSTANTIATE_TEST_SUITE_P(
    Parser, ToyAccepts,
    testing::Values(
        GoodToy{"nothing", {}, {}, 0},
        GoodToy{"order", {"--item", "b", "--loud", "--name", "a"}, {"item=b", "loud", "name=a"}, 0},
        GoodToy{"repeats",
                {"--item", "1", "--item", "2", "--item", "3"},
                {"item=1", "item=2", "item=3"},
                0},
        GoodToy{"equalsForm", {"--name=x=y", "--count=3"}, {"name=x=y"}, 3},
        GoodToy{"emptyValue", {"--name", ""}, {"name="}, 0},
        GoodToy{"valueThatLooksLikeAnOption", {"--name", "--loud"}, {"name=--loud"}, 0},
        GoodToy{"negativeNumber", {"--count", "-5"}, {}, -5},
        GoodToy{"lastNumberWins", {"--count", "1", "--count", "2"}, {}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One command line the parser refuses. The text is compared in full, so any change of wording in
// the parser has to be made here too.
struct BadToy {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // the whole message
};

class ToyRefuses : public testing::TestWithParam<BadToy> {};

TEST_P(ToyRefuses, WithOneLineNamingTheProblem)
{
    Toy toy;
    // What `run` returns is dropped, since only the exception matters here.
    EXPECT_EQ(refusal([&toy] { toy.run(GetParam().args); }), GetParam().message);
}

// 18446744073709551616 is 2 to the power 64: arithmetic that wrapped at 64 bits would make it 0,
// which lies within -5 to 5, so the overflow itself has to be noticed. The newline and the escape
// byte come back as \x0a and \x1b, which keeps the message on one line. After "--" even "--loud"
// counts as a plain word, and this parser takes none. For "--colour=red" the message names the
// option without its value.
INSTANTIATE_TEST_SUITE_P(
    Parser, ToyRefuses,
    testing::Values(
        BadToy{
            "unknownOption", {"--loud", "--colour", "red"}, "unknown option --colour (see --help)"},
        BadToy{"unknownWithValue", {"--colour=red"}, "unknown option --colour (see --help)"},
        BadToy{"unknownShort", {"-x"}, "unknown option -x (see --help)"},
        BadToy{"strayWord", {"--loud", "extra"}, "unexpected argument \"extra\" (see --help)"},
        BadToy{"afterDoubleDash", {"--", "--loud"}, "unexpected argument \"--loud\" (see --help)"},
        BadToy{"missingValue", {"--loud", "--name"}, "--name needs a value"},
        BadToy{"missingAfterEquals", {"--name="}, "--name needs a value"},
        BadToy{"numberNotANumber",
               {"--count", "two"},
               "--count: \"two\" is not a number from -5 to 5"},
        BadToy{"numberOutOfRange", {"--count", "6"}, "--count: \"6\" is not a number from -5 to 5"},
        BadToy{"numberPast64Bits",
               {"--count", "18446744073709551616"},
               "--count: \"18446744073709551616\" is not a number from -5 to 5"},
        BadToy{"controlCharactersShowEscaped",
               {"--count", "1\n2\x1b"},
               "--count: \"1\\x0a2\\x1b\" is not a number from -5 to 5"},
        BadToy{"flagWithValue", {"--loud=yes"}, "--loud: a switch takes no value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the layout character by character. A newline inside a text continues in the same column as
// the first line, and an option too wide for the left column puts its text on the line below. The
// heading stands between the usage line and the options because it was added before them. The
// handlers are empty since help() only prints.
TEST(Parser, HelpListsTheOptionsInOrderWithAlignedText)
{
    OptionParser opts{"toy", "usage: toy\n", "end\n"};
    opts.heading("Group:");
    opts.option("--a", "N", "first line\nsecond line", [](const std::string&) {});
    opts.option("--a-very-long-option-name", "VALUE", "text", [](const std::string&) {});
    opts.flag("--help", "this text", [] {});
    EXPECT_EQ(opts.help(),
              "usage: toy\n"
              "Group:\n"
              "  --a N                  first line\n"
              "                         second line\n"
              "  --a-very-long-option-name VALUE\n"
              "                         text\n"
              "  --help                 this text\n"
              "end\n");
}

// Only "--help" is registered, yet "-h" reaches its handler. Other short forms get no such
// treatment: "-x" is refused as unknown in the list above.
TEST(Parser, ShortHelpIsTheHelpSwitch)
{
    bool help = false;
    OptionParser opts{"toy", "", ""};
    opts.flag("--help", "this text", [&help] { help = true; });
    std::vector<std::string> args{"toy", "-h"};
    auto argv = argvOf(args);
    // The count is written out and has to match the two strings in `args`.
    opts.parse(2, argv.data());
    EXPECT_TRUE(help);
}

// ------------------------------------------------------------ velko-host

velko_config::HostConfig host(std::vector<std::string> args)
{
    // As in Toy::run, the program name goes in before the pointers are taken. A UsageError from
    // the parse passes through, which is what lets refusal() wrap calls to this helper.
    args.insert(args.begin(), "velko-host");
    auto argv = argvOf(args);
    // The result outlives both `args` and `argv`, which are gone on return, so nothing in it may
    // point at their characters.
    return velko_config::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(HostCommandLine, EqualsFormAndRepeatsActLikeSeparateValues)
{
    // For --interval the last value wins, 300 over 100, and a repeated switch is harmless. That
    // does not hold for every option: a second --port is refused, as the portTwice case shows.
    const auto cl = host({"--port=/dev/ttyS1", "--baud=19200", "--interval", "100", "--interval",
                          "300", "--json", "--json"});
    // An ASSERT rather than an EXPECT, because indexing an empty list below would be undefined
    // behaviour.
    ASSERT_EQ(cl.run.devices.size(), 1u);
    EXPECT_EQ(cl.run.devices[0].line.port, "/dev/ttyS1");
    EXPECT_EQ(cl.run.devices[0].line.baud, 19200);
    EXPECT_EQ(cl.run.devices[0].intervalMs, 300);
    EXPECT_TRUE(cl.json);
}

TEST(HostCommandLine, APortIsASerialDeviceOrAGateway)
{
    // The last path ends in a colon and a digit, much like host:port, but has to stay a device
    // path. The IPv6 address needs its brackets to keep its own colons apart from the port's. A
    // bare "gw1:502" is neither form and is refused in the list at the end.
    for (const char* port : {"/dev/ttyUSB0", "tcp://gw1:502", "rtu+tcp://10.1.2.3:4001",
                             "tcp://[fe80::1]:502", "/dev/serial/by-id/usb-FTDI:1"}) {
        // Adds the port to any failure message in this round of the loop, the failed ASSERT
        // included.
        SCOPED_TRACE(port);
        const auto cl = host({"--port", port});
        ASSERT_EQ(cl.run.devices.size(), 1u);
        EXPECT_EQ(cl.run.devices[0].line.port, port);
    }
}

TEST(HostCommandLine, HelpNeedsNothingElseAndListsEveryOption)
{
    // No --simulate, --port or --config is given here, so asking for help must not run into the
    // checks on the rest of the command line.
    EXPECT_TRUE(host({"--help"}).help);
    EXPECT_TRUE(host({"-h"}).help);
    const std::string text = velko_config::hostUsage();
    for (const char* opt : {"--simulate", "--port PORT", "--config FILE", "--baud N",
                            "--write REG=V[,V...]", "--driver-log FILE", "--help"}) {
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
    }
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(text.rfind("usage: velko-host", 0), 0u);
}

TEST(HostCommandLine, HttpAccessAndLimitsFromOptionsAndFromTheSiteFile)
{
    const auto defaults = host({"--simulate", "--http", "8080"}).out.http;
    EXPECT_EQ(defaults.address, "127.0.0.1");
    EXPECT_EQ(defaults.tokenFile, "");
    EXPECT_EQ(defaults.certFile, "");
    EXPECT_EQ(defaults.maxConnections, 64);
    EXPECT_EQ(defaults.maxClientConnections, 8);

    const auto given = host({"--simulate", "--http", "0.0.0.0:8443", "--http-token-file",
                             "/etc/velko/http-token", "--http-cert-file", "/etc/velko/cert.pem",
                             "--http-key-file", "/etc/velko/key.pem", "--http-max-connections=100",
                             "--http-max-client-connections", "4"})
                           .out.http;
    EXPECT_EQ(given.address, "0.0.0.0");
    EXPECT_EQ(given.port, 8443);
    EXPECT_EQ(given.tokenFile, "/etc/velko/http-token");
    EXPECT_EQ(given.certFile, "/etc/velko/cert.pem");
    EXPECT_EQ(given.keyFile, "/etc/velko/key.pem");
    EXPECT_EQ(given.maxConnections, 100);
    EXPECT_EQ(given.maxClientConnections, 4);

    // The brackets in "[::1]:8443" only separate the address from the port; the stored address is
    // "::1" without them.
    Json::Value section;
    Json::Reader().parse(R"({"listen": "[::1]:8443", "tokenFile": "t", "certFile": "c",
                             "keyFile": "k", "maxConnections": 10, "maxClientConnections": 2})",
                         section);
    velko_sinks::HttpSettings site;
    velko_config::loadHttpSettings(section, site, "site.json: http");
    // Compares the whole struct at once. The values go by the order of the members, so a member
    // added or moved in HttpSettings means changing this line. `trendKeys` is copied from the
    // result itself and so is not really checked here.
    EXPECT_TRUE(site == (velko_sinks::HttpSettings{true, "::1", 8443, site.trendKeys, 120, "t", "c",
                                                   "k", 10, 2}));
    // The third argument of loadHttpSettings starts each message; a fault in one key adds a dot
    // and the key, while the rule about the certificate pair names the section alone.
    const struct {
        const char* json;
        const char* message;
    } bad[] = {
        {R"({"token": "abc"})", "site.json: http.token: a token is not kept in the site file; "
                                "put it in a file only velko-host can read and name it in "
                                "\"tokenFile\""},
        {R"({"keyFile": "k"})", "site.json: http: certFile and keyFile go together"},
        {R"({"maxConnections": 1})",
         "site.json: http.maxConnections: expected a whole number from 2 to 512"},
        {R"({"tokenFile": ""})", "site.json: http.tokenFile: expected a non-empty text"},
    };
    for (const auto& b : bad) {
        Json::Reader().parse(b.json, section);
        // New settings for each case, so that nothing an earlier section stored can affect the
        // next one.
        velko_sinks::HttpSettings s;
        EXPECT_EQ(refusal([&] { velko_config::loadHttpSettings(section, s, "site.json: http"); }),
                  b.message);
    }
}

// How fast a backlog goes out: the default, the option, the site file's
// setting, and the option over the site file.
TEST(HostCommandLine, TheReplayRateComesFromTheOptionOrTheSiteFile)
{
    TempDir dir;
    const std::string site = dir.write(
        "site.json",
        R"({"mqtt":{"host":"broker","replayRate":7},"devices":[{"dataId":1,"port":"/dev/null"}]})");
    // The rows go from the built-in default of 100 to the option, the site file and then both
    // together, where the option's 3 has to beat the file's 7.
    const struct {
        std::vector<std::string> args;
        int rate;
    } cases[] = {
        {{"--simulate", "--mqtt", "broker"}, 100},
        {{"--simulate", "--mqtt", "broker", "--mqtt-replay-rate", "25"}, 25},
        {{"--config", site}, 7},
        {{"--config", site, "--mqtt", "other", "--mqtt-replay-rate", "3"}, 3},
    };
    for (const auto& c : cases) {
        const auto cl = host(c.args);
        EXPECT_TRUE(cl.out.mqtt.enabled);
        // The last argument labels a failing row.
        EXPECT_EQ(cl.out.mqtt.replayRate, c.rate) << c.args.back();
    }
    const std::string slow = dir.write(
        "slow.json", R"({"mqtt":{"replayRate":0},"devices":[{"dataId":1,"port":"/dev/null"}]})");
    // Only the name of the setting is looked for, so the wording of the message is free to change.
    // A rate of 0 that was taken would give "accepted", which does not contain it.
    EXPECT_NE(refusal([&] {
                  host({"--config", slow});
              }).find("mqtt.replayRate"),
              std::string::npos);
}

// Home Assistant discovery: off by default, on by the option or the site
// file's mqtt switch, with its prefix.
TEST(HostCommandLine, HomeAssistantDiscoveryFromTheOptionOrTheSiteFile)
{
    TempDir dir;
    const std::string site = dir.write(
        "site.json", R"({"mqtt":{"host":"broker","homeAssistant":true,"homeAssistantPrefix":"ha/x"},)"
                     R"("devices":[{"dataId":1,"port":"/dev/null"}]})");
    // In the last row --mqtt on the command line replaces more than the site file's host:
    // discovery goes from on back to off and the prefix from "ha/x" back to "homeassistant".
    // Whoever names another broker has to ask for discovery again.
    const struct {
        std::vector<std::string> args;
        bool on;
        const char* prefix;
    } cases[] = {
        {{"--simulate", "--mqtt", "broker"}, false, "homeassistant"},
        {{"--simulate", "--mqtt", "broker", "--mqtt-home-assistant"}, true, "homeassistant"},
        {{"--simulate", "--mqtt", "broker", "--mqtt-home-assistant", "--mqtt-home-assistant-prefix",
          "hass"},
         true, "hass"},
        {{"--config", site}, true, "ha/x"},
        {{"--config", site, "--mqtt", "other"}, false, "homeassistant"},
    };
    for (const auto& c : cases) {
        const auto cl = host(c.args);
        EXPECT_EQ(cl.out.mqtt.homeAssistant, c.on) << c.args.back();
        EXPECT_EQ(cl.out.mqtt.homeAssistantPrefix, c.prefix) << c.args.back();
    }
    const std::string text = dir.write(
        "text.json",
        R"({"mqtt":{"homeAssistant":"yes"},"devices":[{"dataId":1,"port":"/dev/null"}]})");
    // The text "yes" is not converted to a boolean. The message starts with the path of the file,
    // so the expected text is put together from the path the temporary directory gave.
    EXPECT_EQ(refusal([&] { host({"--config", text}); }),
              "site file " + text + ": mqtt.homeAssistant: expected true or false");
    EXPECT_EQ(refusal([] { host({"--simulate", "--mqtt-home-assistant"}); }),
              "the --mqtt-... options go with --mqtt HOST");
}

// The site file's SHA-256 is of its bytes as read (the digests from
// sha256sum); without a site file there is none.
TEST(HostCommandLine, TheSiteFilesHashIsOfItsBytesAsRead)
{
    TempDir dir;
    // The final newline is part of what is hashed. Any change to this literal, even a space, needs
    // a new digest below.
    const std::string site =
        dir.write("site.json", "{\"devices\":[{\"dataId\":1,\"port\":\"/dev/null\"}]}\n");
    EXPECT_EQ(host({"--config", site}).siteSha256,
              "54464b4ef1d5a712a5a1a1b67715341f7a866a7c5cadbd3d697fc81d701e0cab");
    EXPECT_EQ(host({"--simulate"}).siteSha256, "");
    // The well-known digest of zero bytes checks the hash function on its own, with no file
    // involved.
    EXPECT_EQ(velko_config::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The log level and the driver log: the defaults, the options, the site
// file's keys, the options over the site file; a level that is none refused
// with its place.
TEST(HostCommandLine, TheLogLevelAndTheDriverLogFromTheOptionsOrTheSiteFile)
{
    using velko_common::Priority;
    TempDir dir;
    const std::string site = dir.write(
        "site.json", R"({"logLevel":"debug","driverLog":"driver.log",)"
                     R"("devices":[{"dataId":1,"port":"/dev/null"}]})");
    // The fourth row expects "driver.log" just as the site file has it, not joined to the
    // directory of that file. In the fifth row both options win over the file's "debug" and
    // "driver.log".
    const struct {
        std::vector<std::string> args;
        Priority level;
        const char* driverLog;
    } cases[] = {
        {{"--simulate"}, Priority::Info, ""},
        {{"--simulate", "--log-level", "warning", "--driver-log", "d.log"}, Priority::Warning,
         "d.log"},
        {{"--simulate", "--log-level=error"}, Priority::Error, ""},
        {{"--config", site}, Priority::Debug, "driver.log"},
        {{"--config", site, "--log-level", "notice", "--driver-log", "other.log"},
         Priority::Notice, "other.log"},
    };
    for (const auto& c : cases) {
        const auto cl = host(c.args);
        EXPECT_EQ(cl.logLevel, c.level) << c.args.back();
        EXPECT_EQ(cl.driverLog, c.driverLog) << c.args.back();
    }
    EXPECT_EQ(refusal([] { host({"--simulate", "--log-level", "verbose"}); }),
              "--log-level: \"verbose\" is not error, warning, notice, info or debug");
    const std::string loud = dir.write(
        "loud.json", R"({"logLevel":"LOUD","devices":[{"dataId":1,"port":"/dev/null"}]})");
    // The same list of levels as for the option above, but the start names the file and the key in
    // place of "--log-level".
    EXPECT_EQ(refusal([&] { host({"--config", loud}); }),
              "site file " + loud + ": logLevel: \"LOUD\" is not error, warning, notice, info or "
              "debug");
    const std::string number = dir.write(
        "number.json", R"({"logLevel":7,"devices":[{"dataId":1,"port":"/dev/null"}]})");
    // A number is refused as well; just the key's name is required in the message, not its exact
    // wording.
    EXPECT_NE(refusal([&] { host({"--config", number}); }).find("logLevel"), std::string::npos);
}

// One velko-host command line that is refused, with its full message. As with BadToy, `name` ends
// up in the test's name.
struct BadHost {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class HostRefuses : public testing::TestWithParam<BadHost> {};

TEST_P(HostRefuses, WithItsMessage)
{
    EXPECT_EQ(refusal([] { host(GetParam().args); }), GetParam().message);
}

// No test here writes x.json, so the two refusals that mention it have to come before the file is
// read. When two sources are given, the message names --config, the second of them. --http-token
// is recognised only to be turned down with its own advice, not as an unknown option. The two "go
// with" messages, for --mqtt-... and --http-..., speak of the whole group instead of the option
// that was typed.
INSTANTIATE_TEST_SUITE_P(
    HostCommandLine, HostRefuses,
    testing::Values(
        BadHost{"portTwice", {"--port", "/dev/a", "--port", "/dev/b"}, "--port is given twice"},
        BadHost{"twoSources",
                {"--simulate", "--config", "x.json"},
                "--config: choose one of --simulate, --port and --config"},
        BadHost{"lineOptionWithSite",
                {"--config", "x.json", "--slave", "3"},
                "--slave: the site file sets the devices; this option goes with --port or "
                "--simulate"},
        BadHost{"emptyHistory", {"--simulate", "--history="}, "--history needs a value"},
        BadHost{"roundsZeroEquals",
                {"--simulate", "--rounds=0"},
                "--rounds: \"0\" is not a number from 1 to 1000000000"},
        BadHost{"strayWord", {"--simulate", "now"}, "unexpected argument \"now\" (see --help)"},
        BadHost{"replayRateZero",
                {"--simulate", "--mqtt", "broker", "--mqtt-replay-rate", "0"},
                "--mqtt-replay-rate: \"0\" is not a number from 1 to 100000"},
        BadHost{"replayRateWithoutBroker",
                {"--simulate", "--mqtt-replay-rate", "50"},
                "the --mqtt-... options go with --mqtt HOST"},
        BadHost{"bareHostPort",
                {"--port", "gw1:502"},
                "--port: port \"gw1:502\": a gateway is tcp://gw1:502 (Modbus TCP) or "
                "rtu+tcp://gw1:502 (RTU over TCP); a serial port is a device path"},
        BadHost{"unknownScheme",
                {"--port", "modbus://gw1:502"},
                "--port: port \"modbus://gw1:502\": unknown scheme \"modbus\" (tcp:// for "
                "Modbus TCP, rtu+tcp:// for RTU over TCP)"},
        BadHost{"gatewayWithRts",
                {"--port", "tcp://gw1:502", "--rts", "up"},
                "--port: tcp://gw1:502 is a gateway: RS-485 mode and RTS are set on its serial "
                "side"},
        BadHost{"writeEveryAlone",
                {"--simulate", "--write-every", "3"},
                "--write-every goes with --write"},
        BadHost{"httpOptionAlone",
                {"--simulate", "--http-max-connections", "10"},
                "the --http-... options go with --http [ADDRESS:]PORT"},
        BadHost{"keyWithoutCertificate",
                {"--simulate", "--http", "0", "--http-key-file", "k.pem"},
                "--http-cert-file and --http-key-file go together"},
        BadHost{"tokenOnTheCommandLine",
                {"--simulate", "--http", "0", "--http-token=abc"},
                "--http-token: a token on the command line is seen by every user; put it in a "
                "file and give --http-token-file"},
        BadHost{"noClientConnections",
                {"--simulate", "--http", "0", "--http-max-client-connections", "0"},
                "--http-max-client-connections: \"0\" is not a number from 1 to 512"},
        BadHost{"emptyTokenFile",
                {"--simulate", "--http", "0", "--http-token-file="},
                "--http-token-file needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
