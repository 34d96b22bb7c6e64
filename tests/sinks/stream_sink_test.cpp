// velko-host's outputs: the JSON lines and the table as written to their
// streams, the host's time stamps, and the queue that keeps a slow output
// off the line threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <json/writer.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/zone_guard.h"
#include "tools/events/queued_sink.h"
#include "tools/events/sink_list.h"
#include "tools/common/iso_time.h"
#include "tools/sinks/json_sink.h"
#include "tools/sinks/table_sink.h"

namespace {

using namespace velko_events;
using namespace velko_sinks;
using velko_common::isoFromStamp;
using velko_common::isoTime;

// A stream in memory, read back as text.
class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&buf_, &size_)) {}
    ~MemoryStream()
    {
        std::fclose(file_);
        std::free(buf_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* file() { return file_; }
    std::string text()
    {
        std::fflush(file_);
        return std::string(buf_, size_);
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        const std::string t = text();
        std::size_t pos = 0;
        while (pos < t.size()) {
            const auto nl = t.find('\n', pos);
            out.push_back(t.substr(pos, nl - pos));
            pos = nl == std::string::npos ? t.size() : nl + 1;
        }
        return out;
    }

private:
    char* buf_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

const char kSnapshot[] = "{\"A相电压\":220.5,\"更新时间\":\"2024-3-7 9:05:02\",\"频率\":50.0}\n";

RoundEvent roundOf(const std::string& snapshot)
{
    RoundEvent e;
    e.dataId = 17;
    e.number = 3;
    e.snapshot = snapshot;
    e.time = "2024-03-07T09:05:02+01:00";
    e.roundMs = 12.34;
    e.state = DeviceState::Online;
    return e;
}

// ------------------------------------------------------------------- times

struct ZoneCase {
    const char* tz;
    std::time_t at;
    const char* expected;
};

TEST(IsoTime, LocalTimeZeroPaddedWithTheZoneOffset)
{
    const ZoneCase cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
        {"EST5", 0, "1969-12-31T19:00:00-05:00"},
        {"UTC0", 1709802302, "2024-03-07T09:05:02+00:00"},
        {"UTC0", 2147483648, "2038-01-19T03:14:08+00:00"},  // past 32-bit seconds
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        EXPECT_EQ(isoTime(std::chrono::system_clock::from_time_t(c.at)), c.expected) << c.tz;
    }
}

TEST(IsoTime, ARecordStampTakesTheSameForm)
{
    ZoneGuard zone("IST-5:30");
    EXPECT_EQ(isoFromStamp("2024-03-07 09:05:02"), "2024-03-07T09:05:02+05:30");
    EXPECT_EQ(isoFromStamp("not a stamp"), "not a stamp") << "kept as it is";
    EXPECT_EQ(isoFromStamp("2024-03-07 09:05:02 extra"), "2024-03-07 09:05:02 extra");
}

// -------------------------------------------------------------- JSON lines

TEST(JsonSink, ARoundLineNamesItsDeviceAndCarriesTheSnapshotByteForByte)
{
    MemoryStream main, diag;
    JsonSink sink(main.file(), diag.file());
    sink.write(roundOf(kSnapshot));
    const auto lines = main.lines();
    ASSERT_EQ(lines.size(), 1u) << main.text();
    const std::string& line = lines[0];
    const std::string body(kSnapshot, sizeof kSnapshot - 2);  // without the line end
    ASSERT_GE(line.size(), body.size() + 1);
    EXPECT_EQ(line.substr(line.size() - body.size() - 1), body + "}")
        << "the snapshot text is spliced in unchanged";
    const Json::Value v = e2e::parseJson(line);
    EXPECT_EQ(v["event"].asString(), "round");
    EXPECT_EQ(v["dataId"].asUInt(), 17u);
    EXPECT_EQ(v["time"].asString(), "2024-03-07T09:05:02+01:00");
    EXPECT_EQ(v["state"].asString(), "online");
    EXPECT_EQ(v["round"].asUInt(), 3u);
    EXPECT_EQ(v["snapshot"]["A相电压"].asDouble(), 220.5);
    EXPECT_EQ(v["snapshot"]["更新时间"].asString(), "2024-3-7 9:05:02");
    EXPECT_TRUE(diag.text().empty());
}

TEST(JsonSink, ASnapshotThatIsNoObjectGivesNullAndAWarning)
{
    for (const std::string bad : {"", "[1,2]\n", "{\"a\":1}\n{\"b\":2}\n", "garbage"}) {
        MemoryStream main, diag;
        JsonSink sink(main.file(), diag.file());
        sink.write(roundOf(bad));
        const Json::Value v = e2e::parseJson(main.text());
        EXPECT_TRUE(v["snapshot"].isNull()) << bad;
        EXPECT_EQ(v["dataId"].asUInt(), 17u);
        EXPECT_NE(diag.text().find("device 17: the snapshot is not a JSON object"),
                  std::string::npos)
            << bad;
    }
}

// The round line is written out by hand; it must be what the JSON writer
// makes of the same members (sorted keys, 17 significant digits, ".0" on a
// whole number, control characters escaped, UTF-8 kept), with the snapshot
// spliced in last.
std::string writerRoundJson(const RoundEvent& e, const std::string& snapshotText)
{
    Json::Value v(Json::objectValue);
    v["event"] = "round";
    v["dataId"] = Json::UInt(e.dataId);
    v["time"] = e.time;
    v["round"] = Json::UInt64(e.number);
    v["state"] = stateText(e.state);
    v["roundMs"] = std::round(e.roundMs * 10.0) / 10.0;
    if (e.replayed) {
        v["replayed"] = true;
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    std::string text = Json::writeString(b, v);
    text.pop_back();
    return text + ",\"snapshot\":" + snapshotText + "}";
}

TEST(JsonSink, TheRoundLineIsWhatTheJsonWriterGives)
{
    std::string everyByte;
    for (int c = 1; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double roundMs;
        std::string time;
        unsigned long number;
        DeviceState state;
        bool replayed;
    };
    const Case cases[] = {
        {"a usual round", 281.26, "2024-03-07T09:05:02+01:00", 3, DeviceState::Online, false},
        {"zero", 0.0, "T", 1, DeviceState::Online, false},
        {"negative zero", -0.0, "T", 1, DeviceState::Online, false},
        {"a whole number", 250.0, "T", 1, DeviceState::Offline, false},
        {"a tenth that has no exact double", 0.1, "T", 1, DeviceState::Unknown, false},
        {"large", 1e22, "T", 1, DeviceState::Online, false},
        {"tiny", 1e-300, "T", 1, DeviceState::Online, false},
        {"negative", -12.34, "T", 1, DeviceState::Online, false},
        {"not a number", std::nan(""), "T", 1, DeviceState::Online, false},
        {"infinite", inf, "T", 1, DeviceState::Online, false},
        {"minus infinite", -inf, "T", 1, DeviceState::Online, false},
        {"the largest round number", 5.5, "T", ULONG_MAX, DeviceState::Online, false},
        {"replayed", 5.5, "T", 7, DeviceState::Online, true},
        {"every byte in the time", 1.0, everyByte, 1, DeviceState::Online, false},
        {"an empty time", 1.0, "", 1, DeviceState::Online, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoundEvent e = roundOf(kSnapshot);
        e.roundMs = c.roundMs;
        e.time = c.time;
        e.number = c.number;
        e.state = c.state;
        e.replayed = c.replayed;
        e.dataId = 4294967295u;
        EXPECT_EQ(roundJson(e), writerRoundJson(e, std::string(kSnapshot, sizeof kSnapshot - 2)));
        e.snapshot = "not an object";
        EXPECT_EQ(roundJson(e), writerRoundJson(e, "null"));
    }
    // Every tenth of a millisecond up to a second, as the rounds give them.
    RoundEvent e = roundOf("{}");
    for (int tenths = 0; tenths <= 10000; ++tenths) {
        e.roundMs = tenths / 10.0;
        const std::string mine = roundJson(e);
        const std::string writer = writerRoundJson(e, "{}");
        if (mine != writer) {
            ADD_FAILURE() << tenths << ": " << mine << " != " << writer;
            break;
        }
    }
}

struct JsonEventCase {
    const char* name;
    std::function<void(Sink&)> emit;
    std::map<std::string, Json::Value> expected;  // members besides dataId and time
    std::vector<std::string> absent;
};

TEST(JsonSink, EventsAreObjectsOnTheSameStream)
{
    StateEvent offline{17, DeviceState::Offline, "T", 3, "read 0+5: Connection timed out"};
    StateEvent online{17, DeviceState::Online, "T", 0, ""};
    AlarmEvent raise{17, true, "SIG001", "A相电压", 2, "254", "当前值254高于阈值:253", "T"};
    ReportEvent report{17, "0416101001", 231.5, "T"};
    WriteEvent exception{17, "write 37=1", "exception", 2, "T"};
    WriteEvent ack{17, "write 37=1", "acknowledged", 0, "T"};
    const std::vector<JsonEventCase> cases = {
        {"offline",
         [&](Sink& s) { s.write(offline); },
         {{"event", "state"},
          {"state", "offline"},
          {"failedRounds", 3},
          {"reason", "read 0+5: Connection timed out"}},
         {}},
        {"online",
         [&](Sink& s) { s.write(online); },
         {{"event", "state"}, {"state", "online"}},
         {"failedRounds", "reason"}},
        {"alarm",
         [&](Sink& s) { s.write(raise); },
         {{"event", "alarm"},
          {"raised", true},
          {"signalId", "SIG001"},
          {"name", "A相电压"},
          {"level", 2},
          {"value", "254"},
          {"message", "当前值254高于阈值:253"}},
         {}},
        {"report",
         [&](Sink& s) { s.write(report); },
         {{"event", "report"}, {"signalId", "0416101001"}, {"value", 231.5}},
         {}},
        {"writeException",
         [&](Sink& s) { s.write(exception); },
         {{"event", "write"},
          {"write", "write 37=1"},
          {"outcome", "exception"},
          {"exceptionCode", 2}},
         {}},
        {"writeAcknowledged",
         [&](Sink& s) { s.write(ack); },
         {{"event", "write"}, {"outcome", "acknowledged"}},
         {"exceptionCode"}},
    };
    for (const auto& c : cases) {
        MemoryStream main, diag;
        JsonSink sink(main.file(), diag.file());
        c.emit(sink);
        const auto lines = main.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        const Json::Value v = e2e::parseJson(lines[0]);
        EXPECT_EQ(v["dataId"].asUInt(), 17u) << c.name;
        EXPECT_EQ(v["time"].asString(), "T") << c.name;
        for (const auto& m : c.expected) {
            EXPECT_EQ(v[m.first], m.second) << c.name << " " << m.first;
        }
        for (const auto& a : c.absent) {
            EXPECT_FALSE(v.isMember(a)) << c.name << " " << a;
        }
        EXPECT_TRUE(diag.text().empty()) << c.name;
    }
}

TEST(JsonSink, NoticesAndTheRestoredRecordStayOffTheJsonLines)
{
    MemoryStream main, diag;
    JsonSink sink(main.file(), diag.file());
    RoundEvent restored = roundOf(kSnapshot);
    restored.replayed = true;
    sink.write(restored);
    sink.notice("device 17 COMMAND 310 {}");
    sink.warning("device 17: read 0+5: Connection timed out; round abandoned");
    EXPECT_TRUE(main.text().empty()) << main.text();
    EXPECT_EQ(diag.lines(),
              (std::vector<std::string>{
                  "device 17 restored the record of 2024-03-07T09:05:02+01:00 from the history",
                  "device 17 COMMAND 310 {}",
                  "velko-host: device 17: read 0+5: Connection timed out; round abandoned"}));
}

// -------------------------------------------------------------------- table

TEST(TableSink, TheRoundHeadHasTheTimeAndTheStateAndEventsFollow)
{
    MemoryStream main, diag;
    TableSink sink(main.file(), diag.file());
    RoundEvent restored = roundOf(kSnapshot);
    restored.replayed = true;
    sink.write(restored);
    sink.write(roundOf(kSnapshot));
    sink.write(StateEvent{17, DeviceState::Offline, "T", 3, "read 0+5: Connection timed out"});
    sink.write(WriteEvent{17, "write 37=1", "exception", 2, "T"});
    sink.warning("a warning");
    const auto lines = main.lines();
    ASSERT_GE(lines.size(), 4u) << main.text();
    EXPECT_EQ(lines[0],
              "device 17 restored the record of 2024-03-07T09:05:02+01:00 from the history");
    EXPECT_EQ(lines[1],
              "device 17 round 3 at 2024-03-07T09:05:02+01:00, online (12 ms on the line)");
    EXPECT_NE(lines[3].find("220.50"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[lines.size() - 2],
              "device 17 offline after 3 failed rounds: read 0+5: Connection timed out");
    EXPECT_EQ(lines.back(), "device 17 write 37=1: exception 2");
    EXPECT_EQ(diag.text(), "velko-host: a warning\n");
}

TEST(TableSink, AClosedMainStreamIsBroken)
{
    MemoryStream diag;
    std::FILE* closed = std::fopen("/dev/full", "w");
    ASSERT_NE(closed, nullptr);
    TableSink sink(closed, diag.file());
    EXPECT_FALSE(sink.broken());
    sink.write(roundOf(kSnapshot));
    EXPECT_TRUE(sink.broken());
    std::fclose(closed);
}

// ------------------------------------------------------------ queued sinks

// Holds the first event until let go, and records everything in order.
class GatedSink : public Sink {
public:
    void write(const Event& e) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (const auto* w = std::get_if<WarningEvent>(&e)) {
            seen_.push_back("warning: " + w->text);
            return;
        }
        seen_.push_back(std::get<NoticeEvent>(e).text);
        entered_.notify_all();
        open_.wait(lock, [this] { return released_; });
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_.wait(lock, [this] { return !seen_.empty(); });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        open_.notify_all();
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    bool closed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable entered_, open_;
    std::vector<std::string> seen_;
    bool released_ = false;
    bool closed_ = false;
};

TEST(QueuedSink, AStalledOutputDropsAndCountsInsteadOfBlocking)
{
    auto gated = std::make_unique<GatedSink>();
    GatedSink& inner = *gated;
    QueuedSink queued(std::move(gated), 3);
    queued.open();
    queued.notice("e0");
    inner.waitEntered();  // e0 is held in the output; the queue is empty
    // None of these may wait for the stalled output: three fit, two are dropped.
    for (int i = 1; i <= 5; ++i) {
        queued.notice("e" + std::to_string(i));
    }
    EXPECT_EQ(queued.dropped(), 2u);
    inner.release();
    queued.close();
    EXPECT_EQ(inner.seen(), (std::vector<std::string>{"e0", "e1",
                                                      "warning: 2 events dropped: the output could "
                                                      "not keep up",
                                                      "e2", "e3"}));
    EXPECT_TRUE(inner.closed());
    queued.notice("late");
    EXPECT_EQ(inner.seen().size(), 5u) << "nothing is taken after close";
}

TEST(QueuedSink, EverythingQueuedIsHandedOnAtCloseInOrder)
{
    e2e::CapturedSink* seen = nullptr;
    auto captured = std::make_unique<e2e::CapturedSink>();
    seen = captured.get();
    QueuedSink queued(std::move(captured));
    queued.open();
    for (int i = 0; i < 100; ++i) {
        queued.notice(std::to_string(i));
    }
    queued.write(StateEvent{5, DeviceState::Online, "T", 0, ""});
    queued.close();
    const auto events = seen->events();
    ASSERT_EQ(events.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)], std::to_string(i));
    }
    EXPECT_EQ(events.back(), "device 5 online");
}

// ------------------------------------------------------------ sink lists

// Says its last word at close through another sink, as the MQTT publisher
// tells the stream what it did while draining.
class LastWordSink : public Sink {
public:
    explicit LastWordSink(Sink& to) : to_(to) {}
    void write(const Event&) override {}
    void close() override { to_.warning("drained at close"); }

private:
    Sink& to_;
};

TEST(SinkList, ClosesInReverseOrderSoALaterSinkCanStillReportThroughAnEarlierOne)
{
    auto captured = std::make_unique<e2e::CapturedSink>();
    e2e::CapturedSink& seen = *captured;
    QueuedSink stream(std::move(captured));
    LastWordSink network(stream);
    SinkList list{&stream, &network};
    list.open();
    list.close();
    EXPECT_EQ(seen.warnings(), std::vector<std::string>{"drained at close"});
}

}  // namespace
