// The outputs' parts without a network: topics, payloads, the password file, metrics text, trend
// points, and the HTTP server fed events directly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "tests/sinks/out_fixture.h"
#include "tests/support/iso_utc.h"
#include "tests/support/temp_dir.h"
#include "tools/sinks/http_sink.h"
#include "tools/sinks/metrics.h"
#include "tools/sinks/mqtt_payloads.h"
#include "tools/sinks/mqtt_sink.h"
#include "tools/sinks/page.h"
#include "tools/store/history_reader.h"
#include "tools/store/history_store.h"
#include "tools/store/stored_record.h"
#include "tools/wire/event_json.h"

using namespace velko_sinks;
using out_test::parse;
using velko_events::AlarmEvent;
using velko_events::DeviceState;
using velko_events::RoundEvent;
using velko_events::StateEvent;
using velko_store::decodeRecord;
using velko_store::HistoryReader;
using velko_store::HistoryRow;

namespace {

// Writes each byte as %XX, letters included, so a UTF-8 key can stand in a query string whatever
// it contains. "A" becomes %41, and a three-byte character becomes nine characters.
std::string percent(const std::string& text)
{
    std::string out;
    // Holds the percent sign, two hex digits and the terminating zero, so no more than one byte's
    // worth fits.
    char buf[4];
    // The bytes are taken as unsigned char because a negative plain char would widen to a negative
    // int, print as eight hex digits and be cut to "%FF" by the buffer.
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

// --- topics, payloads, settings ----------------------------------------

TEST(MqttSettings, TopicLevelsRefuseWildcardsAndSeparators)
{
    // "/" separates MQTT topic levels, and "+" and "#" are its wildcards, so one of them inside a
    // name would change which topics are meant. An empty level is refused too, while spaces and
    // non-ASCII names pass.
    const struct {
        const char* level;
        bool ok;
    } cases[] = {{"plant-7", true}, {"站点一", true}, {"", false},  {"a/b", false},
                 {"a+", false},     {"#", false},     {"a b", true}};
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(checkTopicLevel(c.level, "site")) << c.level;
        } else {
            EXPECT_THROW(checkTopicLevel(c.level, "site"), std::runtime_error) << c.level;
        }
    }
}

TEST(MqttSettings, BackoffDoublesUpToItsCeiling)
{
    // A current wait of 0 starts at the floor of 500. From there the wait doubles until the
    // ceiling cuts it: 16000 would give 32000 but yields 30000, and 30000 stays where it is.
    const struct {
        int current, expected;
    } cases[] = {{0, 500}, {500, 1000}, {1000, 2000}, {16000, 30000}, {30000, 30000}};
    for (const auto& c : cases) {
        EXPECT_EQ(nextBackoff(c.current, 500, 30000), c.expected) << c.current;
    }
}

TEST(MqttSettings, PasswordFileGivesItsFirstLineAndErrorsNeverShowIt)
{
    TempDir dir;
    // The password ends at the first line end, with a "\r" before the "\n" removed as well, and a
    // file without a line end is taken whole. An empty first line is refused even when text
    // follows it.
    const struct {
        const char* content;
        const char* expected;  // nullptr: refused
    } cases[] = {{"s3cret\n", "s3cret"},
                 {"s3cret\r\nsecond line\n", "s3cret"},
                 {"no line end", "no line end"},
                 {"\nhidden", nullptr},
                 {"", nullptr}};
    for (const auto& c : cases) {
        // Each case writes the same file name again, so the reader sees just the content of the
        // current case.
        const std::string path = dir.write("pw", c.content);
        if (c.expected != nullptr) {
            EXPECT_EQ(readPasswordFile(path), c.expected);
            continue;
        }
        try {
            readPasswordFile(path);
            ADD_FAILURE() << "accepted " << c.content;
        } catch (const std::runtime_error& e) {
            // The error has to name the file so that an operator can find it, yet carry nothing of
            // its content. The case "\nhidden" supplies the text that must not leak out.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("hidden"), std::string::npos);
        }
    }
    EXPECT_THROW(readPasswordFile(dir.file("missing")), std::runtime_error);
}

TEST(MqttPayloads, TheSnapshotAsTheDriverGaveItWithItsValuesBeside)
{
    RoundEvent e;
    e.dataId = 17;
    e.number = 3;
    e.time = "2026-12-18T10:00:01+00:00";
    e.historyId = 42;
    // The escapes stay as typed because this is a raw string, and the literal ends in a line break
    // after the closing brace. Both matter below: the escapes must survive, and the line break
    // must not.
    e.snapshot = R"({"A\u76f8\u7535\u538b":230.1}
)";  // as a driver may escape it
    const std::string live = snapshotPayload(e);
    // The escaped key shows that the snapshot is copied as text rather than parsed and written
    // again. The second closing brace ends the payload, so the snapshot is its last member and the
    // trailing line break is gone.
    EXPECT_NE(live.find(R"("snapshot":{"A\u76f8\u7535\u538b":230.1}})"), std::string::npos)
        << "byte for byte: " << live;
    // Here the escaped key has been decoded and matched to its reading, voltage_a. A payload that
    // merely passed the snapshot through would lack this part.
    EXPECT_NE(live.find(R"("values":{"voltage_a":230.1},"units":{"voltage_a":"V"})"),
              std::string::npos)
        << live;
    const Json::Value v = parse(live);
    EXPECT_EQ(v["row"].asInt64(), 42);
    EXPECT_FALSE(v["replayed"].asBool());
    EXPECT_EQ(v["round"].asUInt(), 3u);
}

// A round from the history carries every member of a live one, its
// snapshot the text the driver makes of the record.
TEST(MqttPayloads, AReplayedRoundHasEveryMemberOfALiveOne)
{
    HistoryRow row;
    row.id = 43;
    row.time = "2026-12-18T10:00:02+00:00";
    // 23012 and 1000 are hundredths, so the record holds 230.12 V and 10 A at 10:00:02.
    row.record = out_test::record(17, 23012, 1000, 0, 2);
    std::string problem;
    const std::string text = replayedPayload(17, row, &problem);
    EXPECT_TRUE(problem.empty()) << problem;
    const Json::Value r = parse(text);
    EXPECT_TRUE(r["replayed"].asBool());
    EXPECT_EQ(r["time"].asString(), row.time);
    EXPECT_EQ(r["row"].asInt64(), 43);
    EXPECT_EQ(r["state"].asString(), "online");
    EXPECT_EQ(r["snapshot"], decodeRecord(row.record));
    // The text is searched instead of the parsed value, because parsing would hide how the number
    // was printed. 230.12 must not come out with the extra digits of a binary fraction.
    EXPECT_NE(text.find("\"voltage_a\":230.12,"), std::string::npos) << text;

    RoundEvent e;
    e.dataId = 17;
    e.snapshot = out_test::snapshotText(row.record);
    const Json::Value live = parse(snapshotPayload(e));
    // JsonCpp returns member names sorted, so this compares which members exist and not the order
    // in which the two payloads write them.
    EXPECT_EQ(r.getMemberNames(), live.getMemberNames());
    EXPECT_EQ(r["values"], live["values"]);
    EXPECT_EQ(r["units"], live["units"]);

    // Cut to 140 bytes, the record no longer decodes. The payload then reports a problem and has a
    // null snapshot, but keeps the row id.
    row.record.resize(140);
    const Json::Value bad = parse(replayedPayload(17, row, &problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_TRUE(bad["snapshot"].isNull());
    EXPECT_EQ(bad["row"].asInt64(), 43) << "still sent, so the replay moves on";
}

// What each event becomes on MQTT: its topic level, and whether the broker
// keeps it for subscribers still to come.
TEST(MqttPayloads, EventsOnTheirTopicsStateAndHealthRetained)
{
    using namespace velko_events;
    struct Case {
        Event event;
        const char* kind;  // "" for none
        bool retain;
    };
    // The two delivery cases differ in more than their problem: the trimmed one ends with device
    // id 2, the dropped one names no device. Just the trimmed one gets a message.
    const Case cases[] = {
        {StateEvent{2, DeviceState::Offline, "T", 3, "no reply"}, "state", true},
        {HealthEvent{2, DeviceState::Online, 1, 0, 0, "T", "T"}, "health", true},
        {AlarmEvent{2, true, "S", "n", 1, "1", "m", "T"}, "alarm", false},
        {ReportEvent{2, "S", 1.5f, "T"}, "report", false},
        {WriteEvent{2, "write 1=1", "acknowledged", 0, "T"}, "write", false},
        {FailedRoundEvent{2, "crc", "x", "T"}, "", false},
        {DeliveryEvent{"mqtt", DeliveryProblem::Dropped, 1, "", "T"}, "", false},
        {DeliveryEvent{"mqtt", DeliveryProblem::Trimmed, 3, "", "T", 2}, "delivery", false},
        {NoticeEvent{"x"}, "", false},
    };
    for (const auto& c : cases) {
        const auto m = eventMessage(c.event);
        // An empty kind means that no message is expected. The assertion stops the test on a
        // mismatch, so the checks below never read a message that is not there.
        ASSERT_EQ(m.has_value(), c.kind[0] != '\0') << c.kind;
        if (m) {
            EXPECT_EQ(m->dataId, 2u);
            EXPECT_STREQ(m->kind, c.kind);
            EXPECT_EQ(m->retain, c.retain) << c.kind;
            // The payload is the event's wire JSON, character for character. A change to eventJson
            // therefore changes what MQTT subscribers receive.
            EXPECT_EQ(m->payload, *velko_wire::eventJson(c.event)) << c.kind;
        }
    }
}

TEST(RecordDecoding, RefusesAnythingButAWholeRecord)
{
    // The fixture writes the seconds at offset 140, so 140 bytes cannot hold a whole record.
    EXPECT_THROW(decodeRecord(std::vector<unsigned char>(140)), std::invalid_argument);
    EXPECT_THROW(decodeRecord({}), std::invalid_argument);
    // For a JSON object size() counts members: even a record that is mostly zeros decodes to its
    // full 84.
    EXPECT_EQ(decodeRecord(out_test::record(1, 1, 1, 0, 0)).size(), 84u);
}

// --- metrics text -------------------------------------------------------

TEST(Metrics, LabelsAndValuesAreEscapedAndExact)
{
    // Quote, backslash and line feed would end or break a quoted label value, so they are the ones
    // escaped. UTF-8 text goes through unchanged.
    const struct {
        const char* in;
        const char* out;
    } labels[] = {
        {"A相电压", "A相电压"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}};
    for (const auto& c : labels) {
        EXPECT_EQ(escapeLabel(c.in), c.out);
    }
    // Values are printed with just enough digits to read back as the same double: 0.1 stays "0.1",
    // while a third needs sixteen digits. Whole numbers carry no decimal point.
    const struct {
        double in;
        const char* out;
    } values[] = {{230.12, "230.12"},
                  {0.1, "0.1"},
                  {1e21, "1e+21"},
                  {-3, "-3"},
                  {1.0 / 3.0, "0.3333333333333333"}};
    for (const auto& c : values) {
        EXPECT_EQ(sampleValue(c.in), c.out);
    }
    // Infinity and NaN are written in the spelling the Prometheus text format uses, which differs
    // from what printf gives.
    EXPECT_EQ(sampleValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(sampleValue(std::nan("")), "NaN");
}

// --- trends -------------------------------------------------------------

std::vector<HistoryRow> rows(int count, int firstMinute)
{
    // Row i has id i + 1, device 1 and (22000 + i) / 100 V, one minute after the row before it.
    // The minute is stored as it is, with no carry into the hour, so firstMinute + count must not
    // exceed 60.
    std::vector<HistoryRow> out;
    for (int i = 0; i < count; ++i) {
        const int minute = firstMinute + i;
        out.push_back(
            {i + 1, 1, out_test::stamp(minute, 0), out_test::record(1, 22000 + i, 100, minute, 0)});
    }
    return out;
}

TEST(Trend, KeepsTheWindowBeforeTheNewestRowAndThinsEvenly)
{
    // The newest row is minute 39. A window of 10 minutes reaches back to minute 29, both ends
    // included, which makes 11 rows starting at id 30. A window of 0 leaves the newest row alone,
    // and thinning 40 rows to 5 keeps both the first and the last.
    const auto r = rows(40, 0);  // minutes 0..39
    const struct {
        int minutes;
        std::size_t maxPoints;
        std::size_t count;
        std::int64_t firstRow;
    } cases[] = {{10, 100, 11, 30}, {100, 100, 40, 1}, {100, 5, 5, 1}, {0, 100, 1, 40}};
    for (const auto& c : cases) {
        const auto p = historyPoints(r, "A相电压", c.minutes, c.maxPoints);
        ASSERT_EQ(p.size(), c.count) << c.minutes << " " << c.maxPoints;
        EXPECT_EQ(p.front().row, c.firstRow);
        EXPECT_EQ(p.back().row, 40) << "the newest point is always shown";
        // The last row has i = 39, so its voltage is 22039 / 100 = 220.39. The tolerance leaves
        // room for the rounding of the stored value.
        EXPECT_NEAR(p.back().value, 220.39, 1e-4);
    }
    // A key whose value is not a number is refused in the same way as an unknown one.
    EXPECT_THROW(historyPoints(r, "更新时间", 10, 100), std::invalid_argument);
    EXPECT_THROW(historyPoints(r, "no such key", 10, 100), std::invalid_argument);
    // With no rows there is no newest time to count back from. The result is empty, not an error.
    EXPECT_TRUE(historyPoints({}, "A相电压", 10, 100).empty());
}

TEST(Trend, TimeTextsOfBothShapesWithTheirOffsets)
{
    // The offset is subtracted to reach UTC: 02:01 at +02:00 is 00:01, or 60 s, and 00:01 at
    // -01:30 is 5400 s later than that. A text without an offset counts as UTC and a fraction of a
    // second is dropped. A result of -1 marks a text that is not a complete, valid time.
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"1970-01-01 00:01:00", 60},
        {"1970-01-01T00:01:00+00:00", 60},
        {"1970-01-01T00:01:00Z", 60},
        {"1970-01-01T02:01:00+02:00", 60},
        {"1970-01-01T00:01:00-01:30", 60 + 5400},
        {"2026-12-18T10:00:05.250+01:00", 1797584405},
        {"1970-01-01", -1},
        {"garbage text here!!", -1},
        {"1970-01-01T00:01:00+2", -1},
        {"1970-13-01T00:01:00Z", -1},
        {"1970-01-01T00:01:00Z trailing", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isoSeconds(c.text), c.seconds) << c.text;
    }
}

// --- the HTTP server fed events -----------------------------------------

class HttpSinkTest : public ::testing::Test {
protected:
    // The order matters: the rows are saved before the reader opens the database, the reader and
    // the alarms are handed over before the server opens, and the client comes last because the
    // port is known only once the server is open.
    void SetUp() override
    {
        store = std::make_unique<velko_store::HistoryStore>(dir.file("h.db"), 1000);
        // Saves five rows one second apart, from 230.00 V at second 0 to 230.40 V at second 4.
        for (int i = 0; i < 5; ++i) {
            const auto r = out_test::record(1, 23000 + 10 * i, 900 + i, 0, i);
            store->save(1, out_test::stamp(0, i), r.data(), r.size());
        }
        reader = std::make_unique<HistoryReader>(dir.file("h.db"));
        HttpSettings s;
        // Port 0 lets the system choose a free port, so test runs side by side do not collide.
        s.port = 0;
        sink = std::make_unique<HttpSink>(s, reader.get());
        // The table shares the fixture's alarms object, so what a test records there later shows
        // up in the server's answers without another install.
        const auto table = std::make_shared<velko_events::AlarmTable>();
        table->install(1, alarms);
        sink->setAlarms(table);
        sink->open();
        client = std::make_unique<httplib::Client>("127.0.0.1", sink->port());
    }

    // Plays a live round that has no stored row, as no history id is set. The number becomes the
    // last digit of the seconds, so it has to stay between 0 and 9 for the time to be well formed.
    void feedRound(std::uint32_t id, unsigned long number, double volts)
    {
        RoundEvent e;
        e.dataId = id;
        e.number = number;
        e.time = "2026-12-18T10:00:0" + std::to_string(number) + "+00:00";
        e.roundMs = 250;
        e.snapshot = "{\"A相电压\":" + std::to_string(volts) + ",\"更新时间\":\"x\"}";
        sink->write(e);
    }

    // Error answers are parsed too, so a path expected to fail must still return a JSON body.
    // Without any response the result is a null value, because there is nothing to dereference.
    Json::Value getJson(const std::string& path, int expectStatus = 200)
    {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, expectStatus) << path << ": " << res->body;
        return parse(res->body);
    }

    // Members are destroyed in reverse order, and these rely on it: the client goes first, then
    // the sink before the reader it holds by raw pointer, then the store, and the directory with
    // the database last.
    TempDir dir;
    std::unique_ptr<velko_store::HistoryStore> store;
    std::unique_ptr<HistoryReader> reader;
    std::unique_ptr<HttpSink> sink;
    // Device 1's alarms, as its services keep them.
    std::shared_ptr<velko_events::DeviceAlarms> alarms =
        std::make_shared<velko_events::DeviceAlarms>();
    std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpSinkTest, DevicesShowStateReadingsAndActiveAlarms)
{
    feedRound(1, 1, 231.5);
    AlarmEvent a;
    a.dataId = 1;
    a.raised = true;
    a.signalId = "0418101";
    a.name = "A相电压";
    a.level = 2;
    a.valueText = "231.5";
    // The markup has to come back from the JSON exactly as recorded, not HTML-escaped.
    a.message = "<b>over</b>";
    alarms->record(a);
    Json::Value v = getJson("/api/devices");
    // The assertion must come before the indexing: on a non-const Json::Value, asking for a
    // missing element creates it instead of failing.
    ASSERT_EQ(v["devices"].size(), 1u);
    // This refers into v, so it must not be used once v is assigned the second answer below.
    const Json::Value& d = v["devices"][0];
    EXPECT_EQ(d["state"].asString(), "online");
    EXPECT_EQ(d["round"].asUInt(), 1u);
    EXPECT_EQ(d["readings"][0]["key"].asString(), "A相电压");
    EXPECT_NEAR(d["readings"][0]["value"].asDouble(), 231.5, 1e-9);
    ASSERT_EQ(d["alarms"].size(), 1u);
    EXPECT_EQ(d["alarms"][0]["message"].asString(), "<b>over</b>");

    // The same signal recorded with raised set to false takes the alarm off the device's list.
    a.raised = false;
    alarms->record(a);
    StateEvent s;
    s.dataId = 1;
    s.state = DeviceState::Offline;
    s.reason = "no reply";
    sink->write(s);
    v = getJson("/api/devices");
    EXPECT_EQ(v["devices"][0]["alarms"].size(), 0u);
    EXPECT_EQ(v["devices"][0]["state"].asString(), "offline");
    EXPECT_EQ(v["devices"][0]["reason"].asString(), "no reply");
}

// The page shows an alarm as it was raised, while the rule's latest value
// moves on in the table.
TEST_F(HttpSinkTest, AnAlarmShowsWhatItsRaiseSaid)
{
    feedRound(1, 1, 231.5);
    const AlarmEvent a{1, true,    "0418101",       "A相电压",
                       2, "231.5", "over at 231.5", "2026-12-18T10:00:01+00:00"};
    // Follows the order for raising an alarm: changes() says whether the raised state flips, and
    // the event is recorded only then. The second call returns false although its value and
    // message differ, since the alarm is already raised.
    ASSERT_TRUE(alarms->changes(a.signalId, true, a.valueText, a.message));
    alarms->record(a);
    ASSERT_FALSE(alarms->changes(a.signalId, true, "240", "over at 240"));
    const Json::Value v = getJson("/api/devices");
    ASSERT_EQ(v["devices"][0]["alarms"].size(), 1u);
    const Json::Value& shown = v["devices"][0]["alarms"][0];
    EXPECT_EQ(shown["value"].asString(), "231.5");
    EXPECT_EQ(shown["message"].asString(), "over at 231.5");
    EXPECT_EQ(shown["time"].asString(), "2026-12-18T10:00:01+00:00");
    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("velko_active_alarms{data_id=\"1\"} 1\n"), std::string::npos);
}

TEST(PageJson, TheThresholdARaisedAlarmsMessageNames)
{
    // The threshold is the number after the last label, not the current value: 253.5 above 253
    // gives 253. It must be finite and end the message, so a unit behind it, "nan" or nothing at
    // all gives no threshold, as does wording of another shape.
    const struct {
        const char* message;
        std::optional<double> threshold;
    } cases[] = {
        {"当前值253.5高于阈值:253", 253.0},
        {"当前值186.25低于阈值:187.5", 187.5},
        {"当前值-3低于阈值:-2.5", -2.5},
        {"当前值1e+06高于阈值:1e+06", 1e6},
        {"over at 231.5", std::nullopt},
        {"当前值1高于阈值:", std::nullopt},
        {"当前值1高于阈值:12 V", std::nullopt},
        {"当前值1高于阈值:nan", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alarmThreshold(c.message), c.threshold) << c.message;
    }
}

TEST_F(HttpSinkTest, ARaisedAlarmsThresholdIsShownWhereItsMessageNamesOne)
{
    feedRound(1, 1, 231.5);
    const AlarmEvent named{1, true, "0418101", "A相电压", 2, "231.5", "当前值231.5高于阈值:230",
                           "2026-12-18T10:00:01+00:00"};
    const AlarmEvent unnamed{1, true, "0418102", "A相电流", 3, "12", "over",
                             "2026-12-18T10:00:02+00:00"};
    for (const auto* a : {&named, &unnamed}) {
        ASSERT_TRUE(alarms->changes(a->signalId, true, a->valueText, a->message));
        alarms->record(*a);
    }
    // Copied by value because getJson returns a temporary: a reference into it would dangle after
    // this statement.
    const Json::Value shown = getJson("/api/devices")["devices"][0]["alarms"];
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["key"].asString(), "A相电压");
    EXPECT_EQ(shown[0]["threshold"].asDouble(), 230.0);
    // The member is left out altogether, not set to null, when the message names no threshold.
    EXPECT_FALSE(shown[1].isMember("threshold")) << shown[1].toStyledString();
}

// Rounds trimmed before an output delivered them add up per device and
// output; the output's other problems are not counted there.
TEST_F(HttpSinkTest, RoundsTrimmedBeforeDeliveryAreCountedInTheMetrics)
{
    using velko_events::DeliveryEvent;
    using velko_events::DeliveryProblem;
    feedRound(1, 1, 231.5);
    sink->write(DeliveryEvent{"mqtt", DeliveryProblem::Trimmed, 3, "", "T", 1});
    sink->write(DeliveryEvent{"mqtt", DeliveryProblem::Trimmed, 4, "", "T", 1});
    // These two events carry a count of 9 each, so counting either one as trimmed would turn the
    // expected 3 + 4 = 7 into at least 16.
    sink->write(DeliveryEvent{"mqtt", DeliveryProblem::Deferred, 9, "", "T", 1});
    sink->write(DeliveryEvent{"mqtt", DeliveryProblem::Dropped, 9, "", "T"});
    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find(
                  "velko_rounds_trimmed_undelivered_total{data_id=\"1\",output=\"mqtt\"} 7\n"),
              std::string::npos)
        << metrics->body;
}

TEST_F(HttpSinkTest, SnapshotAndHistoryEndpointsAnswerAndRefuseBadInput)
{
    feedRound(1, 2, 229.0);
    // The snapshot endpoint answers from the live round, 229.0 V, while the history endpoint reads
    // stored rows. That is why the 229.0 does not appear among the five points below.
    const Json::Value snap = getJson("/api/snapshot?id=1");
    EXPECT_NEAR(snap["snapshot"]["A相电压"].asDouble(), 229.0, 1e-9);
    // The stored rows carry a fixed date, so for five points to come back on any day the window
    // has to count back from the newest row and not from the clock.
    const Json::Value hist = getJson("/api/history?id=1&key=" + percent("A相电压") + "&minutes=60");
    ASSERT_EQ(hist["points"].size(), 5u);
    EXPECT_NEAR(hist["points"][4]["value"].asDouble(), 230.4, 1e-4);
    EXPECT_EQ(hist["points"][0]["time"].asString(), "2026-12-18 10:00:00");

    // Malformed or missing parameters give 400, a well-formed id of an unknown device 404. The id
    // 4294967296 is 2^32, one more than 32 bits hold, and must not wrap round to 0. Device 2 with
    // an unknown key gives 404, so the device is checked before the key.
    const struct {
        const char* path;
        int status;
    } bad[] = {{"/api/snapshot?id=9", 404},
               {"/api/snapshot?id=-1", 400},
               {"/api/snapshot?id=4294967296", 400},
               {"/api/snapshot", 400},
               {"/api/history?id=1", 400},
               {"/api/history?id=1&key=nothing", 400},
               {"/api/history?id=1&key=x&minutes=0", 400},
               {"/api/history?id=2&key=x", 404},
               {"/nowhere", 404}};
    for (const auto& c : bad) {
        auto res = client->Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
    }
}

// A device gone from the site file is shown nowhere any more; one that
// stops with the host stays with its last state.
TEST_F(HttpSinkTest, ARemovedDeviceLeavesEveryAnswer)
{
    using velko_events::DeviceChange;
    using velko_events::DeviceRemovedEvent;
    const struct {
        DeviceChange why;
        bool shown;
    } cases[] = {{DeviceChange::Reload, false}, {DeviceChange::Stop, true}};
    for (const auto& c : cases) {
        feedRound(7, 1, 231.5);
        sink->write(DeviceRemovedEvent{7, c.why, "T"});
        bool listed = false;
        // Kept in a named value for the loop: iterating over a member of the temporary answer
        // would outlive it.
        const Json::Value devices = getJson("/api/devices");
        for (const auto& d : devices["devices"]) {
            listed = listed || d["data_id"].asUInt() == 7u;
        }
        EXPECT_EQ(listed, c.shown);
        getJson("/api/snapshot?id=7", c.shown ? 200 : 404);
        const auto metrics = client->Get("/metrics");
        ASSERT_TRUE(metrics);
        // Searching for the label covers all of the device's samples at once, whatever metric they
        // belong to.
        EXPECT_EQ(metrics->body.find("data_id=\"7\"") != std::string::npos, c.shown);
        sink->write(DeviceRemovedEvent{7, DeviceChange::Reload, "T"});  // for the next case
    }
}

// /api/health gives the health as it was told last, the objects MQTT
// retains; a device removed from the site file leaves it.
TEST_F(HttpSinkTest, TheHealthIsServedAsItWasToldLast)
{
    using velko_events::DeviceChange;
    using velko_events::DeviceRemovedEvent;
    using velko_events::HealthEvent;
    using velko_events::UnitHealthEvent;
    // Before any health event the unit is null, but the devices are an empty array, so a client
    // can loop over them without a special case.
    const Json::Value before = getJson("/api/health");
    EXPECT_TRUE(before["unit"].isNull());
    EXPECT_EQ(before["devices"], Json::Value(Json::arrayValue));

    feedRound(1, 1, 231.5);
    feedRound(2, 1, 231.5);
    HealthEvent h1{1, DeviceState::Online, 5, 1, 0, "T1", "T2"};
    // The first device gets the fields beyond the basic ones and the second leaves them at their
    // defaults, so both shapes are compared with the wire JSON.
    h1.errors = {{"crc", 1}};
    h1.retries = 2;
    h1.responseMs = 20.0;
    h1.periodMs = 1000.0;
    h1.intervalMs = 1000;
    const HealthEvent h2{2, DeviceState::Online, 5, 0, 0, "T1", "T2"};
    UnitHealthEvent u;
    u.time = "T3";
    u.historyRows = 10;
    u.siteFileSha256 = "00ff";
    for (const velko_events::Event& e : {velko_events::Event(h1), velko_events::Event(h2),
                                         velko_events::Event(u)}) {
        sink->write(e);
    }
    Json::Value v = getJson("/api/health");
    // The endpoint has to serve the same object that eventJson produces. Comparing parsed values
    // leaves spacing and member order out of it.
    EXPECT_EQ(v["unit"], parse(velko_wire::eventJson(u)));
    ASSERT_EQ(v["devices"].size(), 2u);
    EXPECT_EQ(v["devices"][0], parse(velko_wire::eventJson(h1)));
    EXPECT_EQ(v["devices"][1], parse(velko_wire::eventJson(h2)));

    sink->write(DeviceRemovedEvent{2, DeviceChange::Reload, "T4"});
    v = getJson("/api/health");
    ASSERT_EQ(v["devices"].size(), 1u);
    EXPECT_EQ(v["devices"][0]["data_id"], 1);
}

TEST_F(HttpSinkTest, NothingButGetIsAnswered)
{
    feedRound(1, 1, 230.0);
    for (const char* path : {"/", "/api/devices", "/metrics"}) {
        auto post = client->Post(path, "x", "text/plain");
        // A response must arrive: refusing by closing the connection would fail here. The exact
        // status is left open, as long as it is an error.
        ASSERT_TRUE(post);
        EXPECT_GE(post->status, 400) << path;
        auto del = client->Delete(path);
        ASSERT_TRUE(del);
        EXPECT_GE(del->status, 400) << path;
    }
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/page.js"), std::string::npos);
    // This policy makes a browser refuse inline scripts and anything from another host, so the
    // page's script has to be served as its own file, /page.js.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
    auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), kMetricsContentType);
    EXPECT_NE(metrics->body.find(
                  "velko_voltage_volts{data_id=\"1\",reading=\"voltage_a\",phase=\"a\"} 230\n"),
              std::string::npos)
        << metrics->body;
}


TEST_F(HttpSinkTest, TrendsComeFromTheCacheAtTheirRoundsTimesWithGapsAsNull)
{
    feedRound(1, 1, 230.0);
    // Three rounds a second apart, then one 30 s later, stored as the runner
    // stores them and announced by their round events.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The times are relative to the clock because the trend window ends at the present. The step
    // from 38 to 8 seconds ago leaves the 30 s gap that must appear as null.
    const std::int64_t at[] = {now - 40, now - 39, now - 38, now - 8};
    for (int i = 0; i < 4; ++i) {
        const auto r = out_test::record(1, 23101 + i, 1000, 0, 0);
        // The row is saved before its event is written, since the event passes on the id and file
        // that save() returned.
        const auto saved = store->save(1, isoUtc(at[i]), r.data(), r.size());
        RoundEvent e;
        e.dataId = 1;
        e.number = static_cast<unsigned long>(2 + i);
        e.time = isoUtc(at[i]);
        // The empty snapshot makes sure the voltage in the trend can only come from the stored
        // row.
        e.snapshot = "{}";
        e.historyId = saved.id;
        e.historyFile = saved.file;
        sink->write(e);
    }
    // The trend feed catches up on its own time, so the test waits for it before asking. Without
    // the wait the answer could lack the latest rounds. A false result means that ten seconds were
    // not enough.
    ASSERT_TRUE(sink->trendFeed().settle(std::chrono::seconds(10)));
    const Json::Value v = getJson("/api/trend?id=1&key=" + percent("A相电压") + "&minutes=10");
    EXPECT_EQ(v["id"].asString(), "voltage_a");
    EXPECT_EQ(v["unit"].asString(), "V");
    EXPECT_EQ(v["bucket_s"].asInt(), 1);
    EXPECT_NEAR(v["end_ms"].asDouble(), static_cast<double>(now) * 1000, 5000);
    // Ten minutes are 10 * 60 * 1000 = 600000 ms.
    EXPECT_EQ(v["end_ms"].asInt64() - v["start_ms"].asInt64(), 600000);
    const Json::Value& p = v["points"];
    ASSERT_EQ(p.size(), 5u) << v.toStyledString();
    EXPECT_TRUE(p[3].isNull()) << "rounds missing for 30 s";
    // Maps the four rounds to their places among the five points, stepping over the null at index
    // 3.
    const int point[] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i) {
        const Json::Value& q = p[point[i]];
        ASSERT_EQ(q.size(), 4u);
        EXPECT_EQ(q[0].asInt64(), at[i] * 1000);
        // After the time, a point holds three values. A one-second bucket contains a single round
        // here, so all three equal that round's voltage, 231.01 V for the first and 0.01 V more
        // for each later one.
        for (int k = 1; k < 4; ++k) {
            EXPECT_NEAR(q[k].asDouble(), 231.01 + 0.01 * i, 1e-4);
        }
    }

    // A window may span a week, 7 * 24 * 60 = 10080 minutes, and 10081 is the first value refused.
    const struct {
        std::string path;
        int status;
    } bad[] = {{"/api/trend?id=1&key=" + percent("频率"), 400},  // not trended
               {"/api/trend?id=1", 400},
               {"/api/trend?id=1&key=" + percent("A相电压") + "&minutes=0", 400},
               {"/api/trend?id=1&key=" + percent("A相电压") + "&minutes=10081", 400},
               {"/api/trend?id=9&key=" + percent("A相电压"), 404}};
    for (const auto& c : bad) {
        auto res = client->Get(c.path.c_str());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
        EXPECT_TRUE(parse(res->body)["error"].isString()) << c.path;
    }
}

// A device gone from the site file takes its trends along: polled again,
// it starts from nothing until it is added and its history read anew.
TEST_F(HttpSinkTest, ARemovedDevicesTrendsGoWithIt)
{
    feedRound(1, 1, 230.0);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const auto r = out_test::record(1, 23100, 1000, 0, 0);
    // Five seconds ago lies well inside the ten-minute window asked for below.
    const auto saved = store->save(1, isoUtc(now - 5), r.data(), r.size());
    RoundEvent e;
    e.dataId = 1;
    e.number = 2;
    e.time = isoUtc(now - 5);
    e.snapshot = "{}";
    e.historyId = saved.id;
    e.historyFile = saved.file;
    sink->write(e);
    ASSERT_TRUE(sink->trendFeed().settle(std::chrono::seconds(10)));
    const std::string path = "/api/trend?id=1&key=" + percent("A相电压") + "&minutes=10";
    EXPECT_EQ(getJson(path)["points"].size(), 1u);

    sink->write(velko_events::DeviceRemovedEvent{1, velko_events::DeviceChange::Reload, "T"});
    // The removal passes through the feed as well, so the test waits again before it expects the
    // device to be unknown.
    ASSERT_TRUE(sink->trendFeed().settle(std::chrono::seconds(10)));
    getJson(path, 404);
    feedRound(1, 1, 230.0);  // polled again; no round of it stored yet
    ASSERT_TRUE(sink->trendFeed().settle(std::chrono::seconds(10)));
    // A known device without trend data gives 200 and an empty list, unlike the 404 for a removed
    // one. The old point must not return just because the device is polled again.
    EXPECT_EQ(getJson(path)["points"].size(), 0u);
    // Added again: its rows still in the history are read from the start.
    sink->write(velko_events::DeviceAddedEvent{1, velko_events::DeviceChange::Reload, "T"});
    ASSERT_TRUE(sink->trendFeed().settle(std::chrono::seconds(10)));
    EXPECT_EQ(getJson(path)["points"].size(), 1u);
}

TEST_F(HttpSinkTest, TheChartingLibraryIsItsPackagesFiles)
{
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    for (const LibraryFile& f : kChartFiles) {
        // Opened as binary so that the bytes compared with the response are those on disk, with no
        // line-end conversion.
        std::ifstream in(f.file, std::ios::binary);
        ASSERT_TRUE(in) << f.file << " is missing: scripts/install-deps installs libjs-dygraphs";
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        auto res = client->Get(f.url);
        ASSERT_TRUE(res) << f.url;
        EXPECT_EQ(res->status, 200) << f.url;
        EXPECT_EQ(res->get_header_value("Content-Type"), f.contentType) << f.url;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole library files.
        EXPECT_TRUE(res->body == file) << f.url << ": the file as it is";
        // The leading =" matches the URL as a complete attribute value, so a mere mention of it in
        // the page's text does not count.
        EXPECT_NE(page->body.find(std::string("=\"") + f.url + "\""), std::string::npos)
            << "the page loads " << f.url;
    }
}

// A history of many rows a second apart, each as one record.
class ManyRows : public velko_store::HistoryRows {
public:
    explicit ManyRows(std::size_t count) : count_(count) {}
    // Returns nothing, and so does count(): rows reach the server through newest() alone.
    std::vector<HistoryRow> after(std::uint32_t, std::int64_t, std::size_t) override { return {}; }
    std::size_t count(std::uint32_t, std::int64_t, std::int64_t) override { return 0; }
    std::vector<HistoryRow> newest(std::uint32_t dataId, std::size_t limit) override
    {
        ++reads;
        std::vector<HistoryRow> out;
        const std::size_t n = std::min(limit, count_);
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < n; ++i) {
            // The last row is stamped with the present second and row 0 with n - 1 seconds
            // earlier, so the rows run from oldest to newest with rising ids.
            const auto t = now - static_cast<std::int64_t>(n - 1 - i);
            out.push_back({static_cast<std::int64_t>(i + 1), dataId, isoUtc(t),
                           out_test::record(dataId, 23000, 1000, 0, 0)});
        }
        return out;
    }
    int reads = 0;

private:
    std::size_t count_;
};

TEST(HttpSinkHistory, AWindowOfMoreRowsThanAllowedIsOneClearError)
{
    // Declared before the sink, which keeps a pointer to it, so that it is destroyed after the
    // sink.
    ManyRows history(12000);
    HttpSettings s;
    s.port = 0;
    HttpSink sink(s, &history);
    sink.open();
    // The round makes device 1 known to the server. Its empty snapshot adds no readings.
    RoundEvent e;
    e.dataId = 1;
    e.number = 1;
    e.snapshot = "{}";
    sink.write(e);
    httplib::Client client("127.0.0.1", sink.port());
    // 12000 rows a second apart: 100 minutes hold 6000 of them, a day all.
    const std::string path = "/api/history?id=1&key=" + percent("A相电压") + "&minutes=";
    // 100 minutes are 6000 s, about 6000 rows and under the limit of 10000. The answer is then
    // thinned to 600 points.
    auto ok = client.Get((path + "100").c_str());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    const Json::Value points = parse(ok->body)["points"];
    EXPECT_EQ(points.size(), 600u) << "thinned for a plot";
    EXPECT_NEAR(points[0]["value"].asDouble(), 230.0, 1e-9);
    // 1440 minutes are 86400 s, which takes in all 12000 rows. That is over the limit, so the
    // request is refused rather than answered with a shortened window.
    auto over = client.Get((path + "1440").c_str());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400);
    EXPECT_EQ(parse(over->body)["error"].asString(),
              "more than 10000 rows in the last 1440 minutes: ask for fewer minutes, or for "
              "/api/trend");
}

TEST(HttpSinkOpen, ABusyPortIsOneClearError)
{
    HttpSettings s;
    s.port = 0;
    HttpSink first(s, nullptr);
    first.open();
    // The first server keeps the port the system gave it, so the second is certain to ask for one
    // in use.
    s.port = first.port();
    HttpSink second(s, nullptr);
    try {
        second.open();
        FAIL() << "bound twice";
    } catch (const std::runtime_error& e) {
        // The message has to name both address and port, so that the operator can see which
        // setting clashes.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(s.port)),
                  std::string::npos);
    }
}

}  // namespace
