// The MQTT publisher against a real mosquitto broker: topics, retained
// state, alarm events, the replay of an outage from the history, and the
// login with a password from a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "tests/sinks/broker.h"
#include "tools/common/cli.h"
#include "tests/sinks/out_fixture.h"
#include "tests/sinks/test_ca.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/store/history_reader.h"
#include "tools/store/history_store.h"
#include "tools/store/stored_record.h"

using namespace velko_sinks;
using out_test::Broker;
using out_test::Message;
using out_test::onTopic;
using out_test::parse;
using out_test::Subscriber;
using velko_store::decodeRecord;
using velko_store::HistoryReader;

namespace {

class Notices {
public:
    MqttSink::Notice sink()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool any(const std::string& part) const
    {
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class MqttTest : public out_test::BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        store = std::make_unique<velko_store::HistoryStore>(dir.file("h.db"), 100000);
        reader = std::make_unique<HistoryReader>(dir.file("h.db"));
        positions = std::make_unique<DeliveryPositions>(*store, MqttSink::kOutput);
        settings.enabled = true;
        settings.port = broker->port();
        settings.site = "plant";
        settings.backoffMinMs = 50;
        settings.backoffMaxMs = 400;
    }

    std::unique_ptr<MqttSink> makeSink(velko_store::HistoryRows* rows = nullptr)
    {
        auto s = std::make_unique<MqttSink>(settings, nullptr, notices.sink());
        s->setHistory(rows != nullptr ? rows : reader.get(), positions.get());
        s->open();
        return s;
    }

    // Saves a round of device 1 the way the runner does, then hands it on.
    std::int64_t round(MqttSink& sink, unsigned long number)
    {
        const int minute = static_cast<int>(number / 60), second = static_cast<int>(number % 60);
        const auto rec =
            out_test::record(1, 22000 + static_cast<int>(number), 1000, minute, second);
        const double roundMs = 10.0 + static_cast<double>(number) / 10.0;
        const auto saved = store->save(1, out_test::stamp(minute, second), rec.data(), rec.size(),
                                       {number, roundMs});
        velko_events::RoundEvent e;
        e.dataId = 1;
        e.number = number;
        e.roundMs = roundMs;
        e.historyId = saved.id;
        e.historyFile = saved.file;
        e.time = "2026-12-18T10:00:00+00:00";
        e.snapshot = out_test::snapshotText(rec);
        sink.write(e);
        return e.historyId;
    }

    std::unique_ptr<velko_store::HistoryStore> store;
    std::unique_ptr<HistoryReader> reader;
    std::unique_ptr<DeliveryPositions> positions;
    MqttSettings settings;
    Notices notices;
};

// The rows of the snapshots on the device's topic, in arrival order, and
// how many of them were replayed.
std::vector<std::int64_t> snapshotRows(const std::vector<Message>& all,
                                       std::size_t* replayed = nullptr)
{
    std::vector<std::int64_t> rows;
    for (const auto& m : onTopic(all, "velko/plant/1/snapshot")) {
        const Json::Value v = parse(m.payload);
        rows.push_back(v["row"].asInt64());
        if (replayed != nullptr && v["replayed"].asBool()) {
            ++*replayed;
        }
    }
    return rows;
}

TEST_F(MqttTest, PublishesSnapshotsRetainedStateAlarmsAndReportsUnderTheSite)
{
    Subscriber sub(broker->port(), "watcher-a");
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    velko_events::StateEvent st;
    st.dataId = 1;
    st.state = velko_events::DeviceState::Online;
    sink->write(st);
    const auto row = round(*sink, 1);
    velko_events::AlarmEvent a;
    a.dataId = 1;
    a.raised = true;
    a.signalId = "0418102";
    a.name = "A相电流";
    a.level = 3;
    sink->write(a);
    a.raised = false;
    sink->write(a);
    velko_events::ReportEvent rep;
    rep.dataId = 1;
    rep.signalId = "0418101";
    rep.value = 230.5;
    sink->write(rep);

    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        return onTopic(m, "velko/plant/1/alarm").size() == 2 &&
               onTopic(m, "velko/plant/1/report").size() == 1 &&
               onTopic(m, "velko/plant/1/snapshot").size() == 1;
    }));
    const auto all = sub.messages();
    const auto snap = parse(onTopic(all, "velko/plant/1/snapshot").front().payload);
    EXPECT_EQ(snap["row"].asInt64(), row);
    EXPECT_FALSE(snap["replayed"].asBool());
    EXPECT_NEAR(snap["snapshot"]["A相电压"].asDouble(), 220.01, 1e-4);
    const auto alarms = onTopic(all, "velko/plant/1/alarm");
    EXPECT_TRUE(parse(alarms[0].payload)["raised"].asBool());
    EXPECT_FALSE(parse(alarms[1].payload)["raised"].asBool());
    EXPECT_EQ(parse(alarms[0].payload)["key"].asString(), "A相电流");
    EXPECT_EQ(onTopic(all, "velko/plant/status").front().payload, "online");

    // One who subscribes later learns state and availability at once.
    Subscriber late(broker->port(), "watcher-b");
    ASSERT_TRUE(late.waitFor([](const std::vector<Message>& m) {
        return !onTopic(m, "velko/plant/1/state").empty() &&
               !onTopic(m, "velko/plant/status").empty();
    }));
    const auto lateAll = late.messages();
    EXPECT_TRUE(onTopic(lateAll, "velko/plant/1/state").front().retained);
    EXPECT_EQ(parse(onTopic(lateAll, "velko/plant/1/state").front().payload)["state"].asString(),
              "online");
    EXPECT_TRUE(onTopic(lateAll, "velko/plant/1/snapshot").empty()) << "snapshots are not retained";

    sink->close();
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        const auto s = onTopic(m, "velko/plant/status");
        return !s.empty() && s.back().payload == "offline";
    }));
}

// The broker goes away for a number of rounds and comes back: every round
// arrives once, in row order, the ones of the outage marked as replayed.
TEST_F(MqttTest, ABrokerOutageIsReplayedFromTheHistoryWithNothingLostOrTwice)
{
    constexpr int kBefore = 5, kDuring = 12, kAfter = 8;
    Subscriber sub(broker->port(), "watcher-outage");
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    std::vector<std::int64_t> rows;
    for (int i = 1; i <= kBefore; ++i) {
        rows.push_back(round(*sink, static_cast<unsigned long>(i)));
    }
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return onTopic(m, "velko/plant/1/snapshot").size() == kBefore;
    }));
    // The broker goes between rounds: a round in flight at that moment may
    // legitimately arrive twice (at least once), which is not this test.
    ASSERT_TRUE(eventually([&] { return sink->pending() == 0; }));
    // Nor is a redelivery to the subscriber whose acknowledgement the broker had not
    // taken when it stopped.
    sub.barrier();

    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    std::vector<std::int64_t> outage;
    for (int i = 1; i <= kDuring; ++i) {
        outage.push_back(round(*sink, static_cast<unsigned long>(kBefore + i)));
    }
    rows.insert(rows.end(), outage.begin(), outage.end());
    broker->restart();
    sub.waitSubscribed(2);
    // Live rounds while the replay may still run: the two must not mix up.
    for (int i = 1; i <= kAfter; ++i) {
        rows.push_back(round(*sink, static_cast<unsigned long>(kBefore + kDuring + i)));
    }
    const std::size_t total = rows.size();
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return onTopic(m, "velko/plant/1/snapshot").size() >= total;
    })) << onTopic(sub.messages(), "velko/plant/1/snapshot").size()
        << " of " << total << ", replayed " << sink->replayed() << "\n"
        << [&] {
               std::string all;
               for (const auto& l : notices.lines()) {
                   all += l + "\n";
               }
               return all;
           }();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come

    std::vector<std::int64_t> got;
    std::size_t replayed = 0;
    const auto live = parse(onTopic(sub.messages(), "velko/plant/1/snapshot").front().payload);
    for (const auto& m : onTopic(sub.messages(), "velko/plant/1/snapshot")) {
        const Json::Value v = parse(m.payload);
        got.push_back(v["row"].asInt64());
        // Live or replayed, a round says the same: its number and time on the
        // line as saved, and every member of a live one.
        EXPECT_EQ(v.getMemberNames(), live.getMemberNames());
        const std::uint64_t number = got.size();
        EXPECT_EQ(v["round"].asUInt64(), number) << m.payload.substr(0, 200);
        EXPECT_EQ(v["round_ms"].asDouble(), 10.0 + static_cast<double>(number) / 10.0);
        // The record's 22000 + n hundredths of a volt, as the decimal it is.
        const unsigned long centi = 22000 + number;
        std::string volts = std::to_string(centi / 100) + "." + std::to_string(centi % 100 / 10) +
                            std::to_string(centi % 10);
        volts.erase(volts.find_last_not_of('0') + 1);
        if (volts.back() == '.') {
            volts.pop_back();
        }
        EXPECT_NE(m.payload.find("\"voltage_a\":" + volts + ","), std::string::npos) << volts;
        const bool inOutage =
            std::find(outage.begin(), outage.end(), v["row"].asInt64()) != outage.end();
        if (inOutage) {
            EXPECT_TRUE(v["replayed"].asBool()) << "row " << v["row"].asInt64();
        }
        if (v["replayed"].asBool()) {
            ++replayed;
            // A replayed round carries its own round time from the history.
            EXPECT_EQ(v["time"].asString().substr(0, 14), "2026-12-18 10:");
        }
    }
    // Compared with the history: each saved row once, in order.
    std::vector<std::int64_t> saved;
    for (const auto& r : reader->after(1, 0, 1000)) {
        saved.push_back(r.id);
    }
    EXPECT_EQ(saved, rows);
    EXPECT_EQ(got, rows);
    EXPECT_GE(replayed, static_cast<std::size_t>(kDuring));
    EXPECT_EQ(sink->replayed(), replayed);
    EXPECT_TRUE(
        notices.any("mqtt: connection to 127.0.0.1:" + std::to_string(broker->port()) + " lost"));
    EXPECT_FALSE(notices.any("in use by another client")) << "a broker gone is no takeover";
    const auto lines = notices.lines();
    EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("mqtt: connected to") != std::string::npos;
                            }),
              2);
    std::printf("outage: %d rounds during the outage, %zu replayed, %zu received, %zu saved\n",
                kDuring, replayed, got.size(), saved.size());
}

TEST_F(MqttTest, ABrokerThatIsDownAtStartGetsEveryRoundOnceItIsUp)
{
    Subscriber sub(broker->port(), "watcher-start");
    broker->stop();
    auto sink = makeSink();
    std::vector<std::int64_t> rows;
    for (int i = 1; i <= 4; ++i) {
        rows.push_back(round(*sink, static_cast<unsigned long>(i)));
    }
    ASSERT_TRUE(eventually([&] { return notices.any("mqtt: cannot connect to"); }));
    broker->restart();
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return onTopic(m, "velko/plant/1/snapshot").size() >= rows.size();
    }));
    std::vector<std::int64_t> got;
    for (const auto& m : onTopic(sub.messages(), "velko/plant/1/snapshot")) {
        got.push_back(parse(m.payload)["row"].asInt64());
    }
    EXPECT_EQ(got, rows);
}

// What a subscriber joining now is told: the retained message of each topic
// (the broker sends nothing for a topic whose retained message was cleared).
std::map<std::string, std::string> retainedNow(int port, const std::string& id,
                                               std::size_t expected)
{
    Subscriber late(port, id);
    late.waitFor(
        [&](const std::vector<Message>& m) {
            return static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const Message& x) {
                       return x.retained;
                   })) >= expected;
        },
        std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may come
    std::map<std::string, std::string> out;
    for (const auto& m : late.messages()) {
        EXPECT_TRUE(m.retained) << m.topic << " reached a subscriber that joined after it";
        out[m.topic] = m.payload;
    }
    return out;
}

// Devices 1 and 2 as the runner announces them, online, device 1 with an
// alarm raised and its health told.
class MqttRetained : public MqttTest {
protected:
    void SetUp() override
    {
        MqttTest::SetUp();
        table->install(1, alarms1);
        table->install(2, std::make_shared<velko_events::DeviceAlarms>());
    }

    std::unique_ptr<MqttSink> startDevices()
    {
        auto s = std::make_unique<MqttSink>(settings, reader.get(), notices.sink());
        s->setAlarms(table);
        s->open();
        for (std::uint32_t id : {1u, 2u}) {
            s->write(velko_events::DeviceAddedEvent{id, velko_events::DeviceChange::Start, "T0"});
            s->write(velko_events::StateEvent{id, velko_events::DeviceState::Online, "T1", 0, ""});
        }
        velko_events::AlarmEvent raise{1, true, "0418102", "A相电流", 3, "12.5", "over", "T2"};
        raise.value = 12.5f;
        EXPECT_TRUE(alarms1->changes(raise.signalId, true, raise.valueText, raise.message));
        alarms1->record(raise);
        s->write(raise);
        s->write(
            velko_events::HealthEvent{1, velko_events::DeviceState::Online, 5, 0, 0, "T1", "T3"});
        velko_events::UnitHealthEvent unit;
        unit.time = "T3";
        unit.historyRows = 5;
        s->write(unit);
        return s;
    }

    void expectDeviceOneOnlineWithItsAlarm(const std::map<std::string, std::string>& got)
    {
        ASSERT_EQ(got.count("velko/plant/1/state"), 1u);
        EXPECT_EQ(parse(got.at("velko/plant/1/state"))["state"].asString(), "online");
        ASSERT_EQ(got.count("velko/plant/1/alarms"), 1u);
        const Json::Value list = parse(got.at("velko/plant/1/alarms"))["alarms"];
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["signal_id"].asString(), "0418102");
        EXPECT_EQ(list[0]["value"].asDouble(), 12.5);
        EXPECT_EQ(list[0]["time"].asString(), "T2");
        ASSERT_EQ(got.count("velko/plant/1/health"), 1u);
        EXPECT_EQ(parse(got.at("velko/plant/1/health"))["rounds_completed"].asUInt(), 5u);
        // The unit's own health, on the site's topic.
        ASSERT_EQ(got.count("velko/plant/health"), 1u);
        const Json::Value unit = parse(got.at("velko/plant/health"));
        EXPECT_EQ(unit["event"].asString(), "unit_health");
        EXPECT_EQ(unit["history_rows"].asInt(), 5);
    }

    std::shared_ptr<velko_events::AlarmTable> table = std::make_shared<velko_events::AlarmTable>();
    std::shared_ptr<velko_events::DeviceAlarms> alarms1 =
        std::make_shared<velko_events::DeviceAlarms>();
};

// A broker that restarts without persistence has forgotten everything
// retained: after the reconnect it holds the status, each device's state,
// its raised alarms and its health again, and a subscriber joining then is
// told the truth.
TEST_F(MqttRetained, AreTrueAgainAfterABrokerRestartWithoutPersistence)
{
    broker = std::make_unique<Broker>("", false);
    settings.port = broker->port();
    auto sink = startDevices();
    ASSERT_TRUE(eventually([&] { return sink->connected() && sink->pending() == 0; }));
    expectDeviceOneOnlineWithItsAlarm(retainedNow(broker->port(), "late-before", 6));

    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    broker->restart();
    // The sink tells the broker again after its reconnect, beside what
    // pending() counts: once a subscriber has had every topic, the broker
    // holds them all.
    Subscriber watcher(broker->port(), "watch-after");
    ASSERT_TRUE(watcher.waitFor([](const std::vector<Message>& m) {
        const std::set<std::string> want = {
            "velko/plant/status",   "velko/plant/health",   "velko/plant/1/state",
            "velko/plant/1/alarms", "velko/plant/1/health", "velko/plant/2/state",
            "velko/plant/2/alarms"};
        std::set<std::string> seen;
        for (const Message& x : m) {
            if (want.count(x.topic) != 0) {
                seen.insert(x.topic);
            }
        }
        return seen == want;
    })) << "the sink did not tell the restarted broker everything";
    ASSERT_TRUE(eventually([&] { return sink->connected() && sink->pending() == 0; }));
    const auto got = retainedNow(broker->port(), "late-after", 6);
    EXPECT_EQ(got.at("velko/plant/status"), "online");
    expectDeviceOneOnlineWithItsAlarm(got);
    EXPECT_EQ(parse(got.at("velko/plant/2/state"))["state"].asString(), "online");
    EXPECT_EQ(parse(got.at("velko/plant/2/alarms"))["alarms"].size(), 0u) << "none raised";
    sink->close();
}

// A device gone from the site file leaves nothing retained behind; a clean
// stop says the devices offline before the status, and their alarms stay
// as the last that was known.
TEST_F(MqttRetained, ARemovedDeviceIsClearedAndAStopSaysOfflineBeforeTheStatus)
{
    Subscriber live(broker->port(), "watcher-live");
    auto sink = startDevices();
    sink->write(velko_events::DeviceRemovedEvent{2, velko_events::DeviceChange::Reload, "T4"});
    ASSERT_TRUE(eventually([&] { return sink->connected() && sink->pending() == 0; }));
    const auto afterRemoval = retainedNow(broker->port(), "late-removal", 4);
    for (const char* kind : {"state", "alarms", "health"}) {
        EXPECT_EQ(afterRemoval.count(std::string("velko/plant/2/") + kind), 0u) << kind;
    }
    expectDeviceOneOnlineWithItsAlarm(afterRemoval);

    // What the runner says at a stop, then the output closes.
    sink->write(velko_events::StateEvent{1, velko_events::DeviceState::Offline, "T5", 0,
                                         "velko-host stopped"});
    sink->write(velko_events::DeviceRemovedEvent{1, velko_events::DeviceChange::Stop, "T5"});
    sink->close();
    ASSERT_TRUE(live.waitFor([](const std::vector<Message>& m) {
        const auto s = onTopic(m, "velko/plant/status");
        return !s.empty() && s.back().payload == "offline";
    }));
    std::vector<std::string> order;
    for (const auto& m : live.messages()) {
        if (m.topic == "velko/plant/status" || m.topic == "velko/plant/1/state") {
            order.push_back(m.topic == "velko/plant/status"
                                ? m.payload
                                : "1 " + parse(m.payload)["state"].asString());
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"online", "1 online", "1 offline", "offline"}));
    const auto afterStop = retainedNow(broker->port(), "late-stop", 4);
    EXPECT_EQ(afterStop.at("velko/plant/status"), "offline");
    EXPECT_EQ(parse(afterStop.at("velko/plant/1/state"))["reason"].asString(),
              "velko-host stopped");
    EXPECT_EQ(parse(afterStop.at("velko/plant/1/alarms"))["alarms"].size(), 1u);
}

// ---------------------------------------------------- Home Assistant discovery

// Every sensor Home Assistant is to be given, as its documentation names
// device and state classes and units: the measurements and counters of a
// physical quantity, nothing of the settings, identities and state texts.
struct Sensor {
    const char* id;
    const char* deviceClass;
    const char* unit;  // nullptr: none
    const char* name;
};
const char* const kV = "V";
const Sensor kSensors[] = {
    {"voltage_a", "voltage", kV, "Voltage A"},
    {"voltage_b", "voltage", kV, "Voltage B"},
    {"voltage_c", "voltage", kV, "Voltage C"},
    {"current_a", "current", "A", "Current A"},
    {"current_b", "current", "A", "Current B"},
    {"current_c", "current", "A", "Current C"},
    {"power_a", "power", "W", "Power A"},
    {"power_b", "power", "W", "Power B"},
    {"power_c", "power", "W", "Power C"},
    {"power_total", "power", "W", "Power total"},
    {"power_factor_a", "power_factor", nullptr, "Power factor A"},
    {"power_factor_b", "power_factor", nullptr, "Power factor B"},
    {"power_factor_c", "power_factor", nullptr, "Power factor C"},
    {"power_factor_total", "power_factor", nullptr, "Power factor total"},
    {"frequency", "frequency", "Hz", "Frequency"},
    {"energy_a", "energy", "kWh", "Energy A"},
    {"energy_b", "energy", "kWh", "Energy B"},
    {"energy_c", "energy", "kWh", "Energy C"},
    {"energy_total", "energy", "kWh", "Energy total"},
    {"line_voltage_12", "voltage", kV, "Voltage L1-L2"},
    {"line_voltage_23", "voltage", kV, "Voltage L2-L3"},
    {"line_voltage_31", "voltage", kV, "Voltage L3-L1"},
    {"temperature_1", "temperature", "°C", "Temperature 1"},
    {"humidity_1", "humidity", "%", "Humidity 1"},
    {"temperature_2", "temperature", "°C", "Temperature 2"},
    {"humidity_2", "humidity", "%", "Humidity 2"},
    {"voltage_a_0134", "voltage", kV, "Voltage A (0x0134)"},
    {"voltage_b_0135", "voltage", kV, "Voltage B (0x0135)"},
    {"voltage_c_0136", "voltage", kV, "Voltage C (0x0136)"},
    {"current_a_0137", "current", "A", "Current A (0x0137)"},
    {"current_b_0138", "current", "A", "Current B (0x0138)"},
    {"current_c_0139", "current", "A", "Current C (0x0139)"},
    {"power_a_013a", "power", "W", "Power A (0x013A)"},
    {"power_b_013b", "power", "W", "Power B (0x013B)"},
    {"power_c_013c", "power", "W", "Power C (0x013C)"},
};
constexpr std::size_t kSensorCount = std::size(kSensors);

// The configs a subscriber of homeassistant/# is told when it joins.
std::map<std::string, std::string> configsNow(int port, const std::string& id,
                                              std::size_t expected)
{
    return out_test::retainedUnder(port, id, "homeassistant/#", expected);
}

// The node of a device of the site "plant 7.b" is velko_plant_7_b_<id>:
// Home Assistant takes letters, digits, '_' and '-' there.
std::string configTopic(std::uint32_t dataId, const std::string& sensor)
{
    return "homeassistant/sensor/velko_plant_7_b_" + std::to_string(dataId) + "/" + sensor +
           "/config";
}

class MqttDiscovery : public MqttTest {
protected:
    void SetUp() override
    {
        MqttTest::SetUp();
        // Without persistence: what the broker holds after a restart is
        // what velko-host published again.
        broker = std::make_unique<Broker>("", false);
        settings.port = broker->port();
        settings.site = "plant 7.b";
        settings.homeAssistant = true;
    }
    static velko_events::Label label(const std::string& name,
                                     std::map<std::string, std::string> tags = {})
    {
        return std::make_shared<velko_events::DeviceLabel>(
            velko_events::DeviceLabel{name, std::move(tags)});
    }
    // Device 1's configs: one per sensor of the table, named for the meter.
    void expectDeviceOne(const std::map<std::string, std::string>& got, const std::string& name)
    {
        for (const Sensor& s : kSensors) {
            const std::string topic = configTopic(1, s.id);
            ASSERT_EQ(got.count(topic), 1u) << topic;
            const Json::Value c = parse(got.at(topic));
            EXPECT_EQ(c["name"].asString(), s.name) << s.id;
            EXPECT_EQ(c["device_class"].asString(), s.deviceClass) << s.id;
            EXPECT_EQ(c["state_class"].asString(),
                      std::string(s.deviceClass) == "energy" ? "total_increasing" : "measurement")
                << s.id;
            if (s.unit != nullptr) {
                EXPECT_EQ(c["unit_of_measurement"].asString(), s.unit) << s.id;
            } else {
                EXPECT_FALSE(c.isMember("unit_of_measurement")) << s.id;
            }
            EXPECT_EQ(c["unique_id"].asString(), std::string("velko_plant_7_b_1_") + s.id);
            EXPECT_EQ(c["state_topic"].asString(), "velko/plant 7.b/1/snapshot");
            EXPECT_EQ(c["value_template"].asString(),
                      std::string("{{ value_json['values']['") + s.id + "'] }}");
            EXPECT_EQ(c["availability_mode"].asString(), "all");
            ASSERT_EQ(c["availability"].size(), 2u);
            EXPECT_EQ(c["availability"][0]["topic"].asString(), "velko/plant 7.b/status");
            EXPECT_FALSE(c["availability"][0].isMember("value_template"));
            EXPECT_EQ(c["availability"][1]["topic"].asString(), "velko/plant 7.b/1/state");
            EXPECT_EQ(c["availability"][1]["value_template"].asString(),
                      "{{ value_json.state }}");
            for (const auto& a : c["availability"]) {
                EXPECT_EQ(a["payload_available"].asString(), "online");
                EXPECT_EQ(a["payload_not_available"].asString(), "offline");
            }
            EXPECT_EQ(c["device"]["identifiers"], parse(R"(["velko_plant_7_b_1"])"));
            EXPECT_EQ(c["device"]["name"].asString(), name);
        }
    }
};

// Home Assistant is told of every sensor of each meter, one device per
// meter; it is told again after a broker restart without persistence, and
// a device removed has its configs cleared while a clean stop leaves them.
TEST_F(MqttDiscovery, ConfigsPerSensorRepublishedAfterARestartAndClearedWhenTheDeviceGoes)
{
    Subscriber live(broker->port(), "ha-watcher", "homeassistant/#");
    auto sink = makeSink();
    sink->write(velko_events::DeviceAddedEvent{1, velko_events::DeviceChange::Start, "T0",
                                               label("Main board", {{"area", "switchgear"}})});
    sink->write(velko_events::DeviceAddedEvent{2, velko_events::DeviceChange::Start, "T0"});
    ASSERT_TRUE(live.waitFor(
        [](const std::vector<Message>& m) { return m.size() >= 2 * kSensorCount; }));
    auto got = configsNow(broker->port(), "ha-late-1", 2 * kSensorCount);
    EXPECT_EQ(got.size(), 2 * kSensorCount) << "one config per sensor, nothing else";
    expectDeviceOne(got, "Main board");
    const Json::Value one = parse(got.at(configTopic(1, "voltage_a")));
    EXPECT_EQ(one["device"]["suggested_area"].asString(), "switchgear");
    const Json::Value two = parse(got.at(configTopic(2, "energy_total")));
    EXPECT_EQ(two["device"]["name"].asString(), "Meter 2") << "no name: its data id";
    EXPECT_FALSE(two["device"].isMember("suggested_area"));
    EXPECT_EQ(two["unique_id"].asString(), "velko_plant_7_b_2_energy_total");

    // What each config reads is in the round on its state topic, with the
    // unit the config says.
    Subscriber rounds(broker->port(), "ha-rounds", "velko/+/1/snapshot");
    round(*sink, 1);
    ASSERT_TRUE(rounds.waitFor([](const std::vector<Message>& m) { return !m.empty(); }));
    const Json::Value r = parse(rounds.messages().front().payload);
    for (const Sensor& s : kSensors) {
        EXPECT_TRUE(r["values"].isMember(s.id)) << s.id;
        EXPECT_EQ(r["units"].get(s.id, Json::Value()).asString(), s.unit ? s.unit : "") << s.id;
    }

    // Device 2 leaves the site file; device 1 is set up anew under a new name.
    sink->write(velko_events::DeviceRemovedEvent{2, velko_events::DeviceChange::Reload, "T1"});
    sink->write(velko_events::DeviceAddedEvent{1, velko_events::DeviceChange::Change, "T1",
                                               label("Main board B")});
    ASSERT_TRUE(eventually([&] { return sink->pending() == 0; }));
    got = configsNow(broker->port(), "ha-late-2", kSensorCount);
    EXPECT_EQ(got.size(), kSensorCount) << "device 2's configs are cleared";
    expectDeviceOne(got, "Main board B");

    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    broker->restart();
    ASSERT_TRUE(eventually([&] { return sink->connected() && sink->pending() == 0; }));
    got = configsNow(broker->port(), "ha-late-3", kSensorCount);
    EXPECT_EQ(got.size(), kSensorCount) << "published again after the restart";
    expectDeviceOne(got, "Main board B");

    sink->write(velko_events::DeviceRemovedEvent{1, velko_events::DeviceChange::Stop, "T2"});
    sink->close();
    got = configsNow(broker->port(), "ha-late-4", kSensorCount);
    EXPECT_EQ(got.size(), kSensorCount) << "a stop leaves the sensors, unavailable";
}

TEST_F(MqttTest, WithoutTheSwitchNoDiscoveryConfigIsPublished)
{
    Subscriber all(broker->port(), "ha-none", "#");
    auto sink = makeSink();
    sink->write(velko_events::DeviceAddedEvent{1, velko_events::DeviceChange::Start, "T0"});
    round(*sink, 1);
    ASSERT_TRUE(all.waitFor([](const std::vector<Message>& m) {
        return !onTopic(m, "velko/plant/1/snapshot").empty();
    }));
    for (const auto& m : all.messages()) {
        EXPECT_EQ(m.topic.rfind("homeassistant/", 0), std::string::npos) << m.topic;
    }
    sink->close();
}

// A falling energy or a register at 0xFFFF is not given as the counter's
// value: the dashboard sees it unknown, not a new meter cycle.
TEST_F(MqttTest, AFallingEnergyAndARegisterAt0xFFFFAreNullWithTheirReason)
{
    Subscriber sub(broker->port(), "watcher-energy", "velko/plant/1/snapshot");
    auto sink = makeSink();
    // Connected first: rounds saved before would come from the history
    // after the live ones, and be judged in that order.
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    const unsigned registers[] = {1000, 900, 0xFFFF, 1001};
    for (unsigned i = 0; i < std::size(registers); ++i) {
        auto rec = out_test::record(1, 22000, 1000, 0, static_cast<int>(i));
        rec[64] = static_cast<unsigned char>(registers[i] & 0xFF);  // phase A energy, ÷ 800
        rec[65] = static_cast<unsigned char>(registers[i] >> 8);
        const auto saved = store->save(1, out_test::stamp(0, static_cast<int>(i)), rec.data(),
                                       rec.size(), {i + 1, 10.0});
        velko_events::RoundEvent e;
        e.dataId = 1;
        e.number = i + 1;
        e.historyId = saved.id;
        e.historyFile = saved.file;
        e.time = "T";
        e.snapshot = out_test::snapshotText(rec);
        sink->write(e);
    }
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) { return m.size() >= 4; }));
    const auto got = sub.messages();
    // 1000 / 800 and 1001 / 800 as the float the driver computes, shortest.
    const struct {
        const char* value;
        const char* invalid;
    } expected[] = {
        {"\"energy_a\":1.25,", "\"invalid\":{}"},
        {"\"energy_a\":null,", "\"invalid\":{\"energy_a\":\"decreased\"}"},
        {"\"energy_a\":null,", "\"invalid\":{\"energy_a\":\"no_value\"}"},
        {"\"energy_a\":1.25125,", "\"invalid\":{}"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& p = got[i].payload;
        EXPECT_NE(p.find(expected[i].value), std::string::npos) << i << ": " << p.substr(0, 900);
        EXPECT_NE(p.find(expected[i].invalid), std::string::npos) << i;
        // The snapshot as the meter gave it: the register over 800 as a float.
        EXPECT_EQ(parse(p)["snapshot"]["A相有功总电能"].asDouble(),
                  static_cast<double>(static_cast<float>(registers[i]) / 800.0f))
            << i;
    }
    sink->close();
}

// A stop while rounds are owed says how many; the next start, with the
// history opened anew, sends those and nothing the broker had before.
TEST_F(MqttTest, AStopWithRoundsOwedSaysHowManyAndTheNextStartSendsThemOnce)
{
    Subscriber sub(broker->port(), "watcher-stop");
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    std::vector<std::int64_t> rows{round(*sink, 1)};
    ASSERT_TRUE(
        sub.waitFor([](const std::vector<Message>& m) { return snapshotRows(m).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return sink->pending() == 0; }));
    sub.barrier();
    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    for (unsigned long n = 2; n <= 4; ++n) {
        rows.push_back(round(*sink, n));
    }
    sink->close();
    EXPECT_TRUE(notices.any(
        "mqtt: stopping with 3 saved rounds the broker does not have yet (device 1: 3); they are "
        "sent from the history at the next start"));
    sink.reset();

    // The unit starts again: the history and its positions from the file.
    positions.reset();
    store.reset();
    store = std::make_unique<velko_store::HistoryStore>(dir.file("h.db"), 100000);
    positions = std::make_unique<DeliveryPositions>(*store, MqttSink::kOutput);
    broker->restart();
    sub.waitSubscribed(2);
    auto again = makeSink();
    rows.push_back(round(*again, 5));
    ASSERT_TRUE(sub.waitFor(
        [&](const std::vector<Message>& m) { return snapshotRows(m).size() >= rows.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
    std::vector<std::int64_t> got = snapshotRows(sub.messages());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, rows) << "each saved round once";
    again->close();
    EXPECT_EQ(positions->load(1).upTo, rows.back());
}

// velko-host starts polling before it hands MQTT the history: the rounds
// of a device polled meanwhile go out live, and what the history says the
// broker is still owed from before goes out too once it is given (not the
// device taken as starting at its first round of this run).
TEST_F(MqttTest, RoundsPolledBeforeTheHistoryIsGivenLeaveNothingOwedBehind)
{
    Subscriber sub(broker->port(), "watcher-early");
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    std::vector<std::int64_t> rows{round(*sink, 1)};
    ASSERT_TRUE(
        sub.waitFor([](const std::vector<Message>& m) { return snapshotRows(m).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return sink->pending() == 0; }));
    sub.barrier();
    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    for (unsigned long n = 2; n <= 4; ++n) {
        rows.push_back(round(*sink, n));
    }
    sink->close();
    sink.reset();
    broker->restart();
    sub.waitSubscribed(2);

    auto early = std::make_unique<MqttSink>(settings, nullptr, notices.sink());
    early->open();
    ASSERT_TRUE(eventually([&] { return early->connected(); }));
    rows.push_back(round(*early, 5));
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        const auto got = snapshotRows(m);
        return std::find(got.begin(), got.end(), rows.back()) != got.end();
    })) << "the live round before the history";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // passes of the publisher
    early->setHistory(reader.get(), positions.get());
    ASSERT_TRUE(sub.waitFor(
        [&](const std::vector<Message>& m) { return snapshotRows(m).size() >= rows.size(); }))
        << "the rounds owed from before";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
    std::vector<std::int64_t> got = snapshotRows(sub.messages());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, rows) << "each saved round once";
    early->close();
}

// The oldest saved round the broker does not have yet is the first of the
// rows owed: none before an outage, the first one saved in it after, none
// once the broker has them all.
TEST_F(MqttTest, TheOldestRoundOwedIsTheFirstSavedInTheOutage)
{
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    EXPECT_FALSE(sink->oldestOwed().has_value());
    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    // Round times as the runner stores them; their seconds from `date -u -d ... +%s`.
    const struct {
        const char* time;
        int second;
    } rounds[] = {{"2026-12-18T10:00:02+00:00", 2}, {"2026-12-18T10:00:03+00:00", 3}};
    for (const auto& r : rounds) {
        const auto rec = out_test::record(1, 22000 + r.second, 1000, 0, r.second);
        const auto saved = store->save(1, r.time, rec.data(), rec.size());
        velko_events::RoundEvent e;
        e.dataId = 1;
        e.historyId = saved.id;
        e.historyFile = saved.file;
        e.time = r.time;
        e.snapshot = out_test::snapshotText(rec);
        sink->write(e);
    }
    ASSERT_TRUE(eventually([&] { return sink->oldestOwed().has_value(); }));
    EXPECT_EQ(*sink->oldestOwed(), 1797588002);
    broker->restart();
    EXPECT_TRUE(eventually([&] { return !sink->oldestOwed().has_value(); }))
        << "still owed: " << *sink->oldestOwed();
    sink->close();
}

// A backlog goes out at the replay rate, in row order, while the live
// rounds go out as they come: none waits for the backlog. A live round's
// wait is set beside what one takes here without a backlog (an emulator
// stretches both), and beside the backlog's own time: one held behind the
// backlog would wait seconds. The snapshots are read once each as they come:
// parsing every one at every arrival, under the subscriber's lock, held
// the subscriber's thread up longer than the live round had waited.
TEST_F(MqttTest, TheBacklogGoesOutAtTheReplayRateWhileLiveRoundsKeepFlowing)
{
    constexpr int kRate = 20;
    constexpr int kBacklog = 100;
    settings.replayRate = kRate;
    Subscriber sub(broker->port(), "watcher-rate");
    std::size_t seen = 0;
    std::vector<std::pair<std::int64_t, bool>> arrived;  // row, replayed
    const auto arrivedRows = [&] {
        for (const auto& m : sub.messagesFrom(seen)) {
            ++seen;
            if (m.topic == "velko/plant/1/snapshot") {
                const Json::Value v = parse(m.payload);
                arrived.emplace_back(v["row"].asInt64(), v["replayed"].asBool());
            }
        }
        return arrived;
    };
    const auto hasRow = [&](std::int64_t row) {
        for (const auto& [r, replayed] : arrivedRows()) {
            if (r == row) {
                return true;
            }
        }
        return false;
    };
    // How long a live round takes to arrive with nothing else going out.
    const auto sinceWritten = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    auto sink = makeSink();
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    double alone = 0.0;
    std::vector<std::int64_t> before;
    for (unsigned long n = 1; n <= 3; ++n) {
        before.push_back(round(*sink, n));
        const auto written = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return hasRow(before.back()); })) << "live row " << n;
        alone = std::max(alone, sinceWritten(written));
    }
    ASSERT_TRUE(eventually([&] { return sink->pending() == 0; }));
    sub.barrier();
    broker->stop();
    ASSERT_TRUE(eventually([&] { return !sink->connected(); }));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> backlog;
    for (int n = 1; n <= kBacklog; ++n) {
        backlog.push_back(round(*sink, static_cast<unsigned long>(3 + n)));
    }
    broker->restart();
    sub.waitSubscribed(2);
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    std::vector<std::int64_t> liveRows;
    std::vector<double> lateness;
    std::size_t overtook = 0;  // live rounds that arrived while the backlog was still going out
    bool replaying = true;
    for (unsigned long n = kBacklog + 4; replaying && n < kBacklog + 200; ++n) {
        const std::int64_t row = round(*sink, n);
        liveRows.push_back(row);
        const auto written = std::chrono::steady_clock::now();
        const auto deadline = written + std::chrono::seconds(20);
        while (!hasRow(row) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(hasRow(row)) << "live row " << row;
        lateness.push_back(sinceWritten(written));
        replaying = !hasRow(backlog.back());
        overtook += replaying ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replaying = !hasRow(backlog.back());
    }
    const double took = sinceWritten(start);
    // At 20 a second with a burst of 4, the 100 rounds take 4.8 s at least.
    EXPECT_GE(took, 4.5);
    EXPECT_GE(overtook, 3u) << "live rounds went out while the backlog drained";
    // Within 1 s of what a live round takes alone: far below the 4.8 s of
    // the backlog that a round held behind it would wait.
    const double bound = alone + 1.0;
    for (double late : lateness) {
        EXPECT_LT(late, bound) << "a live round waited behind the backlog (alone: " << alone
                               << " s)";
    }
    std::printf("a live round alone: %.3f s, beside the backlog at most %.3f s\n", alone,
                *std::max_element(lateness.begin(), lateness.end()));
    std::vector<std::int64_t> replayed, live;
    for (const auto& [row, isReplayed] : arrivedRows()) {
        if (row > before.back()) {
            (isReplayed ? replayed : live).push_back(row);
        }
    }
    EXPECT_EQ(replayed, backlog) << "the backlog once, in row order";
    EXPECT_EQ(live, liveRows);
}

// Retention drops rounds the broker never had while it is away: each is
// counted for its device, told to the delivery listener and published on
// the device's topic; the rest arrive from the history.
TEST_F(MqttTest, RoundsTrimmedBeforeTheBrokerHadThemAreCountedAndTold)
{
    constexpr std::size_t kKeep = 5;
    positions.reset();
    store = std::make_unique<velko_store::HistoryStore>(dir.file("small.db"), kKeep);
    reader = std::make_unique<HistoryReader>(dir.file("small.db"));
    positions = std::make_unique<DeliveryPositions>(*store, MqttSink::kOutput);
    Subscriber sub(broker->port(), "watcher-trimmed");
    broker->stop();
    std::mutex mutex;
    std::size_t told = 0;
    auto sink = std::make_unique<MqttSink>(settings, nullptr, notices.sink());
    sink->setHistory(reader.get(), positions.get());
    sink->setDelivery([&](const velko_events::DeliveryEvent& e) {
        if (e.problem == velko_events::DeliveryProblem::Trimmed && e.dataId == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            told += e.count;
        }
    });
    sink->open();
    std::vector<std::int64_t> rows;
    for (unsigned long n = 1; n <= kKeep + 3; ++n) {
        rows.push_back(round(*sink, n));
    }
    ASSERT_EQ(positions->trimmed(1), 3u);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return told == 3;
    })) << "told while the broker is away";
    broker->restart();
    sub.waitSubscribed(2);
    const std::vector<std::int64_t> kept(rows.end() - kKeep, rows.end());
    const auto delivered = [&](const std::vector<Message>& m) {
        std::size_t n = 0;
        for (const auto& d : onTopic(m, "velko/plant/1/delivery")) {
            const Json::Value v = parse(d.payload);
            EXPECT_EQ(v["problem"].asString(), "trimmed");
            n += v["count"].asUInt();
        }
        return n;
    };
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return snapshotRows(m).size() >= kept.size() && delivered(m) >= 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::int64_t> got = snapshotRows(sub.messages());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, kept);
    EXPECT_EQ(delivered(sub.messages()), 3u);
    sink->close();
}

// The history read through, failing the first reads as a locked file does.
class FlakyRows : public velko_store::HistoryRows {
public:
    FlakyRows(velko_store::HistoryRows& inner, int failures) : inner_(inner), failures_(failures) {}
    std::vector<velko_store::HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                               std::size_t limit) override
    {
        if (failures_.fetch_sub(1) > 0) {
            throw std::runtime_error("database is locked");
        }
        return inner_.after(dataId, afterId, limit);
    }
    std::vector<velko_store::HistoryRow> newest(std::uint32_t dataId, std::size_t limit) override
    {
        return inner_.newest(dataId, limit);
    }
    std::size_t count(std::uint32_t dataId, std::int64_t afterId, std::int64_t upToId) override
    {
        return inner_.count(dataId, afterId, upToId);
    }

private:
    velko_store::HistoryRows& inner_;
    std::atomic<int> failures_;
};

// A reconnect while the history cannot be read: the reads are retried with
// back-off, said once, and what is owed is sent once they work again.
TEST_F(MqttTest, AHistoryThatCannotBeReadIsRetriedAndNothingOwedIsSkipped)
{
    Subscriber sub(broker->port(), "watcher-flaky");
    FlakyRows flaky(*reader, 4);
    broker->stop();
    auto sink = makeSink(&flaky);
    std::vector<std::int64_t> rows;
    for (unsigned long n = 1; n <= 5; ++n) {
        rows.push_back(round(*sink, n));
    }
    broker->restart();
    sub.waitSubscribed(2);
    ASSERT_TRUE(eventually([&] { return sink->connected(); }));
    rows.push_back(round(*sink, 6));
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return snapshotRows(m).size() >= rows.size();
    })) << snapshotRows(sub.messages()).size();
    std::vector<std::int64_t> got = snapshotRows(sub.messages());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, rows);
    const auto lines = notices.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("cannot read the history") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(notices.any("mqtt: device 1: the history can be read again"));
}

// A TLS connection that fails says which check failed: the broker not TLS
// at all, its certificate not for the host name, or not signed by the CA
// given; one that passes them connects.
TEST(MqttTls, AFailureNamesTheCheckThatFailed)
{
    if (out_test::mosquittoPath().empty()) {
        FAIL() << "mosquitto is not installed (scripts/install-deps installs it)";
    }
    TempDir dir;
    const test_ca::TestCa good(dir, "good");
    const test_ca::TestCa other(dir, "other");
    const test_ca::TestCa elsewhere(dir, "elsewhere", "DNS:broker.example");
    const int tlsPort = out_test::freePort();
    const int misnamedPort = out_test::freePort();
    Broker broker("allow_anonymous true\n"
                  "listener " + std::to_string(tlsPort) + " 127.0.0.1\n"
                  "certfile " + good.certFile + "\nkeyfile " + good.keyFile + "\n"
                  "listener " + std::to_string(misnamedPort) + " 127.0.0.1\n"
                  "certfile " + elsewhere.certFile + "\nkeyfile " + elsewhere.keyFile + "\n");
    ASSERT_TRUE(eventually([&] {
        return out_test::accepts(tlsPort) && out_test::accepts(misnamedPort);
    }));
    const struct {
        const char* name;
        int port;
        std::string caFile;
        const char* said;  // empty: connects
    } cases[] = {
        {"the broker's own CA", tlsPort, good.caFile, ""},
        {"a plain MQTT port", broker.port(), good.caFile, "TLS: not TLS at all: 127.0.0.1:"},
        {"a CA that did not sign it", tlsPort, other.caFile, "TLS: trust: "},
        {"a certificate for another name", misnamedPort, elsewhere.caFile,
         "TLS: host name: the broker's certificate is not for 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notices notices;
        MqttSettings s;
        s.port = c.port;
        s.site = "plant";
        s.caFile = c.caFile;
        s.backoffMinMs = 50;
        MqttSink sink(s, nullptr, notices.sink());
        sink.open();
        if (*c.said == '\0') {
            EXPECT_TRUE(eventually([&] { return sink.connected(); })) << notices.lines().size();
        } else {
            EXPECT_TRUE(eventually([&] { return notices.any(c.said); }));
            EXPECT_FALSE(sink.connected());
        }
        sink.close();
        for (const auto& l : notices.lines()) {
            EXPECT_EQ(l.find("A TLS error occurred"), std::string::npos) << l;
        }
    }
}

TEST(MqttLogin, APasswordFromAFileLogsInAndAWrongOneIsRefusedWithoutShowingIt)
{
    if (out_test::mosquittoPath().empty()) {
        FAIL() << "mosquitto is not installed (scripts/install-deps installs it)";
    }
    TempDir dir;
    const std::string passwd = dir.file("broker-passwd");
    ASSERT_EQ(std::system(
                  ("mosquitto_passwd -b -c " + passwd + " meter correct-horse >/dev/null").c_str()),
              0);
    Broker broker("allow_anonymous false\npassword_file " + passwd + "\n");
    const struct {
        const char* password;
        bool connects;
    } cases[] = {{"correct-horse", true}, {"wrong-battery", false}};
    for (const auto& c : cases) {
        Notices notices;
        MqttSettings s;
        s.port = broker.port();
        s.site = "plant";
        s.user = "meter";
        s.passwordFile = dir.write("pw", std::string(c.password) + "\n");
        // A password file others can read is used, with a warning.
        chmod(s.passwordFile.c_str(), c.connects ? 0600 : 0644);
        s.backoffMinMs = 50;
        MqttSink sink(s, nullptr, notices.sink());
        sink.open();
        if (c.connects) {
            EXPECT_TRUE(eventually([&] { return sink.connected(); }));
        } else {
            EXPECT_TRUE(eventually([&] { return notices.any("not authorised"); }))
                << (notices.lines().empty() ? "" : notices.lines().front());
            EXPECT_FALSE(sink.connected());
        }
        sink.close();
        EXPECT_EQ(notices.any("readable by every user"), !c.connects);
        for (const auto& l : notices.lines()) {
            EXPECT_EQ(l.find(c.password), std::string::npos) << l;
        }
    }
}

// Two hosts given the same client id: the broker drops the older connection
// whenever the other one connects. Each must wait its back-off before it
// connects again instead of taking the id back at once, over and over.
TEST_F(MqttTest, AConnectionThatDropsAtOnceIsRetriedWithBackOff)
{
    settings.clientId = "one-id-for-two-hosts";
    Notices second;
    auto a = makeSink();
    MqttSink b(settings, nullptr, second.sink());
    b.open();
    const auto connects = [](const Notices& n) {
        std::size_t count = 0;
        for (const auto& l : n.lines()) {
            count += l.rfind("mqtt: connected to", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return connects(notices) >= 2 || connects(second) >= 2; }))
        << "the two never took the id from each other";
    // With a back-off of 50 ms to 400 ms each connects a few times a second at
    // most; without one, once per round trip to the broker.
    const std::size_t before = connects(notices) + connects(second);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t during = connects(notices) + connects(second) - before;
    b.close();
    a->close();
    EXPECT_LE(during, 20u);
    // Each was told why it lost the connection, with the wait: this broker
    // gives no reason, but takes each back at once.
    for (const Notices* n : {&notices, &second}) {
        bool named = false;
        for (const auto& l : n->lines()) {
            named = named || (l.find("client id one-id-for-two-hosts is") != std::string::npos &&
                              l.find("in use by another client; retrying in") != std::string::npos);
        }
        EXPECT_TRUE(named);
    }
}

// A CA file that goes away after the start: every further attempt fails at
// the TLS set-up, before connecting. Each must free its client; the sanitize
// build's leak check sees one left behind.
TEST_F(MqttTest, AttemptsThatFailAtTheTlsSetUpLeaveNoClientBehind)
{
    // A certificate in form, never used: the file is gone before any attempt.
    settings.caFile = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMII" +
                                              std::string(61, 'A') +
                                              "\n-----END CERTIFICATE-----\n");
    auto sink = makeSink();
    std::remove(settings.caFile.c_str());
    ASSERT_TRUE(eventually([&] { return notices.any("mqtt: cannot connect"); }));
    // Back-off from 50 ms: several more attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    sink->close();
    EXPECT_FALSE(sink->connected());
}

TEST(MqttOpen, SettingsThatCannotWorkAreOneClearError)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::function<void(MqttSettings&)> set;
        std::string message;
    } cases[] = {
        {"site with a wildcard", [](MqttSettings& s) { s.site = "a/#"; }, "site"},
        {"password without user", [&](MqttSettings& s) { s.passwordFile = dir.write("p", "x"); },
         "needs a user"},
        {"unreadable password file",
         [&](MqttSettings& s) {
             s.user = "u";
             s.passwordFile = dir.file("none");
         },
         "password file " + dir.file("none") + ": cannot be opened: No such file"},
        {"unreadable CA file", [&](MqttSettings& s) { s.caFile = dir.file("none.pem"); },
         "CA file"},
        {"QoS 2", [](MqttSettings& s) { s.snapshotQos = 2; }, "QoS"},
        {"Home Assistant prefix with a wildcard",
         [](MqttSettings& s) {
             s.homeAssistant = true;
             s.homeAssistantPrefix = "ha/+";
         },
         "the Home Assistant prefix \"ha/+\": a level \"+\" may not contain"},
        {"Home Assistant prefix with an empty level",
         [](MqttSettings& s) {
             s.homeAssistant = true;
             s.homeAssistantPrefix = "ha//x";
         },
         "the Home Assistant prefix \"ha//x\": a level is empty"},
        // Opened without blocking: a FIFO with no writer is refused, not waited on.
        {"password file a FIFO",
         [&](MqttSettings& s) {
             s.user = "u";
             s.passwordFile = fifo;
         },
         "is a FIFO, not a regular file"},
        {"CA file a directory", [&](MqttSettings& s) { s.caFile = dir.path(); },
         "is a directory"},
        {"CA file a FIFO", [&](MqttSettings& s) { s.caFile = fifo; }, "is a FIFO"},
        {"CA file a private key",
         [&](MqttSettings& s) {
             s.caFile = dir.write("key.pem", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI\n"
                                             "-----END EC PRIVATE KEY-----\n");
         },
         "holds a private key, not a CA certificate"},
        {"CA file of text",
         [&](MqttSettings& s) { s.caFile = dir.write("text.pem", "ask the vendor\n"); },
         "holds no certificate"},
        {"CA file with a certificate cut short",
         [&](MqttSettings& s) {
             s.caFile = dir.write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
         },
         "without its END line"},
        {"CA file with a certificate that is no base64",
         [&](MqttSettings& s) {
             s.caFile = dir.write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot *base64* at all\n"
                                              "-----END CERTIFICATE-----\n");
         },
         "not base64"},
    };
    for (const auto& c : cases) {
        MqttSettings s;
        s.site = "plant";
        c.set(s);
        MqttSink sink(s, nullptr, [](const std::string&) {});
        try {
            sink.open();
            ADD_FAILURE() << c.what << ": opened";
        } catch (const velko_common::UsageError& e) {
            // A setting that cannot work: velko-host exits 2 on it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
