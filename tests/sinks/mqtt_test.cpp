// The MQTT publisher against a real mosquitto broker: topics, retained
// state, alarm events, the replay of an outage from the history, and the
// login with a password from a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "tests/sinks/broker.h"
#include "tests/sinks/out_fixture.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/store/history_reader.h"
#include "tools/store/history_store.h"
#include "tools/store/stored_record.h"

using namespace velko_sinks;
using velko_store::decodeRecord;
using velko_store::HistoryReader;
using out_test::Broker;
using out_test::Message;
using out_test::onTopic;
using out_test::parse;
using out_test::Subscriber;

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
        settings.enabled = true;
        settings.port = broker->port();
        settings.site = "plant";
        settings.backoffMinMs = 50;
        settings.backoffMaxMs = 400;
    }

    std::unique_ptr<MqttSink> makeSink()
    {
        auto s = std::make_unique<MqttSink>(settings, reader.get(), notices.sink());
        s->open();
        return s;
    }

    // Saves a round of device 1 the way the runner does, then hands it on.
    std::int64_t round(MqttSink& sink, unsigned long number)
    {
        const int minute = static_cast<int>(number / 60), second = static_cast<int>(number % 60);
        const auto rec =
            out_test::record(1, 22000 + static_cast<int>(number), 1000, minute, second);
        store->save(1, out_test::stamp(minute, second), rec.data(), rec.size());
        velko_events::RoundEvent e;
        e.dataId = 1;
        e.number = number;
        e.historyId = reader->newest(1, 1).back().id;
        e.time = "2026-12-18T10:00:00+00:00";
        e.snapshot = out_test::snapshotText(rec);
        sink.write(e);
        return e.historyId;
    }

    std::unique_ptr<velko_store::HistoryStore> store;
    std::unique_ptr<HistoryReader> reader;
    MqttSettings settings;
    Notices notices;
};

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
    EXPECT_EQ(parse(alarms[0].payload)["name"].asString(), "A相电流");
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
    for (const auto& m : onTopic(sub.messages(), "velko/plant/1/snapshot")) {
        const Json::Value v = parse(m.payload);
        got.push_back(v["row"].asInt64());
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
}

// A CA file that goes away after the start: every further attempt fails at
// the TLS set-up, before connecting. Each must free its client; the sanitize
// build's leak check sees one left behind.
TEST_F(MqttTest, AttemptsThatFailAtTheTlsSetUpLeaveNoClientBehind)
{
    settings.caFile = dir.write("ca.pem", "not a certificate\n");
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
    const struct {
        const char* what;
        std::function<void(MqttSettings&)> set;
        const char* message;
    } cases[] = {
        {"site with a wildcard", [](MqttSettings& s) { s.site = "a/#"; }, "site"},
        {"password without user", [&](MqttSettings& s) { s.passwordFile = dir.write("p", "x"); },
         "needs a user"},
        {"unreadable password file",
         [&](MqttSettings& s) {
             s.user = "u";
             s.passwordFile = dir.file("none");
         },
         "cannot be read"},
        {"unreadable CA file", [&](MqttSettings& s) { s.caFile = dir.file("none.pem"); },
         "CA file"},
        {"QoS 2", [](MqttSettings& s) { s.snapshotQos = 2; }, "QoS"},
    };
    for (const auto& c : cases) {
        MqttSettings s;
        s.site = "plant";
        c.set(s);
        MqttSink sink(s, nullptr, [](const std::string&) {});
        try {
            sink.open();
            ADD_FAILURE() << c.what << ": opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
