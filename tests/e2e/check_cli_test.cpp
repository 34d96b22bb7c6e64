// velko-host --check and --check --probe as a user runs them: a table of
// good and bad site files, each problem one line with its place, exit 0 or
// 2, no line touched and no history made; with --probe, each device asked
// for one block and what answered said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Simulated meters at slaves 1 and 2 on one pseudo-terminal.
struct Meters {
    Meters()
    {
        velko_sim::SimSettings s;
        server = std::make_unique<velko_sim::SimServer>(one, s);
        server->addSlave(2, two);
        port = server->openPty();
        server->start();
    }
    velko_sim::MeterModel one{1};
    velko_sim::MeterModel two{2};
    std::unique_ptr<velko_sim::SimServer> server;
    std::string port;
};

// velko-host started in `dir`, where rule files are looked for under ./ini/.
std::unique_ptr<ChildProcess> runIn(const TempDir& dir, const std::vector<std::string>& args)
{
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::vector<std::string> command{VELKO_HOST_PATH};
    command.insert(command.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>(command);
    std::filesystem::current_path(before);
    return p;
}

struct Case {
    const char* name;
    std::string site;  // @DIR@: the test's directory, @PTY@: the meters' port
    std::function<void(const TempDir&)> prepare;
    int exit;
    std::vector<std::string> lines;  // a part of each line of standard output, in order
};

const auto nothing = [](const TempDir&) {};
constexpr const char* kDevice = R"({"dataId": 1, "port": "@PTY@", "slave": 1})";

class Check : public testing::TestWithParam<Case> {};

TEST_P(Check, OneLinePerProblemAndTouchesNoLineNorHistory)
{
    const Case& c = GetParam();
    TempDir dir;
    Meters meters;
    ASSERT_EQ(::symlink(meters.port.c_str(), dir.file("link").c_str()), 0);
    c.prepare(dir);
    const std::string site = dir.write(
        "site.json", replaced(replaced(c.site, "@DIR@", dir.path()), "@PTY@", meters.port));
    const auto run = runIn(dir, {"--check", "--config", site});
    ChildProcess& p = *run;
    EXPECT_EQ(p.finish(), c.exit) << p.out << p.err;
    const auto lines = p.outLines();
    ASSERT_EQ(lines.size(), c.lines.size()) << p.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string part = replaced(replaced(c.lines[i], "@DIR@", dir.path()), "@SITE@", site);
        EXPECT_NE(lines[i].find(part), std::string::npos) << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(meters.server->requests(), 0u) << "no line touched";
    EXPECT_FALSE(std::filesystem::exists(dir.file("h.db"))) << "no history made";
}

const Case kCases[] = {
    {"OneDevice",
     R"({"history": "@DIR@/h.db", "devices": [)" + std::string(kDevice) + "]}",
     nothing,
     0,
     {"site file @SITE@: no problem found, 1 device"}},
    {"TwoOnALineWithMqtt",
     R"({"history": "@DIR@/h.db", "devices": [{"dataId": 1, "port": "@PTY@", "slave": 1},
        {"dataId": 2, "port": "@PTY@", "slave": 2, "setting": {"appSetting": {"b_mode": "5"}}}],
        "mqtt": {"host": "127.0.0.1", "user": "u", "passwordFile": "@DIR@/pw"}})",
     [](const TempDir& d) {
         d.write("pw", "secret\n");
         ::chmod(d.file("pw").c_str(), 0600);
     },
     0,
     {"site file @SITE@: no problem found, 2 devices"}},
    {"NotJson", R"({"devices": [)", nothing, 2, {"site file @SITE@: not valid JSON", "1 problem"}},
    {"EachBadDeviceItsOwnLine",
     R"({"history": "@DIR@/h.db", "devices": [{"dataId": 1, "port": "@PTY@", "baud": "fast"},
        {"dataId": 2}, )" + std::string(kDevice) + "]}",
     nothing,
     2,
     {"site file @SITE@: devices[0].baud", "site file @SITE@: devices[1]: \"port\" is missing",
      "site file @SITE@: 2 problems"}},
    {"OneSlaveTwiceThroughALink",
     R"({"history": "@DIR@/h.db", "devices": [{"dataId": 1, "port": "@PTY@", "slave": 3},
        {"dataId": 2, "port": "@DIR@/link", "slave": 3}]})",
     nothing,
     2,
     {"device 2: slave 3 on @DIR@/link (the same line as ", "1 problem"}},
    {"PasswordFileWithoutUser",
     R"({"devices": [)" + std::string(kDevice) +
         R"(], "mqtt": {"host": "127.0.0.1", "passwordFile": "@DIR@/pw"}})",
     [](const TempDir& d) { d.write("pw", "secret\n"); },
     2,
     {"mqtt: a password file needs a user", "1 problem"}},
    {"CaFileAPrivateKey",
     R"({"devices": [)" + std::string(kDevice) +
         R"(], "mqtt": {"host": "127.0.0.1", "caFile": "@DIR@/key.pem"}})",
     [](const TempDir& d) {
         d.write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
     },
     2,
     {"mqtt: CA file @DIR@/key.pem: holds a private key, not a CA certificate", "1 problem"}},
    {"RuleFileAFifo",
     R"({"devices": [{"dataId": 17, "port": "@PTY@"}]})",
     [](const TempDir& d) {
         std::filesystem::create_directories(d.file("ini"));
         ASSERT_EQ(::mkfifo(d.file("ini/17.ini").c_str(), 0600), 0);
     },
     2,
     {"devices[0]: rule file ./ini/17.ini: is a FIFO, not a regular file", "1 problem"}},
    {"RuleFileTheDriverRefuses",
     R"({"devices": [{"dataId": 18, "port": "@PTY@"}]})",
     [](const TempDir& d) { d.write("ini/18.ini", "no section = [here\n"); },
     2,
     {"device 18: the device refused its setting: ", "1 problem"}},
    {"HttpTokenTooShort",
     R"({"devices": [)" + std::string(kDevice) +
         R"(], "http": {"listen": "127.0.0.1:0", "tokenFile": "@DIR@/token"}})",
     [](const TempDir& d) { d.write("token", "abc\n"); },
     2,
     {"http: token file @DIR@/token: the token is shorter than 16 characters", "1 problem"}},
    {"HttpKeyOfAnotherCertificate",
     R"({"devices": [)" + std::string(kDevice) +
         R"(], "http": {"listen": "127.0.0.1:0", "tokenFile": "@DIR@/token",
                         "certFile": "@DIR@/cert.pem", "keyFile": "@DIR@/cert.pem"}})",
     [](const TempDir& d) {
         d.write("token", "0123456789abcdefghij\n");
         ::chmod(d.file("token").c_str(), 0644);
         d.write("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
     },
     2,
     {"http: token file @DIR@/token is readable by every user",
      "http: certificate file @DIR@/cert.pem: not a PEM certificate", "1 problem"}},
    {"ProblemsOfEveryStage",
     R"({"devices": [{"dataId": 1, "port": "@PTY@", "slave": 1}, {"dataId": 1, "port": "@PTY@"},
        {"dataId": 3, "port": "@DIR@/link", "slave": 1}],
        "mqtt": {"host": "127.0.0.1", "caFile": "@DIR@"}})",
     nothing,
     2,
     {"devices[1]: data id 1 is used twice", "mqtt: CA file @DIR@: is a directory",
      "device 3: slave 1 on @DIR@/link", "3 problems"}},
};

INSTANTIATE_TEST_SUITE_P(SiteFiles, Check, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --probe opens each line and reads one block of each device: the two live
// meters answer with their registers, the silent slave and the absent
// adapter are said, and the status is 1.
TEST(CheckProbe, SaysWhatAnswered)
{
    TempDir dir;
    Meters meters;
    const std::string site = dir.write(
        "site.json",
        replaced(replaced(R"({"history": "@DIR@/h.db", "devices": [
            {"dataId": 1, "port": "@PTY@", "slave": 1, "timeoutMs": 200},
            {"dataId": 2, "port": "@PTY@", "slave": 2, "timeoutMs": 200},
            {"dataId": 3, "port": "@PTY@", "slave": 3, "timeoutMs": 100},
            {"dataId": 4, "port": "@DIR@/ttyUSB9"}]})",
                          "@DIR@", dir.path()),
                 "@PTY@", meters.port));
    const auto run = runIn(dir, {"--check", "--probe", "--config", site});
    ChildProcess& p = *run;
    EXPECT_EQ(p.finish(), 1) << p.out << p.err;
    const auto lines = p.outLines();
    ASSERT_EQ(lines.size(), 5u) << p.out;
    const std::string on = " on " + meters.port;
    EXPECT_EQ(lines[0].rfind("device 1: slave 1" + on + " answered read 0+5: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("device 2: slave 2" + on + " answered read 0+5: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("device 3: slave 3" + on + " did not answer read 0+5: ", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines[3].rfind("line " + dir.file("ttyUSB9") + ": cannot be opened: ", 0), 0u)
        << lines[3];
    EXPECT_EQ(lines[4], "site file " + site + ": no problem found, 4 devices, 2 without an answer");
    EXPECT_EQ(meters.server->replies(), 2u) << "one block of each live meter";
    EXPECT_FALSE(std::filesystem::exists(dir.file("h.db"))) << "no history made";
}

}  // namespace
