// One run of the runner on simulated meters, its events read back from
// every output at once: the JSON lines, a real mosquitto and the HTTP
// answers agree field by field, through a reload that adds one device and
// removes another, and after a clean stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/sim_line.h"
#include "tests/sinks/broker.h"
#include "tests/sinks/out_fixture.h"
#include "tools/events/queued_sink.h"
#include "tools/events/sink_list.h"
#include "tools/sinks/http_sink.h"
#include "tools/sinks/json_sink.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/store/history_reader.h"

namespace {

using out_test::Message;
using out_test::onTopic;
using out_test::parse;

// A round as each output has it: by device and round number.
using RoundKey = std::pair<unsigned, unsigned long>;

// The MQTT round without its readings by id, which only MQTT carries: the
// rest is the JSON line's text.
std::string withoutValues(const std::string& payload)
{
    const auto from = payload.find(",\"values\":{");
    const auto to = payload.find(",\"snapshot\":");
    if (from == std::string::npos || to == std::string::npos || to < from) {
        return payload;
    }
    return payload.substr(0, from) + payload.substr(to);
}

// What the site file calls device `id`.
std::string nameOf(unsigned id)
{
    return "meter " + std::to_string(id) + " 配电柜";
}

class OutputsAgree : public e2e::RunnerTest {
protected:
    void SetUp() override
    {
        if (out_test::mosquittoPath().empty()) {
            FAIL() << "mosquitto is not installed (scripts/install-deps installs it)";
        }
        broker = std::make_unique<out_test::Broker>();
        for (int i = 0; i < 3; ++i) {
            lines.push_back(std::make_unique<e2e::SimLine>(1));
        }
    }

    velko_runner::DeviceConfig meter(std::uint32_t id, int line)
    {
        velko_runner::DeviceConfig d = device(id, lines[static_cast<std::size_t>(line)]->port);
        d.intervalMs = 40;
        d.timeoutMs = 200;
        if (id != 2) {  // device 2 has neither
            d.name = nameOf(id);
            d.tags = {{"line", std::to_string(line)}, {"room", "B\"2"}};
        }
        return d;
    }

    httplib::Result get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", http->port());
        return client.Get(path.c_str());
    }

    // The JSON lines written so far, parsed, with their texts.
    std::vector<std::pair<std::string, Json::Value>> jsonLines()
    {
        std::fflush(jsonFile);
        std::ifstream in(dir.file("lines.json"));
        std::vector<std::pair<std::string, Json::Value>> out;
        for (std::string line; std::getline(in, line);) {
            out.emplace_back(line, parse(line));
        }
        return out;
    }

    std::unique_ptr<out_test::Broker> broker;
    std::vector<std::unique_ptr<e2e::SimLine>> lines;
    std::FILE* jsonFile = nullptr;
    std::unique_ptr<velko_sinks::HttpSink> http;
};

TEST_F(OutputsAgree, FieldByFieldThroughAReloadAndAStop)
{
    out_test::Subscriber all(broker->port(), "agree-all");
    jsonFile = std::fopen(dir.file("lines.json").c_str(), "w");
    std::FILE* diag = std::fopen(dir.file("diag.txt").c_str(), "w");
    ASSERT_NE(jsonFile, nullptr);
    velko_events::QueuedSink json(std::make_unique<velko_sinks::JsonSink>(jsonFile, diag),
                                  velko_events::QueuedSink::kDefaultCapacity, "json lines");
    velko_sinks::MqttSettings ms;
    ms.enabled = true;
    ms.port = broker->port();
    ms.site = "plant";
    velko_sinks::MqttSink mqtt(ms, nullptr, [](const std::string&) {});
    velko_sinks::HttpSettings hs;
    hs.port = 0;
    http = std::make_unique<velko_sinks::HttpSink>(hs, nullptr);
    velko_events::SinkList outputs{&json, &mqtt, http.get()};

    velko_runner::Runner runner(config({meter(1, 0), meter(2, 1)}), outputs);
    mqtt.setAlarms(runner.alarms());
    http->setAlarms(runner.alarms());
    outputs.open();
    runner.start();
    velko_store::HistoryReader history(dir.file("history.db"));
    mqtt.setHistory(&history);
    http->setHistory(&history);
    ASSERT_TRUE(reaches(runner, 1, 3));
    ASSERT_TRUE(reaches(runner, 2, 3));

    // 2 goes, 3 comes on a line of its own.
    runner.reload(config({meter(1, 0), meter(3, 2)}));
    ASSERT_TRUE(reaches(runner, 3, 3));
    ASSERT_TRUE(reaches(runner, 1, runner.completedRounds(1) + 2));
    const auto devices = get("/api/devices");
    const auto metrics = get("/metrics");
    ASSERT_TRUE(devices && metrics);
    const Json::Value api = parse(devices->body);

    runner.stop();
    runner.join();
    const Json::Value apiStopped = parse(get("/api/devices")->body);
    outputs.close();
    mqtt.setHistory(nullptr);
    http->setHistory(nullptr);
    std::fclose(diag);
    ASSERT_TRUE(all.waitFor([](const std::vector<Message>& m) {
        const auto s = onTopic(m, "velko/plant/status");
        return !s.empty() && s.back().payload == "offline";
    }));
    const auto lineTexts = jsonLines();
    std::fclose(jsonFile);
    const auto messages = all.messages();

    // Every round: the JSON line and the MQTT payload are one text, but for
    // the readings by id that MQTT adds; the same numbers, times and snapshot.
    std::map<RoundKey, std::string> lineRounds;
    std::map<unsigned, std::vector<std::string>> lineStates;
    std::map<unsigned, std::vector<std::string>> lineChanges;
    for (const auto& [text, v] : lineTexts) {
        const unsigned id = v["data_id"].asUInt();
        const std::string event = v["event"].asString();
        if (event == "round") {
            lineRounds[{id, v["round"].asUInt64()}] = text;
        } else if (event == "state") {
            lineStates[id].push_back(text);
        } else if (event == "device_added" || event == "device_removed") {
            lineChanges[id].push_back(event + " " + v["reason"].asString());
        }
    }
    // Every event of a device names it as the site file does, on every output.
    const auto named = [](const Json::Value& v, const std::string& where) {
        const unsigned id = v["data_id"].asUInt();
        if (id == 2) {
            EXPECT_FALSE(v.isMember("name") || v.isMember("tags")) << where;
            return;
        }
        EXPECT_EQ(v["name"].asString(), nameOf(id)) << where;
        EXPECT_EQ(v["tags"]["room"].asString(), "B\"2") << where;
        EXPECT_EQ(v["tags"].size(), 2u) << where;
    };
    for (const auto& [text, v] : lineTexts) {
        if (v.isMember("data_id")) {
            named(v, text.substr(0, 80));
        }
    }
    std::map<RoundKey, std::string> mqttRounds;
    std::map<unsigned, std::vector<std::string>> mqttStates;
    for (const auto& m : messages) {
        if (m.payload.empty() || m.topic == "velko/plant/status") {
            continue;  // a cleared retained topic, or the host's own status text
        }
        const Json::Value v = parse(m.payload);
        const unsigned id = v["data_id"].asUInt();
        named(v, m.topic);
        if (m.topic.size() > 9 && m.topic.compare(m.topic.size() - 9, 9, "/snapshot") == 0) {
            mqttRounds[{id, v["round"].asUInt64()}] = m.payload;
        } else if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0) {
            mqttStates[id].push_back(m.payload);
        }
    }
    ASSERT_GE(lineRounds.size(), 9u);
    EXPECT_EQ(lineRounds.size(), mqttRounds.size());
    for (const auto& [key, text] : lineRounds) {
        const auto m = mqttRounds.find(key);
        ASSERT_NE(m, mqttRounds.end()) << "device " << key.first << " round " << key.second;
        EXPECT_EQ(withoutValues(m->second), text);
        EXPECT_NE(m->second.find("\"values\":{\"model_1\":"), std::string::npos);
    }
    EXPECT_EQ(lineStates, mqttStates) << "the same state changes, byte for byte";

    // The devices as they came and went.
    EXPECT_EQ(lineChanges[1],
              (std::vector<std::string>{"device_added start", "device_removed stop"}));
    EXPECT_EQ(lineChanges[2],
              (std::vector<std::string>{"device_added start", "device_removed reload"}));
    EXPECT_EQ(lineChanges[3],
              (std::vector<std::string>{"device_added reload", "device_removed stop"}));

    // The HTTP answers after the reload: device 2 is gone, the others show
    // rounds the JSON lines have, with the same members.
    ASSERT_EQ(api["devices"].size(), 2u) << devices->body;
    for (const auto& d : api["devices"]) {
        const unsigned id = d["data_id"].asUInt();
        EXPECT_NE(id, 2u);
        named(d, "/api/devices");
        EXPECT_NE(metrics->body.find("velko_rounds_completed_total{data_id=\"" +
                                     std::to_string(id) + "\",name=\"" + nameOf(id) + "\"}"),
                  std::string::npos);
        EXPECT_NE(metrics->body.find("velko_device_info{data_id=\"" + std::to_string(id) +
                                     "\",name=\"" + nameOf(id) + "\",line=\"" +
                                     std::to_string(id == 1 ? 0 : 2) + "\",room=\"B\\\"2\"} 1"),
                  std::string::npos)
            << metrics->body;
        const auto line = lineRounds.find({id, d["round"].asUInt64()});
        ASSERT_NE(line, lineRounds.end()) << "device " << id << " round " << d["round"];
        const Json::Value v = parse(line->second);
        for (const char* key : {"time", "round_ms", "state"}) {
            EXPECT_EQ(d[key], v[key]) << key;
        }
    }
    EXPECT_EQ(metrics->body.find("data_id=\"2\""), std::string::npos) << "no ghost in /metrics";
    EXPECT_NE(metrics->body.find("data_id=\"3\""), std::string::npos);

    // Device 2's retained topics were cleared; a clean stop said 1 and 3
    // offline before the status, on every output.
    for (const char* kind : {"state", "alarms", "health"}) {
        const auto cleared = onTopic(messages, std::string("velko/plant/2/") + kind);
        ASSERT_FALSE(cleared.empty()) << kind;
        EXPECT_EQ(cleared.back().payload, "") << kind;
    }
    for (unsigned id : {1u, 3u}) {
        ASSERT_FALSE(lineStates[id].empty());
        const Json::Value last = parse(lineStates[id].back());
        EXPECT_EQ(last["state"].asString(), "offline");
        EXPECT_EQ(last["reason"].asString(), "velko-host stopped");
    }
    std::size_t lastOffline = 0, statusOffline = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].topic == "velko/plant/3/state") {
            lastOffline = i;
        }
        if (messages[i].topic == "velko/plant/status" && messages[i].payload == "offline" &&
            statusOffline == 0) {
            statusOffline = i;
        }
    }
    EXPECT_LT(lastOffline, statusOffline);
    for (const auto& d : apiStopped["devices"]) {
        EXPECT_EQ(d["state"].asString(), "offline") << d["data_id"];
    }
}

}  // namespace
