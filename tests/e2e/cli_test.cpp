// velko-host and meter-sim as programs: what a user sees on stdout and
// stderr, exit codes, signals, and the two talking over meter-sim's pty.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Process = ChildProcess;

std::size_t historyRows(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* s = nullptr;
    std::size_t n = 0;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM history", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        n = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The JSON lines of a --json run, each one object naming its device.
std::vector<Json::Value> jsonLines(const std::vector<std::string>& lines)
{
    std::vector<Json::Value> out;
    for (const auto& l : lines) {
        out.push_back(e2e::parseJson(l));
    }
    return out;
}

// The snapshots of the round lines among them.
std::vector<Json::Value> snapshots(const std::vector<std::string>& lines)
{
    std::vector<Json::Value> out;
    for (const auto& v : jsonLines(lines)) {
        if (v["event"].asString() == "round") {
            out.push_back(v["snapshot"]);
        }
    }
    return out;
}

class Cli : public testing::Test {
protected:
    std::vector<std::string> host(std::vector<std::string> args)
    {
        args.insert(args.begin(), VELKO_HOST_PATH);
        return args;
    }
    e2e::TempDir dir;
};

TEST_F(Cli, SimulateThreeRoundsAsJsonLines)
{
    const auto db = dir.file("h.db");
    Process p(host({"--simulate", "--rounds", "3", "--json", "--history", db}));
    ASSERT_EQ(p.finish(), 0) << p.err;
    const auto rounds = snapshots(p.outLines());
    ASSERT_EQ(rounds.size(), 3u) << p.out;
    for (const auto& v : rounds) {
        ASSERT_TRUE(v.isObject());
        EXPECT_EQ(v.size(), 84u);
    }
    // Checked before anything else opens the file: the last connection
    // closing folds the WAL back and removes it.
    EXPECT_NE(access((db + "-wal").c_str(), F_OK), 0) << "history closed at the end";
    EXPECT_EQ(historyRows(db), 3u);
    EXPECT_FALSE(contains(p.err, "rvSize is ")) << "below debug the driver's lines go nowhere";
}

TEST_F(Cli, DriverLogFileTakesTheDriversLines)
{
    const auto log = dir.file("driver.log");
    Process p(host({"--simulate", "--rounds", "1", "--history", dir.file("h.db"), "--driver-log",
                    log, "--interval", "100"}));
    ASSERT_EQ(p.finish(), 0) << p.err;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(text, "rvSize is "));
    EXPECT_FALSE(contains(p.err, "rvSize is "));
    EXPECT_FALSE(contains(p.out, "rvSize is "));
    EXPECT_TRUE(contains(p.out, "device 1 round 1 at ")) << p.out;
    EXPECT_TRUE(contains(p.out, "  A ")) << "the readings table";
}

// JOURNAL_STREAM naming the child's own standard error, as systemd sets it
// when that is the journal's stream; or naming another file.
std::vector<std::string> journalOn(int stderrFd)
{
    struct stat st {};
    fstat(stderrFd, &st);  // both ends of a pipe are one inode
    return {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
}
std::vector<std::string> journalElsewhere(int stderrFd)
{
    struct stat st {};
    fstat(stderrFd, &st);
    return {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)};
}

// The real program at each level, under the journal and not: what reaches
// stdout and stderr, byte for byte but for the priority in front under the
// journal, and the driver's lines only at debug or in --driver-log.
TEST_F(Cli, TheLogLevelAndTheJournalDecideWhereEachLineGoes)
{
    using Env = std::vector<std::string> (*)(int);
    const std::string roundHead = "device 1 round 1 at ";
    const std::string written = "device 1 write 37=0: acknowledged";
    const std::string simulated = "velko-host: simulated meter on /dev/";
    const std::string stopped = "device 1 offline: velko-host stopped";
    const struct {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::vector<std::string> out;       // lines starting so, in this order
        std::vector<std::string> err;       // lines starting so, in this order
        std::vector<std::string> notOut, notErr;  // nowhere in the stream
    } cases[] = {
        {"default", {}, nullptr, {roundHead, written, stopped}, {simulated}, {}, {"rvSize is "}},
        {"debug", {"--log-level", "debug"}, nullptr, {roundHead, written}, {simulated, "rvSize is "},
         {}, {}},
        {"notice", {"--log-level", "notice"}, nullptr, {written, stopped}, {simulated},
         {"device 1 round", "  A "}, {"rvSize is "}},
        {"error", {"--log-level", "error"}, nullptr, {}, {}, {"device 1"}, {"velko-host:", "rvSize"}},
        {"journal", {}, journalOn, {roundHead}, {"<4>" + simulated, "<5>" + written, "<5>" + stopped},
         {written, stopped}, {"velko-host:", "device 1", "rvSize"}},
        {"journalNotice", {"--log-level", "notice"}, journalOn, {}, {"<5>" + written}, {"device 1"},
         {"device 1 round"}},
        {"journalElsewhere", {}, journalElsewhere, {roundHead, written}, {simulated}, {}, {"<"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--simulate", "--rounds", "2", "--interval", "300",
                                         "--write", "37=0", "--history",
                                         dir.file(std::string(c.name) + ".db")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(host(args), c.env);
        ASSERT_EQ(p.finish(), 0) << p.err;
        const auto inOrder = [](const std::vector<std::string>& lines,
                                const std::vector<std::string>& starts) {
            std::size_t next = 0;
            for (const auto& l : lines) {
                if (next < starts.size() && l.rfind(starts[next], 0) == 0) {
                    ++next;
                }
            }
            return next == starts.size();
        };
        EXPECT_TRUE(inOrder(p.outLines(), c.out)) << p.out;
        EXPECT_TRUE(inOrder(p.errLines(), c.err)) << p.err;
        for (const auto& part : c.notOut) {
            for (const auto& l : p.outLines()) {
                EXPECT_NE(l.rfind(part, 0), 0u) << l;
            }
        }
        for (const auto& part : c.notErr) {
            for (const auto& l : p.errLines()) {
                EXPECT_NE(l.rfind(part, 0), 0u) << l;
            }
        }
        if (c.env == journalOn) {
            for (const auto& l : p.errLines()) {
                EXPECT_TRUE(l.size() > 3 && l[0] == '<' && l[2] == '>' && l[1] >= '3' &&
                            l[1] <= '7')
                    << "every line carries its priority: " << l;
            }
        }
    }
    // The driver log takes the driver's lines at every level.
    const auto log = dir.file("driver.log");
    Process quiet(host({"--simulate", "--rounds", "1", "--history", dir.file("q.db"),
                        "--log-level", "error", "--driver-log", log}));
    ASSERT_EQ(quiet.finish(), 0) << quiet.err;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(text, "rvSize is ")) << text;
    EXPECT_EQ(quiet.out + quiet.err, "");
}

struct BadUse {
    const char* name;
    std::vector<std::string> args;
    const char* named;
};

class CliBadUse : public Cli, public testing::WithParamInterface<BadUse> {};

TEST_P(CliBadUse, OneLineNamingTheProblemAndExitCode2)
{
    std::vector<std::string> args;
    for (auto a : GetParam().args) {
        const auto at = a.find("@DIR@");
        if (at != std::string::npos) {
            a.replace(at, 5, dir.path());
        }
        args.push_back(a);
    }
    dir.write("bad.json", R"({"devices": [{"dataId": 1, "port": "/dev/null", "baud": "fast"}]})");
    dir.write("setting.json", "{ not json");
    dir.write("pw", "secret\n");
    dir.write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                         "-----END PRIVATE KEY-----\n");
    dir.write("text.pem", "the broker's CA, ask Jim\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // One node under two names, and one slave on it twice: found only when
    // the lines are set up.
    ASSERT_EQ(::symlink("/dev/null", dir.file("null-link").c_str()), 0);
    dir.write("twice.json", R"({"history": ")" + dir.file("h.db") + R"(", "devices": [
        {"dataId": 1, "port": "/dev/null", "slave": 3},
        {"dataId": 2, "port": ")" + dir.file("null-link") + R"(", "slave": 3}]})");
    Process p(host(args));
    EXPECT_EQ(p.finish(), 2);
    const auto lines = p.errLines();
    ASSERT_EQ(lines.size(), 1u) << p.err;
    EXPECT_EQ(lines[0].rfind("velko-host: ", 0), 0u) << lines[0];
    std::string named = GetParam().named;
    if (const auto at = named.find("@DIR@"); at != std::string::npos) {
        named.replace(at, 5, dir.path());
    }
    EXPECT_TRUE(contains(lines[0], named)) << lines[0];
    EXPECT_TRUE(p.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliBadUse,
    testing::Values(BadUse{"nothing", {}, "--simulate, --port PORT or --config FILE"},
                    BadUse{"unknown", {"--simulate", "--speed", "3"}, "--speed"},
                    BadUse{"baud", {"--port", "/dev/null", "--baud", "fast"}, "--baud"},
                    BadUse{"write", {"--simulate", "--write", "37:1"}, "--write"},
                    BadUse{"missingSite", {"--config", "@DIR@/none.json"}, "none.json"},
                    BadUse{"badSite", {"--config", "@DIR@/bad.json"}, "devices[0].baud"},
                    BadUse{"badSetting",
                           {"--port", "/dev/null", "--setting", "@DIR@/setting.json"},
                           "not valid JSON"},
                    BadUse{"driverLog",
                           {"--simulate", "--driver-log", "@DIR@/no/such/dir/log"},
                           "--driver-log"},
                    BadUse{"siteFifo", {"--config", "@DIR@/fifo"}, "is a FIFO, not a regular file"},
                    BadUse{"settingFifo",
                           {"--port", "/dev/null", "--setting", "@DIR@/fifo"},
                           "setting file @DIR@/fifo: is a FIFO"},
                    BadUse{"slaveTwiceThroughALink", {"--config", "@DIR@/twice.json"},
                           "slave 3 on "},
                    BadUse{"passwordWithoutUser",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-password-file",
                            "@DIR@/pw"},
                           "mqtt: a password file needs a user"},
                    BadUse{"passwordUnreadable",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-user", "u",
                            "--mqtt-password-file", "@DIR@/none"},
                           "mqtt: password file @DIR@/none: cannot be opened"},
                    BadUse{"passwordFifo",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-user", "u",
                            "--mqtt-password-file", "@DIR@/fifo"},
                           "mqtt: password file @DIR@/fifo: is a FIFO"},
                    BadUse{"caDirectory",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-ca-file", "@DIR@"},
                           "is a directory"},
                    BadUse{"caPrivateKey",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-ca-file",
                            "@DIR@/key.pem"},
                           "holds a private key, not a CA certificate"},
                    BadUse{"caText",
                           {"--simulate", "--mqtt", "127.0.0.1:1", "--mqtt-ca-file",
                            "@DIR@/text.pem"},
                           "holds no certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, APlugInThatDoesNotLoadGivesTheLoaderError)
{
    Process p(host({"--simulate", "--rounds", "1", "--history", dir.file("h.db"), "--plugin",
                    dir.file("libnothing.so")}));
    EXPECT_EQ(p.finish(), 1);
    EXPECT_TRUE(contains(p.err, "libnothing.so: cannot open shared object file")) << p.err;
}

TEST_F(Cli, ASettingsDoubtfulRuleIsSaidForEachDeviceAndTheRunGoesOn)
{
    const auto setting = dir.write("setting.json", R"({"appSetting": {"b_mode": "5"},
        "thresholdSetting": {"ua": {"ID": "S", "SignalName": "A相电圧", "UpValue": "253",
                                    "UpReconverValue": "250", "UpAlarmLevel": "2"}}})");
    Process p(host({"--simulate", "--meters", "2", "--setting", setting, "--rounds", "1",
                    "--history", dir.file("h.db"), "--interval", "100"}));
    ASSERT_EQ(p.finish(), 0) << p.err;
    for (const char* device : {"device 1: ", "device 2: "}) {
        EXPECT_TRUE(contains(p.err, std::string("velko-host: ") + device +
                                        "threshold rule \"ua\": \"SignalName\" \"A相电圧\" is not "
                                        "a display name of the snapshot: the rule can never fire\n"))
            << p.err;
    }
}

TEST_F(Cli, HelpGoesToStdout)
{
    Process p(host({"--help"}));
    EXPECT_EQ(p.finish(), 0);
    EXPECT_TRUE(contains(p.out, "usage: velko-host"));
    EXPECT_TRUE(contains(p.out, "--write REG=V[,V...]"));
}

class CliSignal : public Cli, public testing::WithParamInterface<int> {};

TEST_P(CliSignal, EndsTheLoopCleanlyWithTheHistoryClosed)
{
    const auto db = dir.file("h.db");
    Process p(host({"--simulate", "--json", "--history", db, "--interval", "100"}));
    // A whole round line: the first lines say the device was added.
    const auto roundLine = [&] {
        const auto at = p.out.find("{\"event\":\"round\"");
        return at != std::string::npos && p.out.find('\n', at) != std::string::npos;
    };
    ASSERT_TRUE(p.pump(roundLine, 10s)) << p.err;
    p.signal(GetParam());
    EXPECT_EQ(p.finish(5s), 0) << p.err;
    EXPECT_NE(access((db + "-wal").c_str(), F_OK), 0) << "the WAL is folded back on close";
    EXPECT_GE(historyRows(db), 1u);
    for (const auto& v : jsonLines(p.outLines())) {
        EXPECT_TRUE(v.isObject()) << "no half line on stdout";
    }
    for (const auto& v : snapshots(p.outLines())) {
        EXPECT_EQ(v.size(), 84u);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// meter-sim on its own pty, velko-host on the same line as on a real bus.
class CliMeterSim : public Cli {
protected:
    std::string startMeter(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{METER_SIM_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        meter = std::make_unique<Process>(args);
        if (!meter->pump([&] { return meter->hasLine(); }, 10s)) {
            return "";
        }
        return meter->outLines().at(0);
    }
    void TearDown() override
    {
        if (meter) {
            meter->signal(SIGTERM);
            EXPECT_EQ(meter->finish(5s), 0) << meter->err;
        }
    }
    std::unique_ptr<Process> meter;
};

TEST_F(CliMeterSim, HostPollsTheMeterOnItsPseudoTerminal)
{
    const std::string port = startMeter({"--seed", "7"});
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    Process p(host({"--port", port, "--rounds", "2", "--json", "--history", dir.file("h.db"),
                    "--interval", "200", "--data-id", "33"}));
    ASSERT_EQ(p.finish(), 0) << p.err;
    const auto rounds = snapshots(p.outLines());
    ASSERT_EQ(rounds.size(), 2u) << p.out;
    const Json::Value& s = rounds[1];
    EXPECT_NEAR(s["A相电压"].asDouble(), 230.0, 2.0);
    EXPECT_NEAR(s["频率"].asDouble(), 50.0, 0.1);
}

TEST_F(CliMeterSim, AWriteIsAcknowledged)
{
    const std::string port = startMeter();
    Process p(
        host({"--port", port, "--rounds", "1", "--history", dir.file("h.db"), "--write", "37=0"}));
    EXPECT_EQ(p.finish(), 0) << p.err;
    EXPECT_TRUE(contains(p.out, "device 1 write 37=0: acknowledged")) << p.out;
}

TEST_F(CliMeterSim, AWrongEchoReadsBackFailed)
{
    const std::string port = startMeter({"--fault", "wrong-echo"});
    Process p(host({"--port", port, "--rounds", "1", "--history", dir.file("h.db"), "--write",
                    "32=250,800", "--json"}));
    EXPECT_EQ(p.finish(), 1) << "a write that is not acknowledged fails the run";
    EXPECT_EQ(snapshots(p.outLines()).size(), 1u) << p.out;
    std::vector<Json::Value> writes;
    for (const auto& v : jsonLines(p.outLines())) {
        if (v["event"].asString() == "write") {
            writes.push_back(v);
        }
    }
    ASSERT_EQ(writes.size(), 1u) << "the outcome is on the same stream: " << p.out;
    EXPECT_EQ(writes[0]["write"].asString(), "write 32=250,800");
    EXPECT_EQ(writes[0]["outcome"].asString(), "failed");
}

// Every write counts, not only the last: one not acknowledged among
// acknowledged ones fails the run, and says how many.
TEST_F(CliMeterSim, AnyWriteNotAcknowledgedFailsTheRun)
{
    // Request 8 is the first write: the seven reads of round 1 come first.
    const std::string port = startMeter({"--fault", "wrong-echo@8"});
    Process p(host({"--port", port, "--rounds", "3", "--history", dir.file("h.db"), "--write",
                    "37=0", "--write-every", "1", "--json", "--interval", "50"}));
    EXPECT_EQ(p.finish(), 1) << p.err;
    std::vector<std::string> outcomes;
    for (const auto& v : jsonLines(p.outLines())) {
        if (v["event"].asString() == "write") {
            outcomes.push_back(v["outcome"].asString());
        }
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "acknowledged", "acknowledged"}))
        << p.out;
    EXPECT_TRUE(contains(p.err, "device 1: 1 of 3 writes not acknowledged")) << p.err;
}

// A run of --rounds N that ends with a device short of its rounds (a dead
// meter given up, an adapter never there) is no success.
TEST_F(CliMeterSim, ARoundsRunShortOfSomeDevicesRoundsFails)
{
    struct Case {
        const char* name;
        bool meter;  // a silent meter; else no adapter at all
    };
    for (const Case c : {Case{"a silent meter", true}, Case{"an absent adapter", false}}) {
        SCOPED_TRACE(c.name);
        const std::string port =
            c.meter ? startMeter({"--fault-rate", "no-reply=1"}) : dir.file("ttyUSB9");
        Process p(host({"--port", port, "--rounds", "2", "--history", dir.file("h.db"),
                        "--timeout", "20", "--interval", "50", "--offline-after", "1"}));
        EXPECT_EQ(p.finish(), 1) << p.err;
        EXPECT_TRUE(contains(p.err, "device 1: 0 of 2 rounds completed")) << p.err;
        if (meter) {
            meter->signal(SIGTERM);
            EXPECT_EQ(meter->finish(5s), 0) << meter->err;
            meter.reset();
        }
    }
}

// The cycle numbers of each history row's registers, read as meter-sim
// --cycle-values writes them: register r of cycle c holds c + r.
std::vector<std::set<std::uint16_t>> rowCycles(const std::string& path)
{
    std::vector<std::set<std::uint16_t>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    const auto regs = e2e::pollOrder();
    if (sqlite3_prepare_v2(db, "SELECT record FROM history ORDER BY id", -1, &s, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* rec = static_cast<const unsigned char*>(sqlite3_column_blob(s, 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 0));
            std::set<std::uint16_t> cycles;
            for (std::size_t i = 0; i < regs.size() && 4 + 2 * i + 1 < size; ++i) {
                const auto word = static_cast<std::uint16_t>(rec[4 + 2 * i] | rec[5 + 2 * i] << 8);
                cycles.insert(static_cast<std::uint16_t>(word - regs[i]));
            }
            rows.push_back(cycles);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Round 1's first reply comes after the time-out and after the quiet kept
// after it, once round 2's first request is out; that request gets no
// answer. On a pseudo-terminal, where bytes take no time, nothing in the
// late reply tells it from round 2's answer: round 2 goes on only after a
// read of another form has been answered, so no row holds the late reply.
// The cycle counts every request (--cycle-per-request): a row that held an
// answer given for an earlier request would show two cycles.
TEST_F(CliMeterSim, ALateReplyNeverLandsInARow)
{
    const std::string port = startMeter({"--cycle-values", "--cycle-per-request", "--fault",
                                         "slow@1", "--fault", "no-reply@2", "--slow-ms", "170"});
    const std::string db = dir.file("h.db");
    Process p(host({"--port", port, "--timeout", "50", "--interval", "100", "--rounds", "4",
                    "--history", db}));
    EXPECT_EQ(p.finish(), 0) << p.err;
    const auto rows = rowCycles(db);
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), 1u) << "row " << i << " mixes " << rows[i].size() << " cycles";
    }
}

TEST_F(CliMeterSim, BadOptionsAndImages)
{
    dir.write("image.txt", "256 22050\n36 1\n");
    const std::vector<std::vector<std::string>> cases = {{"--fault", "lightning"},
                                                         {"--slave", "0"},
                                                         {"--image", dir.file("image.txt")},
                                                         {"--fault-rate", "slow=2"}};
    for (const auto& c : cases) {
        std::vector<std::string> args{METER_SIM_PATH};
        args.insert(args.end(), c.begin(), c.end());
        Process p(args);
        EXPECT_EQ(p.finish(), 2) << c[0];
        ASSERT_EQ(p.errLines().size(), 1u) << p.err;
        EXPECT_EQ(p.errLines()[0].rfind("meter-sim: ", 0), 0u);
    }
}

TEST_F(Cli, VersionIsTheProjectsVersion)
{
    Process p(host({"--version"}));
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.out, std::string("velko-host ") + VELKO_VERSION + "\n");
    EXPECT_TRUE(p.err.empty()) << p.err;
}

// Every option velko-host takes is described in its manual page.
TEST_F(Cli, ManualPageNamesEveryOption)
{
    Process help(host({"--help"}));
    ASSERT_EQ(help.finish(), 0);
    std::ifstream in(VELKO_MAN_PAGE);
    ASSERT_TRUE(in) << VELKO_MAN_PAGE;
    const std::string man((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream lines(help.out);
    int options = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("  --", 0) != 0) {
            continue;
        }
        const std::string opt = l.substr(2, l.find(' ', 2) - 2);
        std::string troff;  // "--data-id" is written "\-\-data\-id" in the page
        for (const char c : opt) {
            troff += c == '-' ? "\\-" : std::string(1, c);
        }
        EXPECT_TRUE(contains(man, troff + " ") || contains(man, troff + "\n"))
            << opt << " is not in " << VELKO_MAN_PAGE;
        ++options;
    }
    EXPECT_GT(options, 10) << help.out;
}

// The socket systemd names in NOTIFY_SOCKET, played by the test: a unix
// datagram socket whose messages it reads.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (sock_ < 0 || path.size() >= sizeof addr.sun_path) {
            throw std::runtime_error("no notify socket");
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
    }
    ~NotifySocket() { close(sock_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The environment of a child under it, with the watchdog of `usec`.
    std::vector<std::string> env(const std::string& usec) const
    {
        return {"NOTIFY_SOCKET=" + path_, "WATCHDOG_USEC=" + usec};
    }
    // One message, within the time; false if none came.
    bool receive(std::chrono::milliseconds within)
    {
        pollfd pfd{sock_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(within.count())) != 1) {
            return false;
        }
        char buf[256];
        const ssize_t n = recv(sock_, buf, sizeof buf, 0);
        if (n > 0) {
            messages.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return n > 0;
    }
    long count(const std::string& m) const
    {
        return static_cast<long>(std::count(messages.begin(), messages.end(), m));
    }

    std::vector<std::string> messages;

private:
    std::string path_;
    int sock_ = -1;
};

// As a Type=notify service: velko-host says it is ready once polling, feeds
// the watchdog while it runs and says it is stopping, over the socket
// systemd names in NOTIFY_SOCKET.
TEST_F(Cli, TellsSystemdReadyWatchdogAndStopping)
{
    NotifySocket notify(dir.file("notify"));
    // Pinged every 200 ms.
    Process p(host({"--simulate", "--history", dir.file("h.db"), "--interval", "1000"}),
              [&](int) { return notify.env("400000"); });
    const auto deadline = Clock::now() + 20s;
    while (notify.count("WATCHDOG=1") < 3 && Clock::now() < deadline) {
        notify.receive(1s);
    }
    ASSERT_GE(notify.count("WATCHDOG=1"), 3) << p.err;
    ASSERT_FALSE(notify.messages.empty());
    EXPECT_EQ(notify.messages.front(), "READY=1") << "ready before the first ping";
    EXPECT_TRUE(p.pump([&] { return p.hasLine(); }, 10s)) << "polling while ready: " << p.err;
    p.signal(SIGTERM);
    while (notify.count("STOPPING=1") == 0 && notify.receive(5s)) {
    }
    EXPECT_EQ(notify.count("STOPPING=1"), 1);
    EXPECT_EQ(p.finish(5s), 0) << p.err;
}

// A meter that never answers, each request waiting out a time-out longer
// than the watchdog's interval, and an adapter that is not there: the line's
// worker is busy or backing off, not stuck, and the watchdog is fed all the
// while (every 500 ms: at least 6 pings in 5 s, however slow the machine).
TEST_F(Cli, ADeadMeterOrAnAbsentAdapterDoesNotStopTheWatchdog)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string silent = ptsname(master);  // nobody answers on the other side
    const struct {
        const char* name;
        std::string port;
        const char* said;  // on stderr once the line is in that state
    } cases[] = {
        {"dead meter", silent, "offline"},
        {"absent adapter", dir.file("ttyUSB-absent"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotifySocket notify(dir.file(std::string("notify-") + (c.said[0] == 'o' ? "d" : "a")));
        Process p(host({"--port", c.port, "--timeout", "1500", "--interval", "500", "--history",
                        dir.file(std::string(c.name) + ".db"), "--offline-after", "1"}),
                  [&](int) { return notify.env("1000000"); });
        ASSERT_TRUE(notify.receive(20s));
        EXPECT_EQ(notify.messages.front(), "READY=1") << p.err;
        const auto from = Clock::now();
        while (Clock::now() - from < 5s) {
            notify.receive(100ms);
        }
        p.pump([] { return false; }, 10ms);
        EXPECT_GE(notify.count("WATCHDOG=1"), 6) << p.out << p.err;
        EXPECT_TRUE(contains(p.out + p.err, c.said)) << p.out << p.err;
        EXPECT_FALSE(contains(p.err, "no sign of life")) << p.err;
        p.signal(SIGTERM);
        EXPECT_EQ(p.finish(10s), 0) << p.err;
    }
    close(master);
}

}  // namespace
