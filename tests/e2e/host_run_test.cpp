// velko-host as a program on meter-sim's pseudo-terminals: a site file
// reloaded by SIGHUP, and JSON lines from several meters.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // every wait ends as soon as its condition holds

class HostOnMeters : public testing::Test {
protected:
    // Starts n simulated meters; their pseudo-terminals land in ports.
    void startMeters(int n)
    {
        for (int i = 0; i < n; ++i) {
            meters.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{METER_SIM_PATH, "--seed", std::to_string(i + 1)}));
            ChildProcess& m = *meters.back();
            ASSERT_TRUE(m.pump([&] { return m.hasLine(); }, kWait)) << m.err;
            ports.push_back(m.outLines().at(0));
        }
    }
    void TearDown() override
    {
        host.reset();
        for (auto& m : meters) {
            m->signal(SIGTERM);
            m->finish(5s);
        }
    }

    // A site file of the given devices: {data id, meter}.
    std::string site(const std::vector<std::pair<int, int>>& devices)
    {
        std::string text = "{\"history\": \"" + dir.file("history.db") + "\", \"devices\": [";
        for (std::size_t i = 0; i < devices.size(); ++i) {
            text += std::string(i == 0 ? "" : ",") +
                    "{\"dataId\": " + std::to_string(devices[i].first) + ", \"port\": \"" +
                    ports.at(static_cast<std::size_t>(devices[i].second)) +
                    "\", \"intervalMs\": 200}";
        }
        return text + "]}";
    }

    void startHost(std::vector<std::string> extra)
    {
        std::vector<std::string> args{VELKO_HOST_PATH, "--config", dir.file("site.json"),
                                      "--driver-log", dir.file("driver.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        host = std::make_unique<ChildProcess>(args);
    }

    // The table's round heads on stdout, in order: {data id, round}.
    std::vector<std::pair<int, unsigned long>> roundHeads(std::size_t fromLine = 0) const
    {
        static const std::regex head(R"(^device (\d+) round (\d+) at \S+, (online|offline) )");
        std::vector<std::pair<int, unsigned long>> out;
        const auto lines = host->outLines();
        for (std::size_t i = fromLine; i < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i], m, head)) {
                out.emplace_back(std::stoi(m[1]), std::stoul(m[2]));
            }
        }
        return out;
    }
    std::size_t lineOf(const std::string& start) const
    {
        const auto lines = host->outLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(start, 0) == 0) {
                return i;
            }
        }
        return lines.size();
    }
    std::size_t roundsOf(int id, std::size_t fromLine = 0) const
    {
        std::size_t n = 0;
        for (const auto& r : roundHeads(fromLine)) {
            n += r.first == id ? 1 : 0;
        }
        return n;
    }

    e2e::TempDir dir;
    std::vector<std::unique_ptr<ChildProcess>> meters;
    std::vector<std::string> ports;
    std::unique_ptr<ChildProcess> host;
};

// A FIFO put in the site file's place and a SIGHUP: the reload refuses it
// at once without waiting for a writer, the running devices poll on, and a
// SIGTERM right after is answered within a second.
TEST_F(HostOnMeters, ASiteFileThatIsAFifoAtASighupIsRefusedAndSignalsAreAnswered)
{
    startMeters(1);
    dir.write("site.json", site({{1, 0}}));
    startHost({});
    ASSERT_TRUE(host->pump([&] { return roundsOf(1) >= 1; }, kWait)) << host->out << host->err;
    dir.remove("site.json");
    ASSERT_EQ(::mkfifo(dir.file("site.json").c_str(), 0600), 0);
    host->signal(SIGHUP);
    const std::string refused =
        "site file " + dir.file("site.json") + ": is a FIFO, not a regular file";
    ASSERT_TRUE(host->pump([&] { return host->err.find(refused) != std::string::npos; }, kWait))
        << host->err;
    const std::size_t before = roundsOf(1);
    ASSERT_TRUE(host->pump([&] { return roundsOf(1) >= before + 2; }, kWait)) << "polls on";
    const auto t0 = std::chrono::steady_clock::now();
    host->signal(SIGTERM);
    EXPECT_EQ(host->finish(5s), 0) << host->err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(HostOnMeters, SighupReloadsTheSiteFileAddingAndRemovingDevices)
{
    startMeters(3);
    dir.write("site.json", site({{1, 0}, {2, 1}}));
    startHost({});
    ASSERT_TRUE(host->pump([&] { return roundsOf(1) >= 2 && roundsOf(2) >= 2; }, kWait))
        << host->out << host->err;

    // Device 2 goes, device 3 comes on its own meter, device 1 stays.
    dir.write("site.json", site({{1, 0}, {3, 2}}));
    host->signal(SIGHUP);
    const std::string done = "reloaded site file " + dir.file("site.json") +
                             ": 1 added, 1 removed, 0 changed, 1 unchanged";
    ASSERT_TRUE(host->pump([&] { return lineOf(done) < host->outLines().size(); }, kWait))
        << host->out << host->err;
    const std::size_t at = lineOf(done);
    ASSERT_TRUE(host->pump([&] { return roundsOf(3, at) >= 2 && roundsOf(1, at) >= 2; }, kWait))
        << host->out << host->err;
    EXPECT_EQ(roundsOf(2, at), 0u) << "the removed device is not polled after the reload";
    // Device 1 was not started again: its round numbers go on.
    unsigned long last1 = 0;
    for (const auto& r : roundHeads()) {
        if (r.first == 1) {
            EXPECT_EQ(r.second, last1 + 1) << "device 1's rounds count on";
            last1 = r.second;
        }
    }

    // A file that does not load changes nothing and says why.
    dir.write("site.json", "{\"devices\": [");
    host->signal(SIGHUP);
    ASSERT_TRUE(host->pump(
        [&] { return host->err.find("the running configuration is kept") != std::string::npos; },
        kWait))
        << host->err;
    EXPECT_NE(host->err.find("reloading site file " + dir.file("site.json") + ": "),
              std::string::npos)
        << host->err;
    const std::size_t after = host->outLines().size();
    ASSERT_TRUE(
        host->pump([&] { return roundsOf(1, after) >= 1 && roundsOf(3, after) >= 1; }, kWait))
        << "both devices poll on";

    host->signal(SIGTERM);
    EXPECT_EQ(host->finish(), 0) << host->err;
}

// The outputs are opened once: a reload that changes them says they wait
// for the next start instead of reporting the reload as if all of it applied.
TEST_F(HostOnMeters, AReloadThatChangesTheOutputsSaysTheyWaitForTheNextStart)
{
    startMeters(1);
    const auto withHttp = [&](int minutes) {
        std::string text = site({{1, 0}});
        text.pop_back();
        return text + ", \"http\": {\"listen\": \"127.0.0.1:0\", \"trendMinutes\": " +
               std::to_string(minutes) + "}}";
    };
    dir.write("site.json", withHttp(120));
    startHost({});
    ASSERT_TRUE(host->pump([&] { return roundsOf(1) >= 1; }, kWait)) << host->out << host->err;

    dir.write("site.json", withHttp(60));
    host->signal(SIGHUP);
    EXPECT_TRUE(host->pump(
        [&] {
            return host->err.find("new MQTT or HTTP settings take effect at the next start") !=
                   std::string::npos;
        },
        kWait))
        << host->err;
    host->signal(SIGTERM);
    EXPECT_EQ(host->finish(), 0) << host->err;
}

TEST_F(HostOnMeters, JsonLinesNameTheirDevice)
{
    startMeters(2);
    dir.write("site.json", site({{21, 0}, {22, 1}}));
    startHost({"--json", "--rounds", "3"});
    ASSERT_EQ(host->finish(), 0) << host->err;
    const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)");
    std::map<unsigned, unsigned long> rounds;
    std::map<unsigned, std::string> states;
    std::vector<Json::Value> unit;
    for (const auto& line : host->outLines()) {
        const Json::Value v = e2e::parseJson(line);
        ASSERT_TRUE(v.isObject()) << line;
        if (v["event"].asString() == "unit_health") {
            unit.push_back(v);  // the unit's own: no device
            continue;
        }
        const unsigned id = v["data_id"].asUInt();
        EXPECT_TRUE(id == 21 || id == 22) << line;
        EXPECT_TRUE(std::regex_match(v["time"].asString(), iso)) << line;
        if (v["event"].asString() == "round") {
            EXPECT_EQ(v["round"].asUInt64(), rounds[id] + 1) << line;
            rounds[id] = v["round"].asUInt64();
            EXPECT_EQ(v["state"].asString(), "online");
            EXPECT_EQ(v["snapshot"].size(), 84u) << line;
        } else if (v["event"].asString() == "state") {
            states[id] += v["state"].asString();
        }
    }
    EXPECT_EQ(rounds, (std::map<unsigned, unsigned long>{{21, 3}, {22, 3}}));
    // Online from the first round, offline when the host stops.
    EXPECT_EQ(states,
              (std::map<unsigned, std::string>{{21, "onlineoffline"}, {22, "onlineoffline"}}));
    // The unit's health at the start and at the stop, with the site file's
    // hash as sha256sum gives it.
    ASSERT_GE(unit.size(), 2u);
    std::string digest;
    if (std::FILE* p = ::popen(("sha256sum '" + dir.file("site.json") + "'").c_str(), "r")) {
        char buf[65] = {};
        if (std::fread(buf, 1, 64, p) == 64) {
            digest = buf;
        }
        ::pclose(p);
    }
    ASSERT_EQ(digest.size(), 64u);
    for (const auto& u : unit) {
        EXPECT_EQ(u["site_file_sha256"].asString(), digest);
        EXPECT_TRUE(std::regex_match(u["time"].asString(), iso));
    }
    EXPECT_EQ(unit.back()["history_rows"].asInt(), 6) << "three rounds of two devices";
}

TEST_F(HostOnMeters, AWriteGoesToTheDeviceItNames)
{
    startMeters(2);
    dir.write("site.json", site({{21, 0}, {22, 1}}));
    startHost({"--json", "--rounds", "2", "--write", "37=0", "--write-to", "22"});
    ASSERT_EQ(host->finish(), 0) << host->err;
    std::vector<Json::Value> writes;
    for (const auto& line : host->outLines()) {
        const Json::Value v = e2e::parseJson(line);
        if (v["event"].asString() == "write") {
            writes.push_back(v);
        }
    }
    ASSERT_EQ(writes.size(), 1u) << host->out;
    EXPECT_EQ(writes[0]["data_id"].asUInt(), 22u);
    EXPECT_EQ(writes[0]["write"].asString(), "write 37=0");
    EXPECT_EQ(writes[0]["outcome"].asString(), "acknowledged");
}

}  // namespace
