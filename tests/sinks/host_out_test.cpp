// velko-host polling its simulated meter with MQTT on: what a subscriber
// of a real broker sees, the last will when the host is killed, and a
// broker outage replayed from the history the host wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/sinks/broker.h"
#include "tests/sinks/out_fixture.h"
#include "tools/store/history_reader.h"

using out_test::Broker;
using out_test::Message;
using out_test::onTopic;
using out_test::parse;
using out_test::Subscriber;

namespace {

class HostMqttTest : public out_test::BrokerTest {
protected:
    std::unique_ptr<ChildProcess> startHost(const std::string& site)
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            // Every round in the file at once, where the test counts them.
            VELKO_HOST_PATH, "--simulate", "--interval", "200", "--commit-interval", "0",
            "--history", dir.file("h.db"),
            "--driver-log", dir.file("driver.log"), "--mqtt",
            "127.0.0.1:" + std::to_string(broker->port()), "--mqtt-site", site});
    }

    // The saved rows of the simulated device (data id 1), in order.
    std::vector<std::int64_t> savedRows()
    {
        velko_store::HistoryReader rows(dir.file("h.db"));
        std::vector<std::int64_t> ids;
        for (const auto& r : rows.after(1, 0, 100000)) {
            ids.push_back(r.id);
        }
        return ids;
    }
};

TEST_F(HostMqttTest, SnapshotsStateAndTheLastWillWhenTheHostIsKilled)
{
    Subscriber sub(broker->port(), "host-watcher");
    auto host = startHost("e2e");
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        return onTopic(m, "velko/e2e/1/snapshot").size() >= 3 &&
               !onTopic(m, "velko/e2e/1/state").empty();
    })) << host->err;
    const auto all = sub.messages();
    const Json::Value snap = parse(onTopic(all, "velko/e2e/1/snapshot").back().payload);
    EXPECT_GT(snap["row"].asInt64(), 0);
    EXPECT_TRUE(snap["snapshot"]["A相电压"].isDouble()) << snap.toStyledString();
    EXPECT_EQ(snap["snapshot"].size(), 84u);
    EXPECT_EQ(parse(onTopic(all, "velko/e2e/1/state").front().payload)["state"].asString(),
              "online");
    EXPECT_EQ(onTopic(all, "velko/e2e/status").front().payload, "online");

    host->signal(SIGKILL);
    host->finish();
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        const auto s = onTopic(m, "velko/e2e/status");
        return !s.empty() && s.back().payload == "offline";
    })) << "no last will";
}

TEST_F(HostMqttTest, ABrokerOutageOfSomeRoundsArrivesOnceInOrderMarkedReplayed)
{
    Subscriber sub(broker->port(), "outage-watcher");
    auto host = startHost("site2");
    const auto snapshots = [&sub] { return onTopic(sub.messages(), "velko/site2/1/snapshot"); };
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        return onTopic(m, "velko/site2/1/snapshot").size() >= 3;
    })) << host->err;
    // Stop between two rounds: one that is in flight when the broker goes
    // may come twice (at least once), which is not what this test is about.
    const std::size_t seen = snapshots().size();
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return onTopic(m, "velko/site2/1/snapshot").size() > seen;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::size_t beforeOutage = savedRows().size();
    sub.barrier();  // no redelivery of what the subscriber already had
    broker->stop();
    // The host polls on: wait for a number of rounds saved meanwhile.
    constexpr std::size_t kOutageRounds = 8;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (savedRows().size() < beforeOutage + kOutageRounds &&
           std::chrono::steady_clock::now() < deadline) {
        host->pump([] { return false; }, std::chrono::milliseconds(100));
    }
    const std::size_t duringOutage = savedRows().size() - beforeOutage;
    ASSERT_GE(duringOutage, kOutageRounds);
    broker->restart();
    sub.waitSubscribed(2);
    host->pump([] { return false; }, std::chrono::seconds(2));  // and live rounds again
    host->signal(SIGTERM);
    EXPECT_EQ(host->finish(), 0) << host->err;

    const auto saved = savedRows();
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        std::set<std::int64_t> rows;
        for (const auto& s : onTopic(m, "velko/site2/1/snapshot")) {
            rows.insert(parse(s.payload)["row"].asInt64());
        }
        return rows.count(saved.back()) == 1;
    })) << host->err;
    std::vector<std::int64_t> got;
    std::size_t replayed = 0;
    for (const auto& m : snapshots()) {
        const Json::Value v = parse(m.payload);
        if (v["row"].asInt64() == 0) {
            continue;  // the record restored at start has no row of its own
        }
        got.push_back(v["row"].asInt64());
        replayed += v["replayed"].asBool() ? 1 : 0;
    }
    std::set<std::int64_t> distinct(got.begin(), got.end());
    const std::size_t duplicates = got.size() - distinct.size();
    std::size_t lost = 0;
    for (auto id : saved) {
        lost += distinct.count(id) == 0 ? 1 : 0;
    }
    // Delivery is at least once: on a slow machine the round in flight when the
    // broker stopped may be sent again from the history; nothing else may be.
    std::vector<std::int64_t> firstSeen;
    std::set<std::int64_t> once;
    for (auto id : got) {
        if (once.insert(id).second) {
            firstSeen.push_back(id);
        }
    }
    EXPECT_LE(duplicates, 1u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(firstSeen, saved) << "every saved round, in row order";
    EXPECT_GE(replayed + duplicates, duringOutage);
    EXPECT_NE(host->err.find("rounds replayed from the history"), std::string::npos) << host->err;
    std::printf(
        "outage: %zu rounds saved during the outage, %zu replayed, %zu duplicates, %zu "
        "lost, %zu rounds in all\n",
        duringOutage, replayed, duplicates, lost, saved.size());
}

// Two meters behind a simulated gateway, with Home Assistant discovery
// switched on in the site file: both meters' sensors are configured, named
// as the site file names them, and a reload that removes one clears its
// configs and leaves the other's.
TEST_F(HostMqttTest, DiscoveryFromTheSiteFileFollowsAReloadThatRemovesADevice)
{
    constexpr std::size_t kSensors = 35;  // per meter: tests/sinks/mqtt_test.cpp lists them
    ChildProcess sim({METER_SIM_PATH, "--tcp", "127.0.0.1:0", "--slave", "1,2"});
    ASSERT_TRUE(sim.pump([&] { return sim.hasLine(); }, std::chrono::seconds(20))) << sim.err;
    const std::string port = sim.outLines().at(0);
    const auto site = [&](bool both) {
        std::string devices = R"({"dataId": 7, "name": "Feeder 7", "port": ")" + port +
                              R"(", "slave": 1, "intervalMs": 200})";
        if (both) {
            devices += R"(, {"dataId": 8, "port": ")" + port + R"(", "slave": 2, "intervalMs": 200})";
        }
        return R"({"history": ")" + dir.file("h.db") + R"(", "mqtt": {"host": "127.0.0.1", "port": )" +
               std::to_string(broker->port()) +
               R"(, "site": "ha", "homeAssistant": true}, "devices": [)" + devices + "]}";
    };
    dir.write("site.json", site(true));
    ChildProcess host({VELKO_HOST_PATH, "--config", dir.file("site.json"), "--driver-log",
                       dir.file("driver.log")});
    const auto perNode = [](const std::map<std::string, std::string>& got) {
        std::map<std::string, std::size_t> n;
        for (const auto& [topic, payload] : got) {
            n[topic.substr(0, topic.find('/', std::string("homeassistant/sensor/").size()))]++;
        }
        return n;
    };
    auto got = out_test::retainedUnder(broker->port(), "ha-both", "homeassistant/#", 2 * kSensors);
    EXPECT_EQ(perNode(got), (std::map<std::string, std::size_t>{
                                {"homeassistant/sensor/velko_ha_7", kSensors},
                                {"homeassistant/sensor/velko_ha_8", kSensors}}))
        << host.err;
    const std::string energy = "homeassistant/sensor/velko_ha_7/energy_total/config";
    ASSERT_EQ(got.count(energy), 1u) << host.err;
    EXPECT_EQ(parse(got.at(energy))["device"]["name"].asString(), "Feeder 7");
    EXPECT_EQ(parse(got.at(energy))["state_class"].asString(), "total_increasing");

    dir.write("site.json", site(false));
    host.signal(SIGHUP);
    got = out_test::retainedUnder(broker->port(), "ha-one", "homeassistant/#", kSensors);
    EXPECT_EQ(perNode(got),
              (std::map<std::string, std::size_t>{{"homeassistant/sensor/velko_ha_7", kSensors}}))
        << host.err;
    host.signal(SIGTERM);
    EXPECT_EQ(host.finish(), 0) << host.err;
    sim.signal(SIGTERM);
    sim.finish();
}

}  // namespace
