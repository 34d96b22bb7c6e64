// The wire format: the JSON writer's texts, and each event's object as the
// outputs write it, read back with jsoncpp's own reader.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/wire/event_json.h"
#include "tools/wire/json_writer.h"

namespace {

using namespace velko_events;
using velko_wire::JsonWriter;

// A text that does not parse fails the test here with the reader's message and the text itself.
// The check does not stop the test, so the caller goes on with whatever value was read.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder b;
    // newCharReader hands over ownership, so the unique_ptr has to delete the reader.
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        << errors << " in " << text;
    return v;
}

TEST(JsonWriter, StringsKeepUtf8AndEscapeWhatJsonMust)
{
    struct Case {
        std::string text;
        std::string json;
    };
    // JSON demands escapes for the quote, the backslash and the characters below 0x20, so 0x7f and
    // UTF-8 pass as they are. The texts with control bytes are built with a length, since a
    // constructor without one would stop at the zero byte in "nul\0byte". The long texts test long
    // runs without an escape, and one where the escape comes last.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"A相电压（0x0134）", R"("A相电压（0x0134）")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"", R"("")"},
        {std::string(300, 'a'), "\"" + std::string(300, 'a') + "\""},
        {std::string(150, 'a') + "\n", "\"" + std::string(150, 'a') + "\\n\""},
    };
    for (const auto& c : cases) {
        std::string out;
        JsonWriter(out).value(c.text);
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(parse(out).asString(), c.text) << "reads back";
        // The same text as a key, after another member.
        std::string object;
        // The member before it makes the writer put a comma in front of the tested key, and shows
        // that escaping in a key follows the same rules as in a value.
        JsonWriter(object).beginObject().field("a", 1).field(c.text, 2).endObject();
        EXPECT_EQ(object, "{\"a\":1," + c.json + ":2}");
        EXPECT_EQ(parse(object)[c.text].asInt(), 2);
    }
}

TEST(JsonWriter, CommasAndNestingAndNumbers)
{
    std::string out;
    JsonWriter w(out);
    // One chain covers the places where a comma is easily lost or doubled: after an empty object
    // or array, after a nested container closes, after a key, and after a raw piece that the
    // writer did not build itself.
    w.beginObject()
        .field("a", 1)
        .key("list")
        .beginArray()
        .value(true)
        .null()
        .beginObject()
        .endObject()
        .beginArray()
        .endArray()
        .value("x")
        .endArray()
        .key("o")
        .beginObject()
        .field("k", std::numeric_limits<std::uint64_t>::max())
        .field("n", std::numeric_limits<std::int64_t>::min())
        .endObject()
        .field("nan", std::nan(""))
        .field("inf", -std::numeric_limits<float>::infinity())
        .field("f", 220.1f)
        .field("d", 311.9)
        .key("raw")
        .raw(R"({"z":[1,2]})")
        .endObject();
    // The integers are the ends of their 64-bit ranges and must keep their digits, which a detour
    // through double would lose. NaN and infinity become null because JSON has no such numbers.
    // The float 220.1f is written with the digits it needs as a float; widened to double first, it
    // would show as 220.10000610351562.
    EXPECT_EQ(out, R"({"a":1,"list":[true,null,{},[],"x"],"o":{"k":18446744073709551615,)"
                   R"("n":-9223372036854775808},"nan":null,"inf":null,"f":220.1,"d":311.9,)"
                   R"("raw":{"z":[1,2]}})");
    // Called for its own check that the text parses; the result is not needed.
    parse(out);
}

// The base event that the round tests copy and change. Its snapshot ends with a newline, holds a
// voltage with the digits of a widened float, and has a member "other" that is not in the table of
// readings; the tests below rely on all three.
RoundEvent round()
{
    RoundEvent e;
    e.dataId = 17;
    e.number = 3;
    e.time = "2024-03-07T09:05:02+01:00";
    e.roundMs = 281.26;
    e.historyId = 12;
    e.snapshot =
        "{\"A相电压\":22.049999237060547,\"A相有功功率\":65535.0,"
        "\"A相过压报警\":\"过压报警\",\"更新时间\":\"2024-3-7 9:5:2\","
        "\"other\":null}\n";
    return e;
}

TEST(RoundJson, TheSnapshotIsSplicedInByteForByteAndTheRestReadsBack)
{
    const RoundEvent e = round();
    const std::string line = velko_wire::roundJson(e);
    // The final newline of the snapshot must not reach the line, so it is cut off before the
    // comparison.
    const std::string body = e.snapshot.substr(0, e.snapshot.size() - 1);
    // The snapshot is the last member, so the line has to end with its exact text and the one
    // brace that closes the event. Comparing text rather than parsed values catches a snapshot
    // that was parsed and written anew, where the digits could change.
    EXPECT_EQ(line.substr(line.size() - body.size() - 1), body + "}");
    // With rfind starting at position 0 a match is possible at the start alone, which makes this a
    // test of the prefix and so of the members' order.
    EXPECT_EQ(line.rfind("{\"event\":\"round\",\"data_id\":17,\"time\":", 0), 0u) << line;
    const Json::Value v = parse(line);
    EXPECT_EQ(v["round"].asUInt(), 3u);
    EXPECT_EQ(v["row"].asInt64(), 12);
    EXPECT_EQ(v["state"].asString(), "online");
    EXPECT_FALSE(v["replayed"].asBool());
    EXPECT_NE(line.find("\"round_ms\":281.3,"), std::string::npos) << line;
    EXPECT_FALSE(v.isMember("values")) << "the readings only where asked for";
}

TEST(RoundJson, MembersOfEveryRoundReadBack)
{
    // Bytes 1 to 255 in order are not valid UTF-8 from 0x80 up; the time must still read back byte
    // for byte, with the control characters, quote and backslash escaped.
    std::string everyByte;
    for (int c = 1; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double roundMs;
        const char* roundMsText;
        std::string time;
        unsigned long number;
        DeviceState state;
        bool replayed;
        std::int64_t row;
    };
    // The times are written to one decimal without a trailing zero: 281.26 gives 281.3, 250.0
    // gives 250 and 1e-300 gives 0. Values that are not finite give null, and the sign of negative
    // zero stays.
    const Case cases[] = {
        {"a usual round", 281.26, "281.3", "2024-03-07T09:05:02+01:00", 3, DeviceState::Online,
         false, 5},
        {"zero", 0.0, "0", "T", 1, DeviceState::Online, false, 1},
        {"negative zero", -0.0, "-0", "T", 1, DeviceState::Online, false, 1},
        {"a whole number", 250.0, "250", "T", 1, DeviceState::Offline, false, 1},
        {"binary noise", 311.89999999999998, "311.9", "T", 1, DeviceState::Unknown, false, 1},
        {"large", 1e22, "1e+22", "T", 1, DeviceState::Online, false, 1},
        {"tiny", 1e-300, "0", "T", 1, DeviceState::Online, false, 1},
        {"negative", -12.34, "-12.3", "T", 1, DeviceState::Online, false, 1},
        {"not a number", std::nan(""), "null", "T", 1, DeviceState::Online, false, 1},
        {"infinite", inf, "null", "T", 1, DeviceState::Online, false, 1},
        {"minus infinite", -inf, "null", "T", 1, DeviceState::Online, false, 1},
        {"the largest round number", 5.5, "5.5", "T", ULONG_MAX, DeviceState::Online, false, 1},
        {"replayed", 5.5, "5.5", "T", 7, DeviceState::Online, true, 1},
        {"not saved", 5.5, "5.5", "T", 7, DeviceState::Online, false, 0},
        {"every byte in the time", 1.0, "1", everyByte, 1, DeviceState::Online, false, 1},
        {"an empty time", 1.0, "1", "", 1, DeviceState::Online, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoundEvent e = round();
        e.roundMs = c.roundMs;
        e.time = c.time;
        e.number = c.number;
        e.state = c.state;
        e.replayed = c.replayed;
        e.historyId = c.row;
        // The largest 32-bit id would come out as -1 if it were written as signed.
        e.dataId = 4294967295u;
        // Each case runs with a good snapshot and with text that is no object; the second must
        // turn the snapshot to null and leave the other members intact.
        for (const std::string& snapshot : {round().snapshot, std::string("not an object")}) {
            e.snapshot = snapshot;
            const std::string line = velko_wire::roundJson(e);
            // The comma in the searched text ends the number, so 5.5 does not match 5.55 and 0
            // does not match 0.0.
            EXPECT_NE(line.find(std::string("\"round_ms\":") + c.roundMsText + ","),
                      std::string::npos)
                << line;
            const Json::Value v = parse(line);
            EXPECT_EQ(v["data_id"].asUInt(), 4294967295u);
            EXPECT_EQ(v["time"].asString(), c.time);
            EXPECT_EQ(v["round"].asUInt64(), c.number);
            EXPECT_EQ(v["state"].asString(), stateText(c.state));
            EXPECT_EQ(v["replayed"].asBool(), c.replayed);
            // A history id of 0 stands for a round that was not saved, and its row is null, not 0.
            if (c.row > 0) {
                EXPECT_EQ(v["row"].asInt64(), c.row);
            } else {
                EXPECT_TRUE(v["row"].isNull());
            }
            EXPECT_EQ(v["snapshot"].isNull(), snapshot == "not an object");
        }
    }
    // Every tenth of a millisecond up to a second, as the rounds give them,
    // against its decimal text.
    RoundEvent e = round();
    for (int tenths = 0; tenths <= 10000; ++tenths) {
        e.roundMs = tenths / 10.0;
        // The expected text is built from integers alone, so no rounding of doubles gets into it:
        // 2503 tenths give "250.3" and 2500 give "250".
        const std::string expected = "\"round_ms\":" + std::to_string(tenths / 10) +
                                     (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
                                     ",";
        const std::string line = velko_wire::roundJson(e);
        if (line.find(expected) == std::string::npos) {
            ADD_FAILURE() << tenths << ": " << line;
            // Stops at the first mismatch, as a general error would otherwise report up to 10001
            // lines.
            break;
        }
    }
}

TEST(RoundJson, ValuesByIdAtThePrecisionTheDriverComputedThem)
{
    const RoundEvent e = round();
    const std::string line =
        velko_wire::roundJson(e, velko_wire::parseSnapshot(velko_wire::snapshotObject(e.snapshot)));
    // The readings come under their ids and with the digits of single precision:
    // 22.049999237060547 in the snapshot becomes 22.05 here, and 65535.0 becomes 65535. Readings
    // that are texts, such as the alarm and the update time, are passed on as texts.
    EXPECT_NE(
        line.find(
            R"("values":{"voltage_a":22.05,"power_a":65535,"over_voltage_alarm_a":"过压报警","update_time":"2024-3-7 9:5:2"})"),
        std::string::npos)
        << line;
    // The text readings are in the values but have no unit, so they must not appear here.
    EXPECT_NE(line.find(R"("units":{"voltage_a":"V","power_a":"W"})"), std::string::npos) << line;
    const std::string body = e.snapshot.substr(0, e.snapshot.size() - 1);
    EXPECT_EQ(line.substr(line.size() - body.size() - 1), body + "}") << "the snapshot unchanged";
    const Json::Value v = parse(line);
    EXPECT_FALSE(v["values"].isMember("other")) << "only the readings of the table";

    RoundEvent bad = round();
    // Valid JSON, but an array: the snapshot must be null and the values empty, with the event
    // itself still written.
    bad.snapshot = "[1]";
    const Json::Value b = parse(velko_wire::roundJson(bad, velko_wire::parseSnapshot("[1]")));
    EXPECT_TRUE(b["snapshot"].isNull());
    EXPECT_EQ(b["values"].size(), 0u);
}

struct EventCase {
    const char* name;
    Event event;
    // Members beyond these do not fail a case; what must not be there is listed in absent.
    std::map<std::string, Json::Value> expected;  // besides data_id and time
    std::vector<std::string> absent;
};

TEST(EventJson, EveryEventIsOneObjectInSnakeCase)
{
    // The text "220.100006" and the number set below stand for the same value. Where the number is
    // set, the event must carry it as 220.1 and not as the text.
    AlarmEvent raise{17, true, "SIG001", "A相电压", 2, "220.100006", "当前值220.100006高于阈值",
                     "T"};
    raise.value = 220.100006f;
    AlarmEvent clear{17, false, "SIG001", "A相电压", 2, "on", "", "T"};  // a text the driver gave
    // An optional member is either left out or null, depending on the event. The online state
    // omits failed_in_row and reason, and an acknowledged write omits exception_code, while a
    // health event before its first round keeps last_round and the two times as null so that its
    // set of members stays the same.
    const std::vector<EventCase> cases = {
        {"offline",
         StateEvent{17, DeviceState::Offline, "T", 3, "read 0+5: Connection timed out"},
         {{"event", "state"},
          {"state", "offline"},
          {"failed_in_row", 3},
          {"reason", "read 0+5: Connection timed out"}},
         {}},
        {"online",
         StateEvent{17, DeviceState::Online, "T", 0, ""},
         {{"event", "state"}, {"state", "online"}},
         {"failed_in_row", "reason"}},
        {"alarm raised",
         raise,
         {{"event", "alarm"},
          {"raised", true},
          {"signal_id", "SIG001"},
          {"key", "A相电压"},
          {"level", 2},
          {"value", 220.1},
          {"message", "当前值220.100006高于阈值"}},
         {"signalId", "valueText"}},
        {"alarm cleared with a text value",
         clear,
         {{"event", "alarm"}, {"raised", false}, {"value", "on"}, {"message", ""}},
         {}},
        {"report",
         ReportEvent{17, "0416101001", 231.5f, "T"},
         {{"event", "report"}, {"signal_id", "0416101001"}, {"value", 231.5}},
         {}},
        {"write exception",
         WriteEvent{17, "write 37=1", "exception", 2, "T"},
         {{"event", "write"},
          {"write", "write 37=1"},
          {"outcome", "exception"},
          {"exception_code", 2}},
         {}},
        {"write acknowledged",
         WriteEvent{17, "write 37=1", "acknowledged", 0, "T"},
         {{"event", "write"}, {"outcome", "acknowledged"}},
         {"exception_code"}},
        {"added",
         DeviceAddedEvent{17, DeviceChange::Reload, "T"},
         {{"event", "device_added"}, {"reason", "reload"}},
         {}},
        {"removed",
         DeviceRemovedEvent{17, DeviceChange::Stop, "T"},
         {{"event", "device_removed"}, {"reason", "stop"}},
         {}},
        {"health",
         HealthEvent{17, DeviceState::Online, 40, 2, 0, "2024-03-07T09:05:02+01:00", "T"},
         {{"event", "health"},
          {"state", "online"},
          {"rounds_completed", 40},
          {"rounds_failed", 2},
          {"failed_in_row", 0},
          {"last_round", "2024-03-07T09:05:02+01:00"}},
         {}},
        {"health before any round",
         HealthEvent{17, DeviceState::Unknown, 0, 1, 1, "", "T"},
         {{"state", "unknown"},
          {"last_round", Json::Value()},
          {"response_ms", Json::Value()},
          {"period_ms", Json::Value()},
          {"retries", 0}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = velko_wire::eventJson(c.event);
        // Some events have no wire form and give an empty result, so this has to hold before the
        // dereference below.
        ASSERT_TRUE(text);
        const Json::Value v = parse(*text);
        EXPECT_EQ(v["data_id"].asUInt(), 17u);
        EXPECT_EQ(v["time"].asString(), "T");
        for (const auto& [key, value] : c.expected) {
            // The parsed value is const, so looking up a missing key gives null instead of adding
            // the member. jsoncpp's comparison includes the type: a number written as a string
            // would not match.
            EXPECT_EQ(v[key], value) << key;
        }
        for (const auto& a : c.absent) {
            EXPECT_FALSE(v.isMember(a)) << a;
        }
        for (const auto& key : v.getMemberNames()) {
            // Covers members that the case does not list as well, so a new one with a capital
            // letter in its name fails too.
            EXPECT_EQ(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
        }
    }
    // Checks the text itself, because extra digits could be lost from sight once the number has
    // been parsed.
    EXPECT_NE(velko_wire::eventJson(Event(raise))->find("\"value\":220.1,"), std::string::npos);
    // A notice and a failed round are not written as events of their own, and the result is empty.
    EXPECT_FALSE(velko_wire::eventJson(Event(NoticeEvent{"x"})));
    EXPECT_FALSE(velko_wire::eventJson(Event(FailedRoundEvent{17, "crc", "x", "T"})));
}

// The health's counts: every kind of failure, 0 where none happened; times
// to a tenth of a millisecond.
TEST(EventJson, TheHealthCountsEveryKindAndItsTimes)
{
    HealthEvent h{17, DeviceState::Online, 40, 3, 0, "2024-03-07T09:05:02+01:00", "T"};
    // Two kinds are given and six must come out; the four that did not happen are written as 0, so
    // a reader need not tell a missing count from a zero one.
    h.errors = {{"crc", 2}, {"device", 1}};
    h.retries = 5;
    h.responseMs = 12.345;
    h.periodMs = 1000.04;
    h.intervalMs = 1000;
    const Json::Value v = parse(velko_wire::eventJson(h));
    Json::Value errors(Json::objectValue);
    for (const auto& [kind, n] : std::map<std::string, int>{{"timeout", 0}, {"crc", 2},
                                                            {"exception", 0}, {"reply", 0},
                                                            {"line", 0}, {"device", 1}}) {
        errors[kind] = n;
    }
    // Compares the whole object, so a kind too many fails as surely as one too few.
    EXPECT_EQ(v["errors"], errors);
    EXPECT_EQ(v["retries"], 5);
    // 12.345 is rounded to 12.3 and 1000.04 to 1000.0, while the interval stays a whole number.
    EXPECT_EQ(v["response_ms"].asDouble(), 12.3);
    EXPECT_EQ(v["period_ms"].asDouble(), 1000.0);
    EXPECT_EQ(v["interval_ms"], 1000);
}

TEST(EventJson, TheUnitsHealthSaysWhatIsKnownAndNullForTheRest)
{
    UnitHealthEvent u;
    u.time = "T";
    u.historyRows = 1200;
    u.historyBytes = 4096000;
    u.freeBytes = 1LL << 40;  // beyond 32 bits
    // 75.25 lies exactly between two tenths and must come out as 75.3, so a half is rounded up
    // here.
    u.oldestUndeliveredSeconds = {{"mqtt", 75.25}};
    u.siteFileSha256 = "dc3cf4ce";
    const Json::Value v = parse(*velko_wire::eventJson(Event(u)));
    EXPECT_EQ(v["event"], "unit_health");
    EXPECT_EQ(v["time"], "T");
    EXPECT_EQ(v["history_rows"], 1200);
    EXPECT_EQ(v["history_bytes"], 4096000);
    EXPECT_EQ(v["free_bytes"].asInt64(), 1LL << 40);
    EXPECT_EQ(v["oldest_undelivered_s"]["mqtt"].asDouble(), 75.3);
    EXPECT_EQ(v["site_file_sha256"], "dc3cf4ce");
    EXPECT_FALSE(v.isMember("data_id"));

    UnitHealthEvent unknown;
    unknown.time = "T";
    // A negative age means that nothing is waiting for the output. The output keeps its member
    // with null, which sets it apart from one that is not there at all.
    unknown.oldestUndeliveredSeconds = {{"mqtt", -1.0}};  // none owed
    const Json::Value n = parse(velko_wire::eventJson(unknown));
    // The event leaves these fields at their defaults, which must read as unknown: a 0 would claim
    // an empty history or a full disk.
    for (const char* key : {"history_rows", "history_bytes", "free_bytes", "site_file_sha256"}) {
        EXPECT_TRUE(n[key].isNull()) << key;
    }
    EXPECT_TRUE(n["oldest_undelivered_s"]["mqtt"].isNull());
}

// Every device event names its device as the site file does, right after
// its data id; a device without a name or tags says neither.
TEST(EventJson, TheNameAndTagsOfTheDeviceGoWithEachOfItsEvents)
{
    // The quotes in the name have to be escaped and the UTF-8 kept, as in any other string.
    const Label label = std::make_shared<const DeviceLabel>(
        DeviceLabel{"Feeder \"A\" 配电", {{"room", "B2"}, {"site", "plant-7"}}});
    const Label nameOnly = std::make_shared<const DeviceLabel>(DeviceLabel{"Feeder", {}});
    std::vector<Event> events = {
        RoundEvent{}, StateEvent{},       AlarmEvent{},         ReportEvent{},
        WriteEvent{}, DeviceAddedEvent{}, DeviceRemovedEvent{}, HealthEvent{},
    };
    // The device's data id and label, on the events that are a device's.
    const auto set = [](Event& e, const Label& l) {
        std::visit(
            [&](auto& x) {
                using T = std::decay_t<decltype(x)>;
                // The assignments below are compiled for the other types alone, so the four
                // excluded ones need not have both members. A type added to Event must either have
                // a data id and a label or join this list.
                if constexpr (!std::is_same_v<T, DeliveryEvent> &&
                              !std::is_same_v<T, NoticeEvent> && !std::is_same_v<T, WarningEvent> &&
                              !std::is_same_v<T, UnitHealthEvent>) {
                    x.dataId = 17;
                    x.label = l;
                }
            },
            e);
    };
    // The same event is written three times, with no label, with a full one and with a name alone,
    // so any difference in the text comes from the label.
    for (Event& e : events) {
        set(e, nullptr);
        const std::string bare = *velko_wire::eventJson(e);
        EXPECT_EQ(bare.find("\"name\""), std::string::npos) << bare;
        EXPECT_EQ(bare.find("\"tags\""), std::string::npos) << bare;
        set(e, label);
        const std::string text = *velko_wire::eventJson(e);
        // One unbroken piece of text fixes the order as well: name and tags stand between the data
        // id and the time, with the room before the site.
        EXPECT_NE(
            text.find(
                R"("data_id":17,"name":"Feeder \"A\" 配电","tags":{"room":"B2","site":"plant-7"},"time":)"),
            std::string::npos)
            << text;
        set(e, nameOnly);
        const Json::Value v = parse(*velko_wire::eventJson(e));
        EXPECT_EQ(v["name"].asString(), "Feeder");
        EXPECT_FALSE(v.isMember("tags"));
    }
    // The list of alarms is not an Event and takes its label as an argument, so it needs a check
    // of its own.
    const Json::Value alarms = parse(velko_wire::alarmsJson(17, label, {}, "T"));
    EXPECT_EQ(alarms["tags"]["room"].asString(), "B2");
}

TEST(EventJson, ADeliveryProblemSaysWhichOutputAndHowMany)
{
    const Json::Value v = parse(velko_wire::eventJson(
        DeliveryEvent{"mqtt", DeliveryProblem::Dropped, 5, "the queue was full", "T"}));
    EXPECT_EQ(v["event"].asString(), "delivery");
    EXPECT_EQ(v["output"].asString(), "mqtt");
    EXPECT_EQ(v["problem"].asString(), "dropped");
    EXPECT_EQ(v["count"].asUInt(), 5u);
    EXPECT_EQ(v["detail"].asString(), "the queue was full");
    EXPECT_EQ(v["time"].asString(), "T");
    EXPECT_FALSE(v.isMember("data_id")) << "a problem of the output as a whole";
    // With a data id given as the last field, the problem belongs to one device and the id is
    // written; the event above leaves it out and has no such member.
    const Json::Value trimmed = parse(velko_wire::eventJson(
        DeliveryEvent{"mqtt", DeliveryProblem::Trimmed, 3, "12 in this history", "T", 17}));
    EXPECT_EQ(trimmed["problem"].asString(), "trimmed");
    EXPECT_EQ(trimmed["data_id"].asUInt(), 17u);
    EXPECT_EQ(trimmed["count"].asUInt(), 3u);
}

TEST(EventJson, TheRaisedAlarmsOfADeviceAsTheirRaises)
{
    // Raised at 254, and since risen to 260 in the list below. The list must repeat the raise,
    // with its value and its time T1, rather than the latest value.
    AlarmEvent a{17, true, "SIG001", "A相电压", 2, "254", "over", "T1"};
    a.value = 254.0f;
    // No number is set here, so the text "x" has to come out as the value.
    AlarmEvent b{17, true, "SIG002", "B相电压", 1, "x", "under", "T2"};
    const std::vector<ActiveAlarm> alarms = {{a, "260", "over at 260"}, {b, "x", "under"}};
    const Json::Value v = parse(velko_wire::alarmsJson(17, nullptr, alarms, "T3"));
    EXPECT_EQ(v["event"].asString(), "alarms");
    EXPECT_EQ(v["data_id"].asUInt(), 17u);
    EXPECT_EQ(v["time"].asString(), "T3");
    // Has to stop the test if the size is wrong, since the checks below index both elements.
    ASSERT_EQ(v["alarms"].size(), 2u);
    EXPECT_EQ(v["alarms"][0]["signal_id"].asString(), "SIG001");
    EXPECT_EQ(v["alarms"][0]["value"].asDouble(), 254.0) << "the raise's value";
    EXPECT_EQ(v["alarms"][0]["time"].asString(), "T1");
    EXPECT_TRUE(v["alarms"][1]["raised"].asBool());
    EXPECT_EQ(v["alarms"][1]["value"].asString(), "x");
    EXPECT_EQ(parse(velko_wire::alarmsJson(17, nullptr, {}, "T"))["alarms"].size(), 0u);
}

}  // namespace
