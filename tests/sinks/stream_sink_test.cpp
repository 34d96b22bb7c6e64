// velko-host's outputs: the JSON lines and the table as written to their
// streams, the host's time stamps, and the queue that keeps a slow output
// off the line threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/zone_guard.h"
#include "tools/events/queued_sink.h"
#include "tools/events/sink_list.h"
#include "tools/common/iso_time.h"
#include "tools/sinks/json_sink.h"
#include "tools/sinks/table_sink.h"
#include "tools/wire/event_json.h"

namespace {

using namespace velko_events;
using namespace velko_sinks;
using velko_common::isoFromStamp;
using velko_common::isoTime;

// A stream in memory, read back as text.
class MemoryStream {
public:
    // The stream keeps the addresses of buf_ and size_ and updates both members itself, on a flush
    // and on the close.
    MemoryStream() : file_(open_memstream(&buf_, &size_)) {}
    ~MemoryStream()
    {
        // The close comes first because it still writes to the buffer and settles its final
        // address. The buffer then belongs to the caller, so it is freed here and nowhere else.
        std::fclose(file_);
        std::free(buf_);
    }
    // A copy would share the stream and the buffer, and both destructors would close and free
    // them.
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* file() { return file_; }
    std::string text()
    {
        // buf_ and size_ are only up to date after a flush, and a later write may move the buffer,
        // so the text is returned as a copy.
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
            // Without a closing line end nl is npos, the count is huge and substr stops at the end
            // of the text. So "a\nb" gives a and b, while "a\n" gives only a, as pos then equals
            // the size and the loop ends.
            out.push_back(t.substr(pos, nl - pos));
            pos = nl == std::string::npos ? t.size() : nl + 1;
        }
        return out;
    }

private:
    // These two stand before file_ because members are initialised in order of declaration: their
    // null and zero must be set before open_memstream is given their addresses.
    char* buf_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// The text ends with a line end, as some checks cut it off and others compare the whole. Its own
// time is unpadded and so differs from the event's time, which shows which of the two a line
// carries.
const char kSnapshot[] = "{\"A相电压\":220.5,\"更新时间\":\"2024-3-7 9:05:02\",\"频率\":50.0}\n";

// The base round of these tests: a test that needs a restored record sets replayed on its own
// copy. The fraction in roundMs shows up as "12 ms" in the table's round head.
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
    // A POSIX zone string, whose sign is the reverse of the ISO offset: "IST-5:30" lies east and
    // prints +05:30, "EST5" lies west and prints -05:00.
    const char* tz;
    std::time_t at;
    const char* expected;
};

TEST(IsoTime, LocalTimeZeroPaddedWithTheZoneOffset)
{
    // Second 0 is used in three zones, so only the zone can change the text. West of Greenwich it
    // falls on the last day of 1969, which carries the offset through day, month and year.
    const ZoneCase cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
        {"EST5", 0, "1969-12-31T19:00:00-05:00"},
        {"UTC0", 1709802302, "2024-03-07T09:05:02+00:00"},
        {"UTC0", 2147483648, "2038-01-19T03:14:08+00:00"},  // past 32-bit seconds
    };
    for (const auto& c : cases) {
        // The zone has to be in force before the conversion, which reads the process's local time.
        ZoneGuard zone(c.tz);
        EXPECT_EQ(isoTime(std::chrono::system_clock::from_time_t(c.at)), c.expected) << c.tz;
    }
}

TEST(IsoTime, ARecordStampTakesTheSameForm)
{
    // A stamp names no zone, so its clock time stays as written and only the local offset is
    // added: 09:05:02 remains 09:05:02 and gains +05:30.
    ZoneGuard zone("IST-5:30");
    EXPECT_EQ(isoFromStamp("2024-03-07 09:05:02"), "2024-03-07T09:05:02+05:30");
    EXPECT_EQ(isoFromStamp("not a stamp"), "not a stamp") << "kept as it is";
    // The whole text has to be a stamp. One that merely starts like a stamp is passed through with
    // nothing cut off.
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
    // sizeof counts the line end and the terminating zero, so minus 2 leaves just the object.
    const std::string body(kSnapshot, sizeof kSnapshot - 2);  // without the line end
    // This keeps the unsigned subtraction below from wrapping when the line is too short.
    ASSERT_GE(line.size(), body.size() + 1);
    // The snapshot is the last member, so the line ends with its text and the brace that closes
    // the outer object. The bytes are compared because parsing would hide a change such as 50.0
    // written as 50.
    EXPECT_EQ(line.substr(line.size() - body.size() - 1), body + "}")
        << "the snapshot text is spliced in unchanged";
    const Json::Value v = e2e::parseJson(line);
    EXPECT_EQ(v["event"].asString(), "round");
    EXPECT_EQ(v["data_id"].asUInt(), 17u);
    EXPECT_EQ(v["time"].asString(), "2024-03-07T09:05:02+01:00");
    EXPECT_EQ(v["state"].asString(), "online");
    EXPECT_EQ(v["round"].asUInt(), 3u);
    EXPECT_EQ(v["snapshot"]["A相电压"].asDouble(), 220.5);
    EXPECT_EQ(v["snapshot"]["更新时间"].asString(), "2024-3-7 9:05:02");
    EXPECT_FALSE(v.isMember("dataId")) << "one naming case: snake_case";
    EXPECT_TRUE(diag.text().empty());
}

TEST(JsonSink, ASnapshotThatIsNoObjectGivesNullAndAWarning)
{
    // Nothing at all, an array, two objects in a row and plain text. The line must still parse in
    // each case, so none of the bad text may reach the main stream's JSON.
    for (const std::string bad : {"", "[1,2]\n", "{\"a\":1}\n{\"b\":2}\n", "garbage"}) {
        MemoryStream main, diag;
        JsonSink sink(main.file(), diag.file());
        sink.write(roundOf(bad));
        const Json::Value v = e2e::parseJson(main.text());
        EXPECT_TRUE(v["snapshot"].isNull()) << bad;
        EXPECT_EQ(v["data_id"].asUInt(), 17u);
        EXPECT_NE(diag.text().find("device 17: the snapshot is not a JSON object"),
                  std::string::npos)
            << bad;
    }
}

// Every event the JSON lines show is one line of the wire format, on the
// main stream; a delivery problem is a warning too.
TEST(JsonSink, EventsAreLinesOfTheWireFormatOnTheSameStream)
{
    AlarmEvent raise{17, true, "SIG001", "A相电压", 2, "254", "当前值254高于阈值:253", "T", 254.0f};
    const std::vector<Event> events = {
        StateEvent{17, DeviceState::Offline, "T", 3, "read 0+5: Connection timed out"},
        StateEvent{17, DeviceState::Online, "T", 0, ""},
        raise,
        ReportEvent{17, "0416101001", 231.5f, "T"},
        WriteEvent{17, "write 37=1", "exception", 2, "T"},
        DeviceAddedEvent{17, DeviceChange::Start, "T"},
        DeviceRemovedEvent{17, DeviceChange::Reload, "T"},
        HealthEvent{17, DeviceState::Online, 4, 1, 0, "T0", "T"},
    };
    // Each event gets fresh streams, so the text compared is that event's output alone. The
    // expected text comes from eventJson itself: this checks that the sink adds a line end and
    // nothing else, not that the fields are right.
    for (const Event& e : events) {
        MemoryStream main, diag;
        JsonSink sink(main.file(), diag.file());
        sink.write(e);
        EXPECT_EQ(main.text(), *velko_wire::eventJson(e) + "\n");
        EXPECT_TRUE(diag.text().empty()) << main.text();
    }
    MemoryStream main, diag;
    JsonSink sink(main.file(), diag.file());
    const DeliveryEvent dropped{"json lines", DeliveryProblem::Dropped, 2, "", "T"};
    sink.write(dropped);
    EXPECT_EQ(main.text(), velko_wire::eventJson(dropped) + "\n");
    EXPECT_EQ(diag.text(), "velko-host: json lines: 2 events dropped\n");
}

TEST(JsonSink, NoticesAndTheRestoredRecordStayOffTheJsonLines)
{
    MemoryStream main, diag;
    JsonSink sink(main.file(), diag.file());
    // A restored record is an old round shown again. On the JSON lines it would look like a new
    // reading, so it becomes a line for people on the diagnostic stream.
    RoundEvent restored = roundOf(kSnapshot);
    restored.replayed = true;
    sink.write(restored);
    sink.notice("device 17 COMMAND 310 {}");
    sink.warning("device 17: read 0+5: Connection timed out; round abandoned");
    EXPECT_TRUE(main.text().empty()) << main.text();
    // Only the warning gets the "velko-host: " prefix; the notice and the restored record are
    // written bare.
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
    // Guards the fixed indexes up to lines[3]. The events after the table are found from the end
    // instead, so the test does not depend on how many rows the table has.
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

// 220.1 has no exact single-precision form, so with six decimals it reads 220.100006. The sink
// prints the fewest digits that still name the same float, 220.1, rather than the text in the
// event.
TEST(TableSink, AlarmAndReportValuesAreTheirShortestText)
{
    MemoryStream main, diag;
    TableSink sink(main.file(), diag.file());
    // The driver's texts of single-precision values, as its threshold rules write them.
    sink.write(AlarmEvent{17, true, "SIG001", "A相电压", 2, "220.100006", "over", "T", 220.1f});
    // This alarm carries no number, so its text is shown as the value. Its message is empty, and
    // the colon before the message goes with it.
    sink.write(AlarmEvent{17, false, "SIG002", "开关", 1, "合闸", "", "T"});
    sink.write(ReportEvent{17, "0416101001", 231.42f, "T"});
    sink.write(DeliveryEvent{"mqtt", DeliveryProblem::Deferred, 4, "", "T"});
    // The last field names a device, which puts "device 17: " into the warning; the event above
    // has none and speaks for the whole output.
    sink.write(DeliveryEvent{"mqtt", DeliveryProblem::Trimmed, 3, "12 in this history", "T", 17});
    EXPECT_EQ(main.lines(), (std::vector<std::string>{
                                "device 17 ALARM RAISE level 2 SIG001 A相电压 value 220.1: over",
                                "device 17 ALARM CLEAR level 1 SIG002 开关 value 合闸",
                                "device 17 REPORT 0416101001 231.42"}));
    EXPECT_EQ(diag.text(),
              "velko-host: mqtt: 4 rounds left to the history, to be sent from there\n"
              "velko-host: mqtt: device 17: 3 saved rounds dropped by the history's retention "
              "before they were delivered: 12 in this history\n");
}

TEST(TableSink, AClosedMainStreamIsBroken)
{
    MemoryStream diag;
    // The device /dev/full can be opened, but writes to it fail as on a full disk. So the sink
    // starts out unbroken and can only learn of the failure by writing.
    std::FILE* closed = std::fopen("/dev/full", "w");
    ASSERT_NE(closed, nullptr);
    TableSink sink(closed, diag.file());
    EXPECT_FALSE(sink.broken());
    sink.write(roundOf(kSnapshot));
    EXPECT_TRUE(sink.broken());
    std::fclose(closed);
}

// --------------------------------------------------------------- log levels

using velko_common::LogSettings;
using velko_common::Priority;

// From the most urgent to the least. At Error none of the kinds listed below is shown, as the most
// urgent of them is a warning; at Debug all of them are.
constexpr Priority kLevels[] = {Priority::Error, Priority::Warning, Priority::Notice,
                                Priority::Info, Priority::Debug};

// One kind of line the stream sinks write for people: its event, its
// priority, and its text.
struct LineKind {
    const char* name;
    Event event;
    int priority;      // syslog: 4 warning, 5 notice, 6 info
    const char* text;  // without "velko-host: " or the priority
    enum Where { OfAnEvent, Problem } where;  // an event's line, or a warning's
};

// Several events come in pairs, as the priority depends on their content and not only on their
// type. Offline after 3 failed rounds is a warning, offline with a count of 0 is a notice; a
// raised alarm is a warning, a cleared one a notice, though both have level 2; a write is a notice
// if acknowledged, otherwise a warning.
std::vector<LineKind> lineKinds()
{
    RoundEvent restored = roundOf(kSnapshot);
    restored.replayed = true;
    return {
        {"online", StateEvent{17, DeviceState::Online, "T", 0, ""}, 5, "device 17 online",
         LineKind::OfAnEvent},
        {"offline", StateEvent{17, DeviceState::Offline, "T", 3, "no reply"}, 4,
         "device 17 offline after 3 failed rounds: no reply", LineKind::OfAnEvent},
        {"stopped", StateEvent{17, DeviceState::Offline, "T", 0, "velko-host stopped"}, 5,
         "device 17 offline: velko-host stopped", LineKind::OfAnEvent},
        {"raised", AlarmEvent{17, true, "S1", "A相电压", 2, "253.5", "high", "T", 253.5f}, 4,
         "device 17 ALARM RAISE level 2 S1 A相电压 value 253.5: high", LineKind::OfAnEvent},
        {"cleared", AlarmEvent{17, false, "S1", "A相电压", 2, "249", "", "T", 249.0f}, 5,
         "device 17 ALARM CLEAR level 2 S1 A相电压 value 249", LineKind::OfAnEvent},
        {"report", ReportEvent{17, "S2", 231.5f, "T"}, 6, "device 17 REPORT S2 231.5",
         LineKind::OfAnEvent},
        {"acknowledged", WriteEvent{17, "write 37=1", "acknowledged", 0, "T"}, 5,
         "device 17 write 37=1: acknowledged", LineKind::OfAnEvent},
        {"noReply", WriteEvent{17, "write 37=1", "no reply", 0, "T"}, 4,
         "device 17 write 37=1: no reply", LineKind::OfAnEvent},
        {"restored", restored, 6,
         "device 17 restored the record of 2024-03-07T09:05:02+01:00 from the history",
         LineKind::OfAnEvent},
        {"notice", NoticeEvent{"reloaded site file s.json"}, 5, "reloaded site file s.json",
         LineKind::OfAnEvent},
        {"warning", WarningEvent{"line /dev/x lost"}, 4, "line /dev/x lost", LineKind::Problem},
        {"delivery", DeliveryEvent{"mqtt", DeliveryProblem::Dropped, 2, "", "T"}, 4,
         "mqtt: 2 events dropped", LineKind::Problem},
    };
}

// Every level by every kind of line, under the journal and not: a line at
// or above the level is written whole, byte for byte, and under the journal
// it is on the diagnostic stream with its priority in front; a line below
// the level is nowhere. The table's lines of events are on the main stream
// outside the journal.
TEST(LogLevel, TheTableShowsEachKindOfLineAtItsPriorityWhereTheJournalReadsIt)
{
    // Two journal settings, five levels and twelve kinds make 120 cases, each with streams of its
    // own.
    for (const bool journal : {false, true}) {
        for (const Priority level : kLevels) {
            for (const LineKind& k : lineKinds()) {
                SCOPED_TRACE(std::string(k.name) + " at " + velko_common::priorityName(level) +
                             (journal ? ", journal" : ""));
                MemoryStream main, diag;
                TableSink sink(main.file(), diag.file(), LogSettings{level, journal});
                sink.write(k.event);
                // A smaller number is more urgent. At Notice, 5, a raised alarm (4) and "online"
                // (5) are shown and a report (6) is not.
                const bool shown = k.priority <= static_cast<int>(level);
                // wants() has to agree with what write() does: a queue in front of the sink asks
                // it first, and a wrong no would lose the line before the sink saw it.
                EXPECT_EQ(sink.wants(k.event), shown);
                // Under the journal a lost line reads "<4>velko-host: line /dev/x lost": the
                // priority comes before everything else.
                const std::string prefix =
                    journal ? "<" + std::to_string(k.priority) + ">" : std::string();
                // Both start empty, so for a line below the level the checks demand silence on
                // both streams.
                std::string toMain, toDiag;
                // Problems go to the diagnostic stream with or without the journal; only their
                // prefix changes. Lines of events move there from the main stream under the
                // journal.
                if (shown && k.where == LineKind::Problem) {
                    toDiag = prefix + "velko-host: " + k.text + "\n";
                } else if (shown && journal) {
                    toDiag = prefix + k.text + "\n";
                } else if (shown) {
                    toMain = std::string(k.text) + "\n";
                }
                EXPECT_EQ(main.text(), toMain);
                EXPECT_EQ(diag.text(), toDiag);
            }
        }
    }
}

// The JSON lines are the output asked for, not a log: every event is a line
// at every level, and only the lines for people beside them (notices,
// warnings, a restored record) follow the level and the journal.
TEST(LogLevel, TheJsonLinesAreWrittenAtEveryLevelAndTheirNoticesFollowIt)
{
    for (const bool journal : {false, true}) {
        for (const Priority level : kLevels) {
            SCOPED_TRACE(std::string(velko_common::priorityName(level)) +
                         (journal ? ", journal" : ""));
            MemoryStream main, diag;
            JsonSink sink(main.file(), diag.file(), LogSettings{level, journal});
            sink.write(roundOf(kSnapshot));
            sink.write(AlarmEvent{17, true, "S1", "A相电压", 2, "253.5", "high", "T", 253.5f});
            RoundEvent restored = roundOf(kSnapshot);
            restored.replayed = true;
            sink.write(restored);
            sink.notice("reloaded");
            sink.warning("lost");
            const auto lines = main.lines();
            // The round and the alarm, even at Error. The restored record must not add a third
            // line at any level.
            ASSERT_EQ(lines.size(), 2u) << main.text();
            EXPECT_EQ(e2e::parseJson(lines[0])["event"].asString(), "round");
            EXPECT_EQ(e2e::parseJson(lines[1])["event"].asString(), "alarm");
            // Gives the line expected at priority p, or nothing when the level hides it, so the
            // three results can simply be joined. At Notice outside the journal that leaves
            // "reloaded" and "velko-host: lost".
            const auto at = [&](int p, const std::string& text) {
                if (p > static_cast<int>(level)) {
                    return std::string();
                }
                return (journal ? "<" + std::to_string(p) + ">" : std::string()) + text + "\n";
            };
            EXPECT_EQ(diag.text(),
                      at(6, "device 17 restored the record of 2024-03-07T09:05:02+01:00 from "
                            "the history") +
                          at(5, "reloaded") + at(4, "velko-host: lost"));
        }
    }
}

// Counts what reaches it, and wants nothing but notices.
class NoticesOnly : public Sink {
public:
    // The count lives with the test, since the queue takes ownership of the sink and the test
    // still needs the number afterwards.
    explicit NoticesOnly(std::atomic<int>& written) : written_(written) {}
    void write(const Event&) override { ++written_; }
    bool wants(const Event& e) const override { return std::holds_alternative<NoticeEvent>(e); }

private:
    std::atomic<int>& written_;
};

// Below the level a round costs nothing on its way: the queue does not copy
// it or hand it on, and the table does not read its snapshot (a snapshot
// that is no JSON object would say so).
TEST(LogLevel, ALineBelowTheLevelIsNeitherQueuedNorFormatted)
{
    std::atomic<int> written{0};
    {
        QueuedSink queued(std::make_unique<NoticesOnly>(written), 4, "q");
        queued.open();
        // Ten rounds against a capacity of 4: a queue that took them in before asking the output
        // could overflow and count drops.
        for (int i = 0; i < 10; ++i) {
            queued.write(roundOf(kSnapshot));  // more than the queue holds: none is dropped
        }
        queued.notice("n");
        queued.close();
        EXPECT_EQ(queued.dropped(), 0u);
    }
    // Only the notice. It is read after close(), which hands on what was queued, so the count is
    // final.
    EXPECT_EQ(written.load(), 1);

    MemoryStream main, diag;
    TableSink quiet(main.file(), diag.file(), LogSettings{Priority::Notice, false});
    // A bad snapshot causes a warning, which the Notice level would let through. An empty
    // diagnostic stream therefore shows that the snapshot was never read, not that its warning was
    // hidden.
    quiet.write(roundOf("not json"));
    quiet.write(ReportEvent{17, "S2", 231.5f, "T"});
    EXPECT_EQ(main.text(), "");
    EXPECT_EQ(diag.text(), "") << "the snapshot was read";
    // The counterpart, one level lower and on the same, still empty streams: the same round is now
    // read, and its warning appears.
    TableSink shown(main.file(), diag.file(), LogSettings{Priority::Info, false});
    shown.write(roundOf("not json"));
    EXPECT_EQ(diag.text(), "velko-host: device 17: the snapshot is not a JSON object\n");
}

// ------------------------------------------------------------ queued sinks

// Holds the first event until let go, and records everything in order.
class GatedSink : public Sink {
public:
    // Warnings and delivery events are recorded without waiting; a notice is recorded and then
    // held until release(). The wait gives up the mutex meanwhile, so the test can call seen() and
    // release(). Any other kind of event makes std::get throw.
    void write(const Event& e) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (const auto* w = std::get_if<WarningEvent>(&e)) {
            seen_.push_back("warning: " + w->text);
            return;
        }
        if (const auto* d = std::get_if<DeliveryEvent>(&e)) {
            seen_.push_back("delivery: " + deliveryText(*d));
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
        // The condition looks at what was recorded, so an event that arrived before this call
        // counts too and no wake-up can be missed.
        entered_.wait(lock, [this] { return !seen_.empty(); });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The gate is never shut again: notices after the release find the condition true and pass
        // straight through.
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
    // Guards the three fields below the conditions, which the writing thread and the test both
    // use.
    std::mutex mutex_;
    // The test waits on entered_ for a first event, the writing thread waits on open_ for the
    // release.
    std::condition_variable entered_, open_;
    std::vector<std::string> seen_;
    bool released_ = false;
    bool closed_ = false;
};

TEST(QueuedSink, AStalledOutputDropsAndCountsInsteadOfBlocking)
{
    auto gated = std::make_unique<GatedSink>();
    // Taken before the move. Moving the pointer leaves the object where it is, so the reference
    // holds as long as the queue lives.
    GatedSink& inner = *gated;
    QueuedSink queued(std::move(gated), 3, "gated");
    queued.open();
    queued.notice("e0");
    // Without this wait e0 might still take up one of the three places; then only e1 and e2 would
    // fit and three events would be dropped.
    inner.waitEntered();  // e0 is held in the output; the queue is empty
    // None of these may wait for the stalled output: three fit, two are dropped.
    for (int i = 1; i <= 5; ++i) {
        queued.notice("e" + std::to_string(i));
    }
    // e1 to e3 fill the queue, so it is the newest, e4 and e5, that are lost.
    EXPECT_EQ(queued.dropped(), 2u);
    // The release has to come before close(), which hands on the queued events and would otherwise
    // wait for the held output without end.
    inner.release();
    queued.close();
    // The report of the drops comes once the output moves again, after e1 and ahead of e2, and it
    // does not cost any queued event its place.
    EXPECT_EQ(inner.seen(), (std::vector<std::string>{"e0", "e1",
                                                      "delivery: gated: 2 events dropped: the "
                                                      "output could not keep up",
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
    // With no capacity given, the default has to hold all 101 events, since the output may not
    // have taken any of them before close().
    QueuedSink queued(std::move(captured));
    queued.open();
    for (int i = 0; i < 100; ++i) {
        queued.notice(std::to_string(i));
    }
    queued.write(StateEvent{5, DeviceState::Online, "T", 0, ""});
    queued.close();
    // Read only after close(), when nothing is handed on any more.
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
    // The other sink is only referred to: it has to outlive this one and still be open when this
    // one closes.
    explicit LastWordSink(Sink& to) : to_(to) {}
    void write(const Event&) override {}
    void close() override { to_.warning("drained at close"); }

private:
    Sink& to_;
};

// An event handed over to a list goes to its last sink, and a copy to every
// other one: each sees the whole round. A queue takes one over only when its
// output wants it.
TEST(SinkList, ALastSinkTakesTheEventOverAndTheOthersAreWrittenACopy)
{
    e2e::CapturedSink first;
    auto captured = std::make_unique<e2e::CapturedSink>();
    const e2e::CapturedSink* last = captured.get();
    QueuedSink queued(std::move(captured));
    std::atomic<int> written{0};
    QueuedSink noticesOnly(std::make_unique<NoticesOnly>(written), 4, "q");
    queued.open();
    noticesOnly.open();
    // The copy for the first sink has to be made before the event is moved into the last one, or
    // the first would see a round with its snapshot gone.
    SinkList{&first, &queued}.take(roundOf(kSnapshot));
    // Here the last sink refuses rounds. That must not keep the first from getting its copy, so it
    // ends up with two rounds and the captured last sink with one.
    SinkList{&first, &noticesOnly}.take(roundOf(kSnapshot));
    queued.close();
    noticesOnly.close();
    ASSERT_EQ(first.rounds().size(), 2u);
    EXPECT_EQ(first.rounds()[0], kSnapshot);
    ASSERT_EQ(last->rounds().size(), 1u);
    EXPECT_EQ(last->rounds()[0], kSnapshot);
    EXPECT_EQ(written.load(), 0) << "a round its output leaves alone";
    EXPECT_EQ(noticesOnly.dropped(), 0u);
}

TEST(SinkList, ClosesInReverseOrderSoALaterSinkCanStillReportThroughAnEarlierOne)
{
    auto captured = std::make_unique<e2e::CapturedSink>();
    e2e::CapturedSink& seen = *captured;
    QueuedSink stream(std::move(captured));
    LastWordSink network(stream);
    // The stream comes first and so closes last: the network's last word still enters its queue
    // and is handed on when it closes. In the opposite order the queue would be closed already and
    // take nothing.
    SinkList list{&stream, &network};
    list.open();
    list.close();
    EXPECT_EQ(seen.warnings(), std::vector<std::string>{"drained at close"});
}

}  // namespace
