// The runner's and the simulated meter's parts on their own: options and
// site files, the SQLite history, the host services, the meter's register
// map and its live values.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tools/rtu/frame.h"
#include "tools/events/event_text.h"
#include <json/reader.h>
#include "tools/config/command_line.h"
#include "tools/config/rule_check.h"
#include "tools/config/site_file.h"
#include "tools/runner/runner.h"
#include "tools/runner/services.h"
#include "tools/sim/meter_model.h"
#include "tools/store/history_store.h"

namespace {

using velko_common::UsageError;
using namespace velko_config;
using namespace velko_runner;
using velko_store::HistoryError;
using velko_store::HistoryStore;

// Runs the host's command line parser on a list of options. The list is taken by value because the
// parser wants writable `char*` arguments, which point into these strings and stay valid until the
// call returns. A refused command line leaves here as the parser's UsageError, which the tests
// below catch.
HostConfig parse(std::vector<std::string> args)
{
    // The program name goes in first, as argv[0] is no option. It has to happen before the
    // pointers are taken: an insert moves the strings, and pointers from `data()` would then
    // dangle.
    args.insert(args.begin(), "velko-host");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    // No null pointer follows the last entry, unlike in a real `main`, so the parser has to stop
    // at argc.
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// ------------------------------------------------------------------ options

TEST(Options, PortWithItsLineSettings)
{
    // The data id is the largest that 32 bits hold; BadCommandLine below has the next one,
    // 4294967296, refused. The other values sit away from the plain 9600 baud and 1000 ms
    // interval, so an option that was read but not stored shows up.
    const auto cl =
        parse({"--port",      "/dev/ttyS3", "--baud",      "19200",      "--parity",   "E",
               "--stop-bits", "2",          "--data-bits", "7",          "--slave",    "12",
               "--timeout",   "250",        "--data-id",   "4294967295", "--interval", "2000",
               "--rounds",    "3",          "--json",      "--history",  "h.db",       "--keep",
               "10",          "--write",    "37=1"});
    ASSERT_EQ(cl.source, Source::Port);
    // The list must hold its one device before `devices[0]` is touched; ASSERT leaves the test
    // here, where EXPECT would go on and read past the end.
    ASSERT_EQ(cl.run.devices.size(), 1u);
    const auto& d = cl.run.devices[0];
    EXPECT_EQ(d.line.port, "/dev/ttyS3");
    EXPECT_EQ(d.line.baud, 19200);
    EXPECT_EQ(d.line.parity, 'E');
    EXPECT_EQ(d.line.stopBits, 2);
    EXPECT_EQ(d.line.dataBits, 7);
    EXPECT_EQ(d.slave, 12);
    EXPECT_EQ(d.timeoutMs, 250);
    EXPECT_EQ(d.dataId, 4294967295u);
    EXPECT_EQ(d.intervalMs, 2000);
    // Without --setting the device gets an empty object, not a null. Both checks are needed,
    // because `empty()` is also true for a null Json::Value.
    EXPECT_TRUE(d.setting.isObject() && d.setting.empty());
    EXPECT_EQ(cl.run.rounds, 3u);
    EXPECT_TRUE(cl.json);
    EXPECT_EQ(cl.run.historyPath, "h.db");
    EXPECT_EQ(cl.run.historyKeep, 10u);
    // The write is optional, so it has to be there before the two lines below look into it.
    ASSERT_TRUE(cl.run.write.has_value());
    EXPECT_EQ(cl.run.write->reg, 37);
    EXPECT_EQ(cl.run.write->values, std::vector<std::uint16_t>{1});
}

TEST(Options, SimulateUsesTheDemoSettingInThresholdMode)
{
    const auto cl = parse({"--simulate"});
    ASSERT_EQ(cl.source, Source::Simulate);
    // `at(0)` throws when no device was made, where `[0]` would be undefined. The reference points
    // into `cl`, which lives to the end of the test.
    const auto& setting = cl.run.devices.at(0).setting;
    EXPECT_EQ(setting["appSetting"]["b_mode"].asString(), "5");
    ASSERT_TRUE(setting["thresholdSetting"].isObject());
    EXPECT_FALSE(setting["thresholdSetting"].empty());
    // The rule check further down skips a rule that lacks an ID or a SignalName, so a demo rule
    // without one of them would never raise an alarm. The rule's name is printed to tell which one
    // it was.
    for (const auto& name : setting["thresholdSetting"].getMemberNames()) {
        const auto& e = setting["thresholdSetting"][name];
        EXPECT_FALSE(e["ID"].asString().empty()) << name;
        EXPECT_FALSE(e["SignalName"].asString().empty()) << name;
    }
    // Nothing on this command line sets an interval, so 1000 ms is the default.
    EXPECT_EQ(cl.run.devices[0].intervalMs, 1000);
}

TEST(Options, WriteOfSeveralValues)
{
    // The number before the equals sign is the first register, and the values after it go to
    // consecutive registers: here 48 gets 11, 49 gets 12 and 50 gets 13.
    const auto w = parseWrite("48=11,12,13");
    EXPECT_EQ(w.reg, 48);
    EXPECT_EQ(w.values, (std::vector<std::uint16_t>{11, 12, 13}));
    // Both numbers at their highest. One value still fits at register 65535; a second would need
    // register 65536, and `65535=1,2` is refused below.
    EXPECT_EQ(parseWrite("65535=65535").values, std::vector<std::uint16_t>{65535});
}

// One command line that has to be refused, with the text its message must hold. The program name
// is not part of `args`, since `parse` adds it.
struct BadArgs {
    std::vector<std::string> args;
    const char* named;  // the option or problem the message must name
};

class BadCommandLine : public testing::TestWithParam<BadArgs> {};

// Passes only when `parse` throws UsageError. FAIL notes the failure and returns, so it never
// reaches the catch, and an exception of another type fails the test through the framework.
TEST_P(BadCommandLine, IsAOneLineErrorNamingTheProblem)
{
    try {
        parse(GetParam().args);
        FAIL() << "accepted";
    } catch (const UsageError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(GetParam().named), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

// Many cases sit just past a limit: slave 248 is one over the highest Modbus address 247, data id
// 4294967296 is 2 to the power 32, and 70000 does not fit a 16-bit register. `37=1,,2` has an
// empty value in the middle. With no arguments at all there is no source of devices, and the
// message has to point to --simulate. For `65535=1,2` the message has to name the register, not
// just the option.
INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLine,
    testing::Values(BadArgs{{}, "--simulate"}, BadArgs{{"--frobnicate"}, "--frobnicate"},
                    BadArgs{{"--port"}, "--port"},
                    BadArgs{{"--port", "/dev/x", "--baud", "fast"}, "--baud"},
                    BadArgs{{"--port", "/dev/x", "--baud", "0"}, "--baud"},
                    BadArgs{{"--port", "/dev/x", "--parity", "X"}, "--parity"},
                    BadArgs{{"--port", "/dev/x", "--stop-bits", "3"}, "--stop-bits"},
                    BadArgs{{"--port", "/dev/x", "--slave", "248"}, "--slave"},
                    BadArgs{{"--port", "/dev/x", "--data-id", "-1"}, "--data-id"},
                    BadArgs{{"--port", "/dev/x", "--data-id", "4294967296"}, "--data-id"},
                    BadArgs{{"--simulate", "--rounds", "0"}, "--rounds"},
                    BadArgs{{"--simulate", "--interval", "10ms"}, "--interval"},
                    BadArgs{{"--simulate", "--write", "37"}, "--write"},
                    BadArgs{{"--simulate", "--write", "37=70000"}, "--write"},
                    BadArgs{{"--simulate", "--write", "37=1,,2"}, "--write"},
                    BadArgs{{"--simulate", "--write", "65535=1,2"}, "65535"},
                    BadArgs{{"--simulate", "--port", "/dev/x"}, "--port"},
                    BadArgs{{"--port", "/dev/x", "--line-timing"}, "--line-timing"},
                    BadArgs{{"--port", "/dev/x", "--setting", "/nonexistent.json"},
                            "/nonexistent.json"},
                    BadArgs{{"--config", "/nonexistent-site.json"}, "/nonexistent-site.json"}));

TEST(Options, TooManyWriteValues)
{
    std::string values = "1";
    // The text already holds one value, so the loop adds 123 more and ends with 124, one above
    // what a single Modbus write of several registers can carry.
    for (int i = 1; i < 124; ++i) {
        values += ",1";
    }
    EXPECT_THROW(parseWrite("0=" + values), UsageError);
    // `substr(2)` cuts off the leading "1," and with it exactly one value: 124 - 1 = 123. The
    // limit is thus tested from both sides with the same text.
    EXPECT_NO_THROW(parseWrite("0=" + values.substr(2)));  // 123 values fit one request
}

// --------------------------------------------------------------- site files

TEST(SiteFile, TheDocumentedExampleLoads)
{
    HostConfig host;
    // Fills `host` in place from the example file itself, so a change to the example's device,
    // port, interval or history name needs the same change in the checks below.
    loadSiteFile(VELKO_SITE_EXAMPLE, host);
    const RunConfig& run = host.run;
    ASSERT_EQ(run.devices.size(), 1u);
    const auto& d = run.devices[0];
    EXPECT_EQ(d.dataId, 17u);
    EXPECT_EQ(d.line.port, "/dev/ttyUSB0");
    EXPECT_EQ(d.line.baud, 9600);
    EXPECT_EQ(d.intervalMs, 5000);
    EXPECT_EQ(d.offlineAfter, 3);
    EXPECT_EQ(d.setting["appSetting"]["b_mode"].asString(), "5");
    EXPECT_EQ(run.historyPath, "velko-history.db");
}

TEST(SiteFile, DevicesSharingALineAndCommandLineOverrides)
{
    TempDir dir;
    // Devices 1 and 2 may share /dev/ttyS1 because their slave numbers differ and neither sets
    // line settings of its own. A commit interval of 0 is a valid value here, while -1 is refused
    // in BadSiteFile.
    const auto path = dir.write("site.json", R"({
        "history": "site.db", "historyKeep": 5, "historyKeepDays": 9, "historyCommitS": 0,
        "historySpool": "/run/spool",
        "devices": [
            {"dataId": 1, "port": "/dev/ttyS1", "slave": 1, "intervalMs": 700},
            {"dataId": 2, "port": "/dev/ttyS1", "slave": 2, "setting": {"appSetting": {"b_mode": "3"}}},
            {"dataId": 3, "port": "/dev/ttyS2", "baud": 19200, "parity": "O"}
        ]})");
    HostConfig host;
    // The first half loads the file alone to see what it says; the second half reads the same file
    // through --config, to see which values the command line replaces.
    loadSiteFile(path, host);
    const RunConfig& run = host.run;
    ASSERT_EQ(run.devices.size(), 3u);
    EXPECT_EQ(run.historyPath, "site.db");
    EXPECT_EQ(run.historyKeep, 5u);
    EXPECT_EQ(run.historyKeepDays, 9u);
    EXPECT_EQ(run.historyCommitS, 0);
    EXPECT_EQ(run.historySpool, "/run/spool");
    EXPECT_EQ(run.devices[0].intervalMs, 700);
    EXPECT_EQ(run.devices[1].slave, 2);
    EXPECT_EQ(run.devices[1].setting["appSetting"]["b_mode"].asString(), "3");
    EXPECT_EQ(run.devices[2].line.parity, 'O');

    // Options given beside --config win over the file: the history moves from site.db to cli.db,
    // the days to keep go from 9 to 3 and the commit interval from 0 to 7.
    const auto cl = parse({"--config", path, "--history", "cli.db", "--interval", "250",
                           "--keep-days", "3", "--commit-interval", "7", "--history-spool",
                           "/dev/shm"});
    EXPECT_EQ(cl.run.historyPath, "cli.db");
    EXPECT_EQ(cl.run.historyKeepDays, 3u);
    EXPECT_EQ(cl.run.historyCommitS, 7);
    EXPECT_EQ(cl.run.historySpool, "/dev/shm");
    // --interval reaches each device, so the 700 ms that the file gives to device 1 becomes 250 as
    // well.
    for (const auto& d : cl.run.devices) {
        EXPECT_EQ(d.intervalMs, 250);
    }
    // With three devices a write without a target is ambiguous, so it is refused instead of going
    // to the first one.
    EXPECT_THROW(parse({"--config", path, "--write", "37=1"}), UsageError) << "three devices";
    // Line settings come from the file when --config is used, so --baud beside it is an error and
    // not an override.
    EXPECT_THROW(parse({"--config", path, "--baud", "19200"}), UsageError);

    // A write names its device by data id; every device can be given its offline count.
    const auto named =
        parse({"--config", path, "--write", "37=1", "--write-to", "2", "--offline-after", "5"});
    ASSERT_TRUE(named.run.write.has_value());
    // Two optionals are nested here, the write and its data id. Each is asserted before it is
    // read, since dereferencing an empty one is undefined.
    ASSERT_TRUE(named.run.write->dataId.has_value());
    EXPECT_EQ(*named.run.write->dataId, 2u);
    for (const auto& d : named.run.devices) {
        EXPECT_EQ(d.offlineAfter, 5);
    }
    // Each entry pairs a command line with a part of the message it must give. The first two
    // differ in kind: one names a device that the file does not have, the other gives a target
    // without anything to write.
    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"--config", path, "--write", "37=1", "--write-to", "9"}, "no device with data id 9"},
        {{"--config", path, "--write-to", "2"}, "--write-to goes with --write"},
        {{"--config", path, "--write", "37=1"}, "--write-to ID"},
        {{"--config", path, "--offline-after", "0"}, "--offline-after"},
    };
    // ADD_FAILURE notes an accepted command line and goes on to the next entry; FAIL would leave
    // the test and hide the results of the entries after it.
    for (const auto& r : refused) {
        try {
            parse(r.first);
            ADD_FAILURE() << r.second << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(r.second), std::string::npos) << e.what();
        }
    }
}

// What people call a device: kept as written, UTF-8 and all.
TEST(SiteFile, ANameAndTagsPerDevice)
{
    TempDir dir;
    // In this raw string the backslashes are JSON escapes and reach the file as they stand. The
    // second device has neither name nor tags, to show what a device without them gets.
    const auto path = dir.write("site.json", R"({"devices": [
        {"dataId": 1, "port": "/dev/ttyS1", "name": "Feeder \"A\" 配电柜",
         "tags": {"room": "B2", "site_code": "plant-7"}},
        {"dataId": 2, "port": "/dev/ttyS1", "slave": 2}]})");
    HostConfig host;
    loadSiteFile(path, host);
    const auto& d = host.run.devices;
    ASSERT_EQ(d.size(), 2u);
    // Here the backslashes belong to C++, so the expected name holds plain quotes: the loader has
    // undone the JSON escapes and left the UTF-8 bytes as they were.
    EXPECT_EQ(d[0].name, "Feeder \"A\" 配电柜");
    EXPECT_EQ(d[0].tags,
              (std::map<std::string, std::string>{{"room", "B2"}, {"site_code", "plant-7"}}));
    // An absent name is the empty text. That stays unambiguous because a file that gives an empty
    // name is refused, as BadSiteFile checks.
    EXPECT_EQ(d[1].name, "");
    EXPECT_TRUE(d[1].tags.empty());
}

// Both members are bare pointers that are kept from the set-up of the test suite until its tests
// run. They must point to string literals or to something else that lives as long, such as the
// static text of `longNameSite`.
struct BadSite {
    const char* text;
    const char* named;
};

class BadSiteFile : public testing::TestWithParam<BadSite> {};

// A device named with one byte more than a name may have.
const char* longNameSite()
{
    // The text is built at run time, so it has to be static: `c_str()` of a local string would
    // dangle long before the test reads it. With 257 letters against a limit of 256 bytes it
    // misses by one.
    static const std::string text =
        R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": ")" + std::string(257, 'x') +
        "\"}]}";
    return text.c_str();
}

// Puts the text into a real file and loads it. Besides the problem, the message must name the
// file, which the command line cases cannot ask for.
TEST_P(BadSiteFile, IsAOneLineErrorNamingTheProblem)
{
    TempDir dir;
    const auto path = dir.write("site.json", GetParam().text);
    HostConfig host;
    try {
        loadSiteFile(path, host);
        FAIL() << "accepted";
    } catch (const UsageError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(GetParam().named), std::string::npos) << msg;
        EXPECT_NE(msg.find(path), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SiteFile, BadSiteFile,
    testing::Values(
        BadSite{"{\"devices\": [", "not valid JSON"}, BadSite{"[]", "JSON object"},
        BadSite{R"({"devices": []})", "devices"},
        BadSite{R"({"devices": [{"port": "/dev/x"}]})", "dataId"},
        // A gateway: a URL of a known scheme with its TCP port, no serial adapter settings.
        BadSite{R"({"devices": [{"dataId": 1, "port": "gw1:502"}]})",
                "devices[0].port: port \"gw1:502\": a gateway is tcp://gw1:502 (Modbus TCP) or "
                "rtu+tcp://gw1:502 (RTU over TCP); a serial port is a device path"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "udp://gw1:502"}]})",
                "devices[0].port: port \"udp://gw1:502\": unknown scheme \"udp\""},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://gw1"}]})", "the TCP port is missing"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://gw1:0"}]})", "no TCP port (1-65535)"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://gw1:70000"}]})",
                "no TCP port (1-65535)"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://::1:502"}]})",
                "an IPv6 address goes in brackets"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://:502"}]})", "is no host name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "rtu+tcp://gw1:4001", "rs485": true}]})",
                "devices[0].port: rtu+tcp://gw1:4001 is a gateway: RS-485 mode and RTS are set "
                "on its serial side"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "tcp://gw1:502", "rts": "up"}]})",
                "is a gateway"},
        BadSite{R"({"devices": [{"dataId": 1}]})", "port"},
        // A name and tags: texts for people, tag keys that every output can use as keys.
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": ""}]})",
                "devices[0].name: expected a non-empty text"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": "   "}]})",
                "devices[0].name: expected a non-empty text"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": 7}]})",
                "devices[0].name: expected a text"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": "a\nb"}]})",
                "devices[0].name: holds a control character"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "name": "\u0085x"}]})",
                "devices[0].name: holds a control character"},
        BadSite{"{\"devices\": [{\"dataId\": 1, \"port\": \"/dev/x\", \"name\": \"\xff\"}]}",
                "devices[0].name: not UTF-8"},
        BadSite{"{\"devices\": [{\"dataId\": 1, \"port\": \"/dev/x\", \"name\": \"\xc0\xaf\"}]}",
                "devices[0].name: not UTF-8"},
        BadSite{longNameSite(),
                "devices[0].name: longer than 256 bytes"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": ["room"]}]})",
                "devices[0].tags: expected a JSON object of texts"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"room": 2}}]})",
                "devices[0].tags.room: expected a text"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"room": ""}}]})",
                "devices[0].tags.room: expected a non-empty text"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"Room": "B"}}]})",
                "devices[0].tags: \"Room\" is no tag key"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"2nd": "B"}}]})",
                "\"2nd\" is no tag key"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"__x": "B"}}]})",
                "\"__x\" is no tag key"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"data_id": "B"}}]})",
                "\"data_id\" is no tag key"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "tags": {"a-b": "B"}}]})",
                "\"a-b\" is no tag key"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "baudrate": 9600}]})", "baudrate"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "baud": "fast"}]})",
                "devices[0].baud"},
        BadSite{R"({"devices": [{"dataId": -4, "port": "/dev/x"}]})", "dataId"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "parity": "X"}]})", "parity"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "setting": []}]})", "setting"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "offlineAfter": 0}]})",
                "devices[0].offlineAfter"},
        BadSite{
            R"({"devices": [{"dataId": 1, "port": "/dev/x"}, {"dataId": 1, "port": "/dev/y"}]})",
            "used twice"},
        BadSite{
            R"({"devices": [{"dataId": 1, "port": "/dev/x"}, {"dataId": 2, "port": "/dev/x"}]})",
            "slave 1"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"},
                                {"dataId": 2, "port": "/dev/x", "slave": 2, "baud": 19200}]})",
                "devices[1]"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "devices": []})",
                "not valid JSON"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "histroy": "x"})", "histroy"},
        // A NUL would end the name where the system reads it: another file.
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "history": "h.db\u0000x"})",
                "history: a file name must not hold a NUL byte"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "plugin": "a\u0000.so"})",
                "plugin: a file name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x", "plugin": "a\u0000.so"}]})",
                "devices[0].plugin: a file name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "historySpool": "/run\u0000"})",
                "historySpool: a file name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "mqtt": {"host": "h", "passwordFile": "p\u0000w"}})",
                "passwordFile: a file name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "mqtt": {"host": "h", "caFile": "c\u0000a"}})",
                "caFile: a file name"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "historyCommitS": -1})",
                "historyCommitS"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "historyKeepDays": 40000})",
                "historyKeepDays"},
        // The Modbus TCP server: only what a device of the file can be.
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"listen": "1502x"}})",
                "serve.listen"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"unit": {}}})",
                "serve: unknown key \"unit\""},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"units": {"256": 1}}})",
                "serve.units unit id"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"units": {"1": 2}}})",
                "serve.units.1: no device has data id 2"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "serve": {"writes": [{"dataId": 1, "first": 40, "last": 37}]}})",
                "serve.writes[0]: \"last\" is before \"first\""},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "serve": {"writes": [{"dataId": 3, "first": 37, "last": 37}]}})",
                "serve.writes[0].dataId: no device has data id 3"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "serve": {"writes": [{"dataId": 1, "first": 37}]}})",
                "serve.writes[0]: \"last\" is missing"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "serve": {"clients": ["10.0.0.0/33"]}})",
                "serve.clients[0] prefix"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}],
                    "serve": {"clients": ["plant.local"]}})",
                "serve.clients[0]: \"plant.local\" is no IP address"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"busSharePercent": 95}})",
                "serve.busSharePercent"},
        BadSite{R"({"devices": [{"dataId": 1, "port": "/dev/x"}], "serve": {"timeoutMs": 10}})",
                "serve.timeoutMs"}));

// The Modbus TCP server's section, and --serve, which moves it and keeps the rest.
TEST(SiteFile, TheServeSection)
{
    TempDir dir;
    // JSON keys are texts, so the unit ids are written as "1" and "0" and become numbers when
    // loaded. They are crossed with the data ids on purpose: unit 1 is device 2 and unit 0 is
    // device 1, so a mix-up of the two shows.
    const auto path = dir.write("site.json", R"({"devices": [
        {"dataId": 1, "port": "/dev/ttyS1"}, {"dataId": 2, "port": "/dev/ttyS1", "slave": 2}],
        "serve": {"listen": "0.0.0.0:502", "units": {"1": 2, "0": 1}, "timeoutMs": 800,
                  "busSharePercent": 40, "roundMaxAgeMs": 1500,
                  "writes": [{"dataId": 2, "first": 37, "last": 38}],
                  "clients": ["192.0.2.0/24", "::1"], "maxConnections": 8,
                  "maxClientConnections": 2, "idleTimeoutS": 30}})");
    const auto cl = parse({"--config", path});
    const velko_serve::ServeSettings& s = cl.serve;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.address, "0.0.0.0");
    EXPECT_EQ(s.port, 502);
    EXPECT_EQ(s.units, (std::map<int, std::uint32_t>{{0, 1}, {1, 2}}));
    EXPECT_EQ(s.timeoutMs, 800);
    // The file gives a percentage and the settings hold a fraction: 40 becomes 0.4. The same
    // fraction is also put into the run configuration, and the two have to agree.
    EXPECT_DOUBLE_EQ(s.busShare, 0.4);
    EXPECT_DOUBLE_EQ(cl.run.servedShare, 0.4) << "the lines' share";
    // Turning the server on also turns `keepRounds` on; the run without a server further down has
    // it off.
    EXPECT_TRUE(cl.run.keepRounds);
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].dataId, 2u);
    EXPECT_EQ(s.writes[0].last, 38);
    EXPECT_EQ(s.clients, (std::vector<std::string>{"192.0.2.0/24", "::1"}));
    EXPECT_EQ(s.maxClientConnections, 2);
    EXPECT_EQ(s.idleTimeoutS, 30);

    const auto moved = parse({"--config", path, "--serve", "1502"});
    EXPECT_EQ(moved.serve.address, "127.0.0.1");
    EXPECT_EQ(moved.serve.port, 1502);
    EXPECT_EQ(moved.serve.writes.size(), 1u) << "the rest of the section stays";

    const auto off = parse({"--port", "/dev/ttyS1"});
    EXPECT_FALSE(off.serve.enabled) << "off unless asked for";
    EXPECT_FALSE(off.run.keepRounds);
    // The brackets separate the colons of an IPv6 address from the one before the port, and they
    // are dropped from the stored address. Port 0 is accepted for listening, while a gateway's
    // port must be 1 to 65535.
    const auto on = parse({"--port", "/dev/ttyS1", "--serve", "[::1]:0"});
    EXPECT_TRUE(on.serve.enabled);
    EXPECT_EQ(on.serve.address, "::1");
    EXPECT_EQ(on.serve.port, 0);
    EXPECT_TRUE(on.serve.writes.empty()) << "read-only unless the site file allows";
    // A colon with nothing after it is an error; it does not fall back to a default port.
    EXPECT_THROW(parse({"--port", "/dev/ttyS1", "--serve", "host:"}), UsageError);
}

// ------------------------------------------------------------------ history

std::vector<unsigned char> record(unsigned char fill, unsigned year = 2024)
{
    // Builds a record of 141 bytes. The stamp takes bytes 134 to 140 and two awkward bytes stand
    // at the front, so byte 2 is the first one that still holds `fill`; the retention test tells
    // records apart by it.
    std::vector<unsigned char> r(141, fill);
    r[0] = 0;  // embedded zero bytes and quotes must survive as they are
    r[1] = '\'';
    // The year takes two bytes, low byte first: 2024 is 0x07E8, so byte 134 is 0xE8 and byte 135
    // is 0x07. The five bytes after it are month, day, hour, minute and second, which gives
    // 2024-03-07 09:05:02.
    r[134] = static_cast<unsigned char>(year & 0xFF);
    r[135] = static_cast<unsigned char>(year >> 8);
    r[136] = 3;
    r[137] = 7;
    r[138] = 9;
    r[139] = 5;
    r[140] = 2;
    return r;
}

TEST(History, KeepsRecordsPerDeviceInWalMode)
{
    TempDir dir;
    const auto path = dir.file("h.db");
    {
        // The inner block ends the store's life before the file is looked at and opened again.
        // Without it the WAL file would still be in use at the check below.
        HistoryStore h(path, 100);
        EXPECT_EQ(h.journalMode(), "wal");
        // A device without rows gives an empty optional, not an empty record and not an error.
        EXPECT_FALSE(h.last(17).has_value());
        const auto a = record(0x11);
        const auto b = record(0x22);
        h.save(17, "2024-03-07 09:05:02", a.data(), a.size());
        h.save(17, "2024-03-07 09:05:03", b.data(), b.size());
        // Device 18 saves last, with the same time as the second record of device 17. `last(17)`
        // must still be `b`, so the newest record is looked up per device and not over the whole
        // table.
        h.save(18, "2024-03-07 09:05:03", a.data(), a.size());
        EXPECT_EQ(h.count(17), 2u);
        EXPECT_EQ(h.count(18), 1u);
        EXPECT_EQ(h.last(17), b);
        EXPECT_EQ(h.last(18), a);
    }
    // Closed cleanly: the WAL is folded back and gone; the rows stay.
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0);
    // A new store on the same path has nothing in memory, so the count and the last record it
    // gives can only come from the file.
    HistoryStore again(path, 100);
    EXPECT_EQ(again.count(17), 2u);
    EXPECT_EQ(again.last(17), record(0x22));
}

TEST(History, RetentionKeepsTheNewestRowsOfEachDevice)
{
    TempDir dir;
    HistoryStore h(dir.file("h.db"), 3);
    // Five records go in with room for three, so 1 and 2 must go. They share the round time "t",
    // which means that age is decided by the order of saving and not by the time text.
    for (unsigned char i = 1; i <= 5; ++i) {
        const auto r = record(i);
        h.save(1, "t", r.data(), r.size());
    }
    // The limit counts per device: the save for device 2 neither pushes out a row of device 1 nor
    // is pushed out by its three rows.
    const auto other = record(0x77);
    h.save(2, "t", other.data(), other.size());
    EXPECT_EQ(h.count(1), 3u);
    EXPECT_EQ(h.count(2), 1u);
    // The store is closed before a second connection opens the file, so the rows read below are
    // those it left behind.
    h.close();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("h.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // SQL promises no row order without ORDER BY, and the check below compares the fills in
    // sequence.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT record FROM history WHERE data_id = 1 ORDER BY id", -1,
                                 &s, nullptr),
              SQLITE_OK);
    std::vector<int> fills;
    while (sqlite3_step(s) == SQLITE_ROW) {
        // Byte 2 is the first that `record` leaves at its fill value. It is copied out at once
        // because the blob pointer is valid only until the next step or the finalize.
        fills.push_back(static_cast<const unsigned char*>(sqlite3_column_blob(s, 0))[2]);
    }
    // The statement has to go first: `sqlite3_close` refuses with SQLITE_BUSY while one is open,
    // and the connection would leak.
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(fills, (std::vector<int>{3, 4, 5}));
}

TEST(History, RoundTimeAndDataIdAreStoredAsGiven)
{
    TempDir dir;
    {
        HistoryStore h(dir.file("h.db"), 10);
        const auto r = record(1);
        // The round time carries a quote and a second SQL statement. If it were pasted into the
        // SQL text, the insert would break or the table would be gone; stored as a value, it comes
        // back letter for letter.
        h.save(4294967295u, "2024-03-07 09:05:02'); DROP TABLE history; --", r.data(), r.size());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("h.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT data_id, round_time, length(record) FROM history", -1,
                                 &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The data id needs the 64-bit read: 4294967295 does not fit a signed 32-bit int, and
    // `sqlite3_column_int` would give -1.
    EXPECT_EQ(sqlite3_column_int64(s, 0), 4294967295LL);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                 "2024-03-07 09:05:02'); DROP TABLE history; --");
    // SQLite counts the bytes of a blob but counts a text only up to its first NUL. The record
    // begins with a zero byte, so 141 shows that it is stored as a blob and uncut.
    EXPECT_EQ(sqlite3_column_int(s, 2), 141);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(History, AFileThatIsNoDatabaseIsRefused)
{
    TempDir dir;
    // The junk has to be there: SQLite takes an empty file for a new database, so only content
    // without its header is refused.
    const auto path = dir.write("junk.db", std::string(4096, 'x'));
    try {
        // SQLite itself may open such a file and notice the damage only on first use. The
        // constructor must therefore touch the content, so that the error comes here and not at
        // the first save.
        HistoryStore h(path, 10);
        FAIL() << "opened";
    } catch (const HistoryError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    // SQLite creates a missing file but not a missing directory, so this path fails at opening.
    EXPECT_THROW(HistoryStore(dir.file("no/such/dir/h.db"), 10), HistoryError);
}

// ---------------------------------------------------------------- services

class CapturedOutput : public Sink {
public:
    // Keeps the text of notices and warnings in two separate lists. `get_if` gives null for the
    // kinds it is not asked for, so other events are dropped without an error.
    void write(const velko_events::Event& e) override
    {
        if (const auto* n = std::get_if<velko_events::NoticeEvent>(&e)) {
            events.push_back(n->text);
        } else if (const auto* w = std::get_if<velko_events::WarningEvent>(&e)) {
            warnings.push_back(w->text);
        }
    }
    std::vector<std::string> events, warnings;
};

// What the services gathered, in the text the table shows.
std::vector<std::string> texts(const std::vector<DeviceEvent>& events)
{
    // An event that is no alarm is taken to be a report. Should a third kind be added, `std::get`
    // throws `bad_variant_access` and the test fails instead of skipping it.
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* a = std::get_if<AlarmEvent>(&e)) {
            out.push_back(alarmText(*a));
        } else {
            out.push_back(reportText(std::get<ReportEvent>(e)));
        }
    }
    return out;
}

// A device object to hand the services; the services only touch its host members.
class HostOnlyDevice : public SPModbus {
public:
    int process_payload(tab_type, unsigned int) override { return 0; }
};

// The order of the members matters: they are built from top to bottom and torn down in reverse.
// The directory must exist before the history opens its file in it, and `services`, which is given
// the history and the output, has to go before both.
class ServicesTest : public testing::Test {
protected:
    // The services speak for data id 7, which is why the expected texts say "device 7" and the
    // history is counted for 7.
    ServicesTest() : history(dir.file("h.db"), 100), services(7, &history, out) {}
    TempDir dir;
    HistoryStore history;
    CapturedOutput out;
    RunnerServices services;
    HostOnlyDevice dev;
};

TEST_F(ServicesTest, AlarmTablePrintsOneLinePerRaiseAndPerClear)
{
    // Plays one round: hands in one rule result, then the batch, and returns whether the batch
    // changed an alarm. The calls below go 250 inactive, 254 active, 255 active, 249 inactive and
    // give false, true, false, true. The reason text is filled in only for an active result.
    const auto check = [&](const char* value, bool active) {
        services.checkThresholdBool(dev, 2, "A相电压", "SIG001", value,
                                    active ? std::string("当前值") + value + "高于阈值:253" : "",
                                    active, 1);
        return services.doBatchCheckThreshold(dev, dev.ruleValues_);
    };
    EXPECT_FALSE(check("250", false));
    EXPECT_TRUE(services.takeEvents().empty());
    EXPECT_TRUE(check("254", true));
    // `takeEvents` hands the events over and forgets them. That is why the list is empty again
    // after the next round, although the alarm is still raised.
    EXPECT_EQ(texts(services.takeEvents()),
              std::vector<std::string>{
                  "device 7 ALARM RAISE level 2 SIG001 A相电压 value 254: 当前值254高于阈值:253"});
    EXPECT_FALSE(check("255", true)) << "staying raised is no change";
    EXPECT_TRUE(services.takeEvents().empty());
    ASSERT_EQ(services.activeAlarms().size(), 1u);
    // A raised alarm that stays raised makes no event, yet its entry follows the latest value:
    // 255, not the 254 that raised it.
    EXPECT_EQ(services.activeAlarms()[0].valueText, "255");
    EXPECT_TRUE(check("249", false));
    EXPECT_EQ(texts(services.takeEvents()),
              std::vector<std::string>{"device 7 ALARM CLEAR level 2 SIG001 A相电压 value 249"});
    EXPECT_TRUE(services.activeAlarms().empty());
    EXPECT_EQ(dev.ruleValues_.size(), 4u) << "every result joins the round's batch";
}

// A setting applied on another thread clears a raised alarm after the round
// handed its batch over and before it clears it.
TEST_F(ServicesTest, AResultFromAnotherThreadJoinsTheNextBatchNotTheOneBeingCleared)
{
    // Names this thread as the one that runs the rounds. Results from it join the current batch,
    // while those from other threads have to wait for the next one.
    services.setRoundThread(std::this_thread::get_id());
    services.checkThresholdBool(dev, 2, "A相电压", "SIG001", "254", "当前值254高于阈值:253", true,
                                1);
    EXPECT_TRUE(services.doBatchCheckThreshold(dev, dev.ruleValues_));
    ASSERT_EQ(dev.ruleValues_.size(), 1u);

    // Same signal and same value, but no longer active: this is the result that clears the alarm.
    // It comes while the device still holds its batch, which is the moment the test is about.
    std::thread setting(
        [&] { services.checkThresholdBool(dev, 2, "A相电压", "SIG001", "254", "", false, 1); });
    // The join comes before the batch is read, so the check below cannot race with the other
    // thread.
    setting.join();
    EXPECT_EQ(dev.ruleValues_.size(), 1u) << "the batch in use was written from another thread";
    dev.ruleValues_.clear();  // the round ends

    // No new result is handed in for this round. The change it returns can only come from the one
    // that waited, now moved into the batch.
    EXPECT_TRUE(services.doBatchCheckThreshold(dev, dev.ruleValues_));
    ASSERT_EQ(dev.ruleValues_.size(), 1u) << "the clearing result was lost";
    EXPECT_EQ(dev.ruleValues_[0].signalId, "SIG001");
    EXPECT_FALSE(dev.ruleValues_[0].active);
    EXPECT_TRUE(services.activeAlarms().empty());
}

TEST_F(ServicesTest, UnknownControlCodesGetMinusOneAndLeaveTheOutputAlone)
{
    // The buffer and `used` start with known values, so that any write by the refused call would
    // show.
    unsigned char out4[4] = {1, 0, 0, 0};
    int used = 4;
    EXPECT_EQ(services.deviceIoControl(dev, 900, nullptr, 0, out4, 4, used), -1);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(out4[0], 1);
    const std::string cmd = R"({"signal_id":"x"})";
    // Code 310 is answered with 0 and its text ends up in a notice. The length leaves out the
    // closing NUL, so the services have to go by the length, and there is no output buffer to
    // write to.
    EXPECT_EQ(services.deviceIoControl(dev, 310, cmd.data(), static_cast<int>(cmd.size()), nullptr,
                                       0, used),
              0);
    // Exactly one notice also shows that the unknown code 900 made none.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_NE(out.events[0].find(cmd), std::string::npos);
}

TEST_F(ServicesTest, SavedRecordsGoToTheHistoryExceptTheRestoredOne)
{
    const auto r = record(5);
    // While this is set, a save neither writes a row nor counts as a finished round. Otherwise
    // each restart would store the old record a second time and pass it off as a new poll.
    services.setRestoring(true);
    services.saveDeviceHistory(dev, r.data(), 141);
    EXPECT_FALSE(services.takeRoundCompleted());
    services.setRestoring(false);
    EXPECT_EQ(history.count(7), 0u);
    services.saveDeviceHistory(dev, r.data(), 141);
    // Reading the mark also resets it, so the second call has to give false until another record
    // is saved.
    EXPECT_TRUE(services.takeRoundCompleted());
    EXPECT_FALSE(services.takeRoundCompleted()) << "once per round";
    EXPECT_EQ(history.count(7), 1u);
}

TEST_F(ServicesTest, ReportsAreEvents)
{
    // The signal id is a text, so its leading zero survives. 231.5 is exact in a float and prints
    // without stray digits.
    services.checkAOReport(dev, "0416101001", 231.5F);
    EXPECT_EQ(texts(services.takeEvents()),
              std::vector<std::string>{"device 7 REPORT 0416101001 231.5"});
}

TEST(StampText, FromRecordBytes134To140)
{
    const auto r = record(0, 2024);
    EXPECT_EQ(stampText(r.data(), r.size()), "2024-03-07 09:05:02");
    // With the low byte first, the year bytes are 0x34 and 0x12, which make 0x1234 = 4660. Read
    // the other way round they would give 0x3412 = 13330, and the first four characters would be
    // "1333".
    auto y = record(0, 0x1234);
    EXPECT_EQ(stampText(y.data(), y.size()).substr(0, 4), "4660") << "low-order byte first";
}

// A device whose snapshot is larger than the runner's first buffer.
class BigSnapshotDevice : public VDeviceInterface {
public:
    // Follows the contract that `fetchSnapshot` relies on: a buffer that is too small gives -1 and
    // stays untouched, while `outUsed` tells the size needed.
    int DeviceIoControl(int code, const void*, int, void* out, int outLen, int& outUsed) override
    {
        ++calls;
        lastCode = code;
        // Set before the size check, because the caller needs the number most when the call fails.
        outUsed = static_cast<int>(text.size());
        if (outLen < outUsed) {
            return -1;
        }
        std::memcpy(out, text.data(), text.size());
        return 0;
    }
    // 6 characters in front, 40000 in the middle and 3 at the end with the line break: 40009
    // bytes.
    std::string text = "{\"k\":\"" + std::string(40000, 'x') + "\"}\n";
    int calls = 0;
    int lastCode = 0;
};

TEST(FetchSnapshot, RetriesWithTheSizeTheDeviceAsksFor)
{
    BigSnapshotDevice dev;
    EXPECT_EQ(fetchSnapshot(dev), dev.text);
    // Two calls exactly: the first fails and reports 40009 bytes, the second gets a buffer of that
    // size. A third would mean that the reported size was not used.
    EXPECT_EQ(dev.calls, 2);
    EXPECT_EQ(dev.lastCode, 801);
}

// ------------------------------------------------------------- rule checks

struct RuleCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* setting;
    std::vector<std::string> warnings;  // each a part of one warning, in order
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase. Without it a failure would print the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class RuleCheck : public testing::TestWithParam<RuleCase> {};

TEST_P(RuleCheck, WarnsNamingTheRule)
{
    const RuleCase& c = GetParam();
    Json::Value setting;
    Json::CharReaderBuilder b;
    std::istringstream in(c.setting);
    std::string errors;
    // A case whose own JSON is broken stops here with the parser's message, instead of looking
    // like a wrong answer of the rule check.
    ASSERT_TRUE(Json::parseFromStream(b, in, &setting, &errors)) << errors;
    const auto got = checkThresholdRules(setting);
    // The counts must match before the loop, which walks both lists with one index. It also makes
    // an extra warning fail, even when the expected ones are all there.
    ASSERT_EQ(got.size(), c.warnings.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
    }
}

// "sound" mixes numbers given as texts, one with an exponent, with plain JSON numbers, and none of
// them may warn. Where a text is no number, the warning says what is read instead: "11,5" stops at
// the comma and gives 11, "high" gives 0, and a level of "2.5" gives 2. One incomplete rule can
// give two warnings, as "a" does in "incompleteAndSkipped". A missing b_mode counts as 1, a mode
// that loads no threshold rules, and mode 3 is not checked at all.
INSTANTIATE_TEST_SUITE_P(
    Settings, RuleCheck,
    testing::Values(
        RuleCase{"sound",
                 R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
                     "ua": {"ID": "S", "SignalName": "A相电压", "UpValue": "253",
                            "UpReconverValue": "250", "UpAlarmLevel": "2",
                            "LowValue": "-1.5e2", "LowReconverValue": "190", "LowAlarmLevel": "3"},
                     "f": {"ID": "F", "SignalName": "频率", "Up2Value": 50.5,
                           "Up2ReconverValue": 50.3, "Up2AlarmLevel": 2}}})",
                 {}},
        RuleCase{"typoInTheName",
                 R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
                     "ua": {"ID": "S", "SignalName": "A相电圧", "UpValue": "253",
                            "UpReconverValue": "250", "UpAlarmLevel": "2"}}})",
                 {"threshold rule \"ua\": \"SignalName\" \"A相电圧\" is not a display name"}},
        RuleCase{"textKey",
                 R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
                     "ov": {"ID": "S", "SignalName": "A相过压报警", "UpValue": "1",
                            "UpReconverValue": "0", "UpAlarmLevel": "2"}}})",
                 {"threshold rule \"ov\": \"SignalName\" \"A相过压报警\" shows a text"}},
        RuleCase{"valuesThatAreNoNumbers",
                 R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
                     "ia": {"ID": "S", "SignalName": "A相电流", "UpValue": "11,5",
                            "UpReconverValue": "high", "UpAlarmLevel": "2.5"}}})",
                 {"threshold rule \"ia\": \"UpValue\" \"11,5\" is not a number: the driver "
                  "reads it as 11",
                  "\"UpReconverValue\" \"high\" is not a number: the driver reads it as 0",
                  "\"UpAlarmLevel\" \"2.5\" is not a whole number: the driver reads it as 2"}},
        RuleCase{
            "incompleteAndSkipped",
            R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
                     "a": {"ID": "S", "SignalName": "频率", "UpValue": "50.5", "UpAlarmLevel": "2"},
                     "b": {"SignalName": "频率"},
                     "c": {"ID": "S"},
                     "d": "text"}})",
            {"threshold rule \"a\": \"UpValue\", \"UpReconverValue\" and \"UpAlarmLevel\" "
             "go together: the upper rule is not loaded",
             "threshold rule \"a\": no complete value", "threshold rule \"b\": no \"ID\", skipped",
             "threshold rule \"c\": no \"SignalName\", skipped",
             "threshold rule \"d\": not a JSON object"}},
        RuleCase{"sameNameTwice",
                 R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
                     "a": {"ID": "S", "SignalName": "频率", "UpValue": "50.5",
                           "UpReconverValue": "50.3", "UpAlarmLevel": "2"},
                     "b": {"ID": "T", "SignalName": "频率", "UpValue": "51",
                           "UpReconverValue": "50.8", "UpAlarmLevel": "1"}}})",
                 {"threshold rule \"b\": its upper rule for \"频率\" replaces the one of "
                  "threshold rule \"a\""}},
        RuleCase{"wrongMode",
                 R"({"thresholdSetting": {"a": {"ID": "S", "SignalName": "频率"}}})",
                 {"with b_mode 1 none of its rules is loaded"}},
        RuleCase{"modeThreeIsNotChecked",
                 R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"a": {"ID": "S"}}})",
                 {}},
        RuleCase{"notAnObject",
                 R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": [1]})",
                 {"\"thresholdSetting\" is not a JSON object"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration checks each device's setting and hands the runner the
// lines to say, whichever way the device was configured.
TEST(RuleCheck, TravelsWithEveryDeviceOfEverySource)
{
    // The signal name ends in 圧 where the display name has 压. The two look alike, so such a rule
    // loads without complaint and stays silent for good.
    const std::string typo =
        R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
            "ua": {"ID": "S", "SignalName": "A相电圧", "UpValue": "253",
                   "UpReconverValue": "250", "UpAlarmLevel": "2"}}})";
    const std::vector<std::string> warned{
        "threshold rule \"ua\": \"SignalName\" \"A相电圧\" is not a display name of the snapshot: "
        "the rule can never fire"};
    TempDir dir;
    const auto setting = dir.write("setting.json", typo);
    // The same setting is placed inside the site file as an object, while the other sources read
    // it from a file of its own. Device 2 has no rules and must not inherit the warning of device
    // 1.
    const auto site = dir.write("site.json", R"({"devices": [
        {"dataId": 1, "port": "/dev/ttyS1", "setting": )" +
                                                 typo + R"(},
        {"dataId": 2, "port": "/dev/ttyS1", "slave": 2, "setting": {"appSetting": {"b_mode": "5"}}}]})");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> perDevice;
    };
    // `perDevice` has one list for each device expected. `{{}}` therefore means one device without
    // warnings, not a run without devices. With --meters 2 both meters share the setting, so each
    // of them carries the warning.
    const Case cases[] = {
        {"siteFile", {"--config", site}, {warned, {}}},
        {"portWithSetting", {"--port", "/dev/ttyS1", "--setting", setting}, {warned}},
        {"simulatedMeters",
         {"--simulate", "--meters", "2", "--setting", setting},
         {warned, warned}},
        {"demoSetting", {"--simulate"}, {{}}},
    };
    for (const Case& c : cases) {
        const HostConfig config = parse(c.args);
        // Both lists are indexed together below, so their sizes have to match first.
        ASSERT_EQ(config.run.devices.size(), c.perDevice.size()) << c.name;
        for (std::size_t i = 0; i < c.perDevice.size(); ++i) {
            EXPECT_EQ(config.run.devices[i].settingWarnings, c.perDevice[i])
                << c.name << ", device " << i;
        }
    }
}

// ---------------------------------------------------------- simulated meter

TEST(MeterModel, ServesTheSevenBlocksAndNothingElse)
{
    velko_sim::MeterModel m(9);
    // Pairs of first register and count: {32, 4} is 32 to 35 and {37, 2} is 37 and 38, which
    // leaves the gap at 36 that is tried below.
    const std::pair<int, int> blocks[] = {{0, 5},  {32, 4},   {37, 2},  {48, 3},
                                          {64, 1}, {256, 34}, {304, 16}};
    std::vector<std::uint16_t> words;
    for (const auto& b : blocks) {
        EXPECT_EQ(m.read(b.first, b.second, words), 0) << b.first;
        // `words` is used again for each block, so a read has to replace what the last one left.
        // If it appended, the second block would give 9 words instead of 4.
        EXPECT_EQ(words.size(), static_cast<std::size_t>(b.second));
    }
    EXPECT_EQ(m.get(4), 9) << "the device address is the slave address";
    EXPECT_EQ(m.read(36, 1, words), velko_rtu::kExIllegalAddress);
    // Registers 32 to 37 all exist except 36. One missing register refuses the whole read; no part
    // of it is answered.
    EXPECT_EQ(m.read(32, 6, words), velko_rtu::kExIllegalAddress) << "across the gap at 36";
    EXPECT_EQ(m.read(320, 1, words), velko_rtu::kExIllegalAddress);
    // One read may ask for 125 registers at most. This range also runs past the block's end at
    // 289, so getting the value error and not the address error shows that the count is checked
    // first.
    EXPECT_EQ(m.read(256, 126, words), velko_rtu::kExIllegalValue);
}

TEST(MeterModel, SettingsAreWritableMeasurementsAreNot)
{
    velko_sim::MeterModel m;
    // Four values go to registers 32 to 35 in order, so 900 lands in 33.
    EXPECT_EQ(m.write(32, {250, 900, 180, 7}), 0);
    EXPECT_EQ(m.get(33), 900);
    EXPECT_EQ(m.write(37, {0}), 0);
    EXPECT_EQ(m.get(37), 0);
    EXPECT_EQ(m.write(38, {4}), velko_rtu::kExIllegalValue) << "LCD switch is 0 to 3";
    EXPECT_EQ(m.write(0, {1}), velko_rtu::kExIllegalAddress) << "model code";
    EXPECT_EQ(m.write(256, {1}), velko_rtu::kExIllegalAddress);
    // Three values from 49 on would reach 51. The range has to be checked before the first value
    // is stored, and the next line shows that 49 still holds its starting 10, not 11.
    EXPECT_EQ(m.write(49, {11, 12, 13}), velko_rtu::kExIllegalAddress) << "runs past 50";
    EXPECT_EQ(m.get(49), 10) << "all or nothing";
}

TEST(MeterModel, ThresholdsDriveTheAlarmFlags)
{
    velko_sim::MeterModel m;
    EXPECT_EQ(m.get(0x0113), 0) << "230 V is below 264 V";
    // Puts the threshold at 220, below the 230 V of the three phases. The flags must follow at
    // once, with no `advance` in between.
    ASSERT_EQ(m.write(32, {220}), 0);
    EXPECT_EQ(m.get(0x0113), 1);
    EXPECT_EQ(m.get(0x0117), 1);
    EXPECT_EQ(m.get(0x011B), 1);
}

TEST(MeterModel, LiveValuesArePlausible)
{
    velko_sim::MeterModel m(1, 42);
    // The energy count is compared with this start value at the end, so the test does not depend
    // on where the counter begins.
    const auto e0 = m.get(0x0112);
    for (int step = 0; step < 60; ++step) {
        m.advance(60.0);  // an hour of meter time
        for (int p = 0; p < 3; ++p) {
            // Registers hold whole numbers in fixed units: volts and amperes in hundredths, power
            // factor in thousandths, watts as they are. A voltage register of 23000 is thus 230.00
            // V. The three phases lie next to each other, hence the `+ p`.
            const double v = m.get(static_cast<std::uint16_t>(0x0100 + p)) / 100.0;
            const double i = m.get(static_cast<std::uint16_t>(0x0103 + p)) / 100.0;
            const double pf = m.get(static_cast<std::uint16_t>(0x010A + p)) / 1000.0;
            const double w = m.get(static_cast<std::uint16_t>(0x0106 + p));
            EXPECT_NEAR(v, 230.0, 1.0);
            EXPECT_GT(i, 5.0);
            EXPECT_LT(i, 15.0);
            EXPECT_GT(pf, 0.9);
            EXPECT_LE(pf, 1.0);
            // Rounded registers: 0.005 V, 0.005 A, 0.0005 of PF.
            EXPECT_NEAR(w, v * i * pf, 0.005 * i + 0.005 * v + 0.0005 * v * i + 0.5);
            // The voltage between two phases is the phase voltage times the square root of 3: 230
            // V gives about 398.4 V, which is inside the 4 V allowed around 400.
            const double line = m.get(static_cast<std::uint16_t>(0x011F + p)) / 100.0;
            EXPECT_NEAR(line, 400.0, 4.0);
            // The three registers from 0x0134 repeat the phase voltages, and both copies must come
            // from the same step, or they would differ now and then.
            EXPECT_EQ(m.get(static_cast<std::uint16_t>(0x0134 + p)),
                      m.get(static_cast<std::uint16_t>(0x0100 + p)));
        }
        EXPECT_NEAR(m.get(0x010E) / 100.0, 50.0, 0.05);
        EXPECT_NEAR(m.get(0x0130) / 10.0, 25.0, 2.0);
        EXPECT_NEAR(m.get(0x0133) / 10.0, 55.0, 3.0);
    }
    // About 6 kW for an hour: some 6 kWh, 800 counts each.
    const int rise = m.get(0x0112) - e0;
    // 6 kWh at 800 counts each is about 4800 counts. The limits of 3200 and 6400 leave room for
    // the load to drift but catch a wrong time step or a wrong scale.
    EXPECT_GT(rise, 4 * 800);
    EXPECT_LT(rise, 8 * 800);
}

TEST(MeterModel, ImageRegistersArePinned)
{
    velko_sim::MeterModel m;
    // Shows what an image may look like: hexadecimal or decimal register numbers, a space or an
    // equals sign before the value, blank lines, and comments on a line of their own or after a
    // value.
    std::istringstream image("# test image\n0x0100 22050\n257=65535\n\n304 250 # channel 1\n");
    m.loadImage(image, "image");
    // This step recomputes the live values. Without it the test would not notice a pinned register
    // that is overwritten as soon as time moves on.
    m.advance(10.0);
    EXPECT_EQ(m.get(0x0100), 22050);
    EXPECT_EQ(m.get(257), 65535);
    EXPECT_EQ(m.get(304), 250);
    // 258 is 0x0102, the voltage of the third phase, right behind two pinned registers.
    EXPECT_NE(m.get(258), 0) << "registers not in the image stay live";
}

// The pair is the image text and the place its error must name, written as the image's name, a
// colon and the line number counted from 1.
class BadImage : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(BadImage, NamesTheLine)
{
    velko_sim::MeterModel m;
    std::istringstream image(GetParam().first);
    try {
        m.loadImage(image, "img");
        FAIL() << "accepted";
    } catch (const velko_sim::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().second), std::string::npos) << e.what();
    }
    // In some cases the first line, `256 1`, is valid and the error comes on the second. Register
    // 256 must still hold its live voltage, so the whole image has to be read before any register
    // is set.
    EXPECT_NE(m.get(256), 1) << "nothing of a bad image is applied";
}

// Register 36 lies in the gap between two blocks, and 70000 does not fit 16 bits. The other three
// cases break the form of a line: a register without a value, a third number, and a register that
// is no number.
INSTANTIATE_TEST_SUITE_P(MeterModel, BadImage,
                         testing::Values(std::make_pair("256 1\n36 5\n", "img:2"),
                                         std::make_pair("256 1\n256 70000\n", "img:2"),
                                         std::make_pair("256\n", "img:1"),
                                         std::make_pair("256 1 2\n", "img:1"),
                                         std::make_pair("x12 1\n", "img:1")));

}  // namespace
