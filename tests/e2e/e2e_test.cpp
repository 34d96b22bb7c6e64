// End to end: the runner with the real plug-in polls the simulated meter over
// a real pseudo-terminal. Expectations come from the registers the simulator
// holds and the documented scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <map>
#include <set>
#include <condition_variable>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/sim_line.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_workdir.h"
#include "tools/runner/runner.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/sim_server.h"

namespace {

using namespace std::chrono_literals;
using velko_runner::Runner;
using velko_sim::Fault;

// Shows up as "device 17" in event texts, as 17.ini for the rule file and as the first four bytes
// of a history record.
constexpr std::uint32_t kDataId = 17;
constexpr auto kWait = 10s;  // generous: every wait ends as soon as its condition holds

// Gives phase A voltage an upper limit of 240, a return value of 235 and alarm level 2, all
// written as strings. The alarm test uses 245 to raise and 230, below both limits, to clear.
Json::Value thresholdSetting()
{
    return e2e::parseJson(R"({
        "appSetting": {"b_mode": "5"},
        "thresholdSetting": {
            "ua": {"ID": "SIGA", "SignalName": "A相电压",
                   "UpValue": "240", "UpReconverValue": "235", "UpAlarmLevel": "2"}
        }})");
}

// Joins one simulated meter and one runner over a pseudo-terminal. The tests change registers in
// model while the simulator serves them, start the runner with run(), wait on its counters, and
// read the outcome from out and from the runner's history.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override { startSim(); }
    // The runner goes first, because its polling uses the port that the simulator serves.
    void TearDown() override
    {
        runner.reset();
        sim.reset();
    }

    void startSim()
    {
        velko_sim::SimSettings s;
        // A slow reply comes half way through the quiet the master keeps
        // after its time-out (100 ms each, see config): read dry there, it
        // answers no later request. At 400 ms it came as that quiet of the
        // round after next ended, and which of the two came first was down
        // to the schedule.
        s.slowMs = 150;
        // The server works on the fixture's model, so a later model.set() changes what the next
        // poll reads. The port name has to be known before config() is called, as it is copied
        // into the device's line.
        sim = std::make_unique<velko_sim::SimServer>(model, s);
        port = sim->openPty();
        sim->start();
    }

    // Builds a setup for one device. A non-zero rounds makes the runner finish by itself after
    // that many completed rounds; tests that leave it at 0 wait for a condition and then stop the
    // runner or leave that to TearDown().
    velko_runner::RunConfig config(unsigned long rounds = 0)
    {
        velko_runner::RunConfig c;
        velko_runner::DeviceConfig d;
        d.dataId = kDataId;
        d.line.port = port;
        d.timeoutMs = 100;
        // Far shorter than a round takes at 9600 baud, which the warning test relies on; the
        // health test expects the same 40 back.
        d.intervalMs = 40;
        d.setting = thresholdSetting();
        c.devices.push_back(d);
        c.defaultPlugin = VELKO_PLUGIN_PATH;
        // The file lives as long as the fixture, so a second run in the same test finds the rows
        // of the first.
        c.historyPath = dir.file("history.db");
        c.rounds = rounds;
        return c;
    }

    // Creates and starts the runner. On a second call the new Runner would be constructed while
    // the old one still exists, since the assignment destroys the old one last; a test that
    // restarts therefore resets runner first.
    void run(const velko_runner::RunConfig& c)
    {
        runner = std::make_unique<Runner>(c, velko_runner::SinkList{&out});
        runner->start();
    }

    // Waits at most kWait, so a condition that never comes true fails the test instead of hanging
    // it.
    bool waitFor(const std::function<bool()>& done) { return runner->waitUntil(done, kWait); }
    // Counts completed rounds only; a failed round does not bring the count closer to n.
    bool roundsReach(unsigned long n)
    {
        return waitFor([&] { return runner->completedRounds(kDataId) >= n; });
    }

    // Sets just the registers named in image; others keep what the model held.
    void loadImage(const std::map<std::uint16_t, std::uint16_t>& image)
    {
        for (const auto& r : image) {
            model.set(r.first, r.second);
        }
    }

    // Members are destroyed in reverse order, so runner goes before the sink it points to, the
    // model and the directory with the history file. Keep runner last.
    e2e::TempDir dir;
    velko_sim::MeterModel model;
    std::unique_ptr<velko_sim::SimServer> sim;
    std::string port;
    e2e::CapturedSink out;
    std::unique_ptr<Runner> runner;
};

// Runs one round over edgeImage() and checks its two results against the same registers: the
// snapshot text, key by key, and the history record, byte by byte.
TEST_F(EndToEnd, SnapshotValuesAreTheRegistersDecoded)
{
    const auto image = e2e::edgeImage();
    loadImage(image);
    run(config(1));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // rounds() leaves out replayed rounds, so the one entry is the polled round.
    ASSERT_EQ(out.rounds().size(), 1u);

    const std::string text = out.rounds()[0];
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one compact line";
    const Json::Value s = e2e::parseJson(text);
    ASSERT_TRUE(s.isObject());
    // Of the 84 members, 51 are the numbers of kNumberKeys; the rest are not covered by that
    // table. The total catches a key that is missing or added.
    EXPECT_EQ(s.size(), 84u);

    for (const auto& k : e2e::kNumberKeys) {
        // s is const, so a missing key yields a null value instead of being inserted, and the
        // assertion stops with the key's name.
        ASSERT_TRUE(s[k.key].isDouble()) << k.key;
        // Compared exactly: the single-precision result has to survive being printed as JSON and
        // parsed again.
        EXPECT_EQ(s[k.key].asDouble(), e2e::decoded(image.at(k.reg), k.divisor)) << k.key;
    }
    // These literals do not go through decoded(), so a mistake in that helper cannot hide here.
    // 22050 / 100 is exactly 220.5, whereas 2205 / 100 keeps its float rounding.
    EXPECT_EQ(s["A相电压"].asDouble(), 220.5);
    EXPECT_EQ(s["B相电压"].asDouble(), 22.049999237060547);
    EXPECT_EQ(s["A相有功功率"].asDouble(), 65535.0);
    EXPECT_EQ(s["A相有功总电能"].asDouble(), 1.5425000190734863);
    // Register 0x011F holds 38012 and feeds both this key, unscaled, and the line voltage below,
    // divided by 100.
    EXPECT_EQ(s["第一路温度（保留）"].asDouble(), 38012.0);
    EXPECT_EQ(s["L12线电压"].asDouble(), 380.1199951171875);

    // Code registers appear as words. Registers 0x0025 and 0x0026 hold 1 and 2, the alarm flags
    // were cleared apart from three, and the value 2 in 0x0116 must come out as the invalid text,
    // not as one of the two alarm states.
    EXPECT_EQ(s["声控报警开关"].asString(), "打开开关");
    EXPECT_EQ(s["液晶显示开关"].asString(), "竖屏显示2");
    EXPECT_EQ(s["A相过压报警"].asString(), "过压报警");
    EXPECT_EQ(s["A相欠压报警"].asString(), "未欠压");
    EXPECT_EQ(s["A相过流报警"].asString(), "过流报警");
    EXPECT_EQ(s["A相失流报警"].asString(), "无效值");
    EXPECT_EQ(s["B相过压报警"].asString(), "未过压");
    EXPECT_EQ(s["A相开关状态（0x013D）"].asString(), "合闸");

    // The history row is the record: data id, the registers in poll order, the stamp.
    const auto rec = runner->history()->last(kDataId);
    ASSERT_TRUE(rec.has_value());
    // 4 bytes of data id, 65 registers of 2 bytes and 7 bytes of time stamp: 4 + 130 + 7 = 141.
    ASSERT_EQ(rec->size(), 141u);
    // The data id is stored with its lowest byte first.
    const unsigned char id[4] = {17, 0, 0, 0};
    EXPECT_EQ(std::memcmp(rec->data(), id, 4), 0);
    const auto order = e2e::pollOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Register i starts at byte 4 + 2 * i, low byte first. Register 0x0100 is entry 15, so it
        // lies at bytes 34 and 35: 22050 is 0x5622, stored as 0x22, 0x56.
        const unsigned word = (*rec)[4 + 2 * i] | ((*rec)[5 + 2 * i] << 8);
        EXPECT_EQ(word, image.at(order[i])) << "register " << order[i];
    }
    // The stamp follows the registers at 4 + 2 * 65 = 134: two bytes of year, low byte first, then
    // one byte each for month, day, hour, minute and second.
    const unsigned year = (*rec)[134] | ((*rec)[135] << 8);
    // The parts are joined without zero padding, so 5 January at 09:03:07 reads "1-5 9:3:7" after
    // the year. The snapshot must use the same form.
    const std::string stamp = std::to_string(year) + "-" + std::to_string((*rec)[136]) + "-" +
                              std::to_string((*rec)[137]) + " " + std::to_string((*rec)[138]) +
                              ":" + std::to_string((*rec)[139]) + ":" + std::to_string((*rec)[140]);
    EXPECT_EQ(s["更新时间"].asString(), stamp);
}

// Four rounds must agree in three places: the runner's counter, the rows in the history and the
// snapshots given to the sink.
TEST_F(EndToEnd, HistoryHoldsOneRowPerCompletedRound)
{
    run(config(4));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    EXPECT_EQ(runner->completedRounds(kDataId), 4u);
    EXPECT_EQ(runner->history()->count(kDataId), 4u);
    EXPECT_EQ(out.rounds().size(), 4u);
    for (const auto& r : out.rounds()) {
        EXPECT_EQ(e2e::parseJson(r).size(), 84u);
    }
}

// The unit's health from the runner: the history's rows of the devices
// polled, its files' size and the space left where it is.
TEST_F(EndToEnd, TheUnitsHealthMeasuresTheHistory)
{
    run(config(3));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    const velko_events::UnitHealthEvent u = runner->unitHealth();
    // Compared with the store's own count and then with the literal 3, so two equal but wrong
    // counts do not pass.
    EXPECT_EQ(u.historyRows, static_cast<long long>(runner->history()->count(kDataId)));
    EXPECT_EQ(u.historyRows, 3);
    const auto onDisk = static_cast<long long>(std::filesystem::file_size(dir.file("history.db")));
    // The main database file is only a lower bound, because the reported size may take in further
    // files of the history.
    EXPECT_GE(u.historyBytes, onDisk);
    const auto space = std::filesystem::space(dir.file("history.db"));
    EXPECT_GT(u.freeBytes, 0);
    // Free space can change while the test runs, so it is bounded by the capacity of the file
    // system instead of compared with a second reading.
    EXPECT_LE(u.freeBytes, static_cast<long long>(space.capacity));
    EXPECT_FALSE(u.time.empty());
}

TEST_F(EndToEnd, RetentionLimitKeepsTheNewestRows)
{
    auto c = config(5);
    // With a limit of 2, five completed rounds leave two rows, while the completed counter still
    // says 5: trimming the history does not touch it.
    c.historyKeep = 2;
    run(c);
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    EXPECT_EQ(runner->completedRounds(kDataId), 5u);
    EXPECT_EQ(runner->history()->count(kDataId), 2u);
}

// The interval of 40 ms comes from config(). 270 characters of 10 bits are 2700 bits, which take
// 281.25 ms at 9600 baud, shown as 281. The warning is expected as the first one recorded.
TEST_F(EndToEnd, AShortIntervalIsWarnedAbout)
{
    run(config(1));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    const auto w = out.warnings();
    ASSERT_FALSE(w.empty());
    // 270 characters of 10 bits (8N1).
    EXPECT_NE(w[0].find("40 ms is shorter than one round on the bus at 9600 baud (281 ms)"),
              std::string::npos)
        << w[0];
}

// One write and how it should end, from the fault put on the line to the text of the event.
struct WriteCase {
    // Becomes part of the test name, so it must be unique in the suite and made of letters and
    // digits.
    const char* name;
    int reg;
    // Written to consecutive registers from reg upwards.
    std::vector<std::uint16_t> values;
    Fault fault;
    // 1 when the meter acknowledged, 3 when the echo did not match, -1 when there was no reply or
    // an exception reply.
    int outcome;
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const WriteCase& w, std::ostream* os)
{
    *os << w.name;
}

class EndToEndWrite : public EndToEnd, public testing::WithParamInterface<WriteCase> {};

// Arms the fault, runs two rounds with one write command in the configuration, and checks the
// outcome code, the event text and, for an acknowledged write, the registers of the model.
TEST_P(EndToEndWrite, OutcomeIsReadBackThroughThePassThrough)
{
    const WriteCase& w = GetParam();
    // The first register starts at 1, so a case that writes 0 has to change it to pass.
    model.set(static_cast<std::uint16_t>(w.reg), 1);
    // These two faults are placed by request number so that they hit the write and leave the reads
    // of the first round alone.
    if (w.fault == Fault::NoReply || w.fault == Fault::Exception) {
        sim->failAt(w.fault, 8);  // the first round is seven reads; the write comes next
    } else if (w.fault != Fault::None) {
        sim->failNext(w.fault);
    }
    auto c = config(2);
    c.write = velko_runner::WriteCommand{w.reg, w.values, std::nullopt};
    run(c);
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // Asserted before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(runner->writeOutcome(kDataId).has_value());
    EXPECT_EQ(*runner->writeOutcome(kDataId), w.outcome);
    // The leading ": " ties the text to the result part of the event line.
    EXPECT_TRUE(out.hasEvent(std::string(": ") + w.text)) << w.name;
    if (w.outcome == 1) {
        for (std::size_t i = 0; i < w.values.size(); ++i) {
            // Reads the simulator's model directly instead of trusting the acknowledgement:
            // writing 11, 12, 13 at 48 must leave them in registers 48, 49 and 50.
            EXPECT_EQ(model.get(static_cast<std::uint16_t>(w.reg + static_cast<int>(i))),
                      w.values[i]);
        }
    }
    EXPECT_EQ(runner->completedRounds(kDataId), 2u) << "polling goes on after the write";
}

// Single-value and multi-value writes are both tried with a clean line, a wrong echo and an
// exception; the missing reply is tried with a single value.
INSTANTIATE_TEST_SUITE_P(
    Writes, EndToEndWrite,
    testing::Values(WriteCase{"single", 37, {0}, Fault::None, 1, "acknowledged"},
                    WriteCase{"multiple", 48, {11, 12, 13}, Fault::None, 1, "acknowledged"},
                    WriteCase{"singleWrongEcho", 37, {0}, Fault::WrongEcho, 3, "failed"},
                    WriteCase{"multipleWrongEcho", 32, {250, 800}, Fault::WrongEcho, 3, "failed"},
                    WriteCase{"noReply", 38, {3}, Fault::NoReply, -1, "no reply"},
                    // The meter answered: server device failure, code 4.
                    WriteCase{"exceptionReply", 37, {0}, Fault::Exception, -1, "exception 4"},
                    WriteCase{
                        "multipleException", 48, {1, 2}, Fault::Exception, -1, "exception 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ASilentMeterGivesOnErrorAndNoRoundThenPollingRecovers)
{
    run(config());
    // One completed round first, so that the later silence is a change from a working line.
    ASSERT_TRUE(roundsReach(1));
    StdoutCapture driverLog;
    sim->setSilent(true);
    const unsigned long failedBefore = runner->failedRounds(kDataId);
    // A round under way when the silence begins could still count as completed. Waiting for the
    // first failure puts that behind, and the counters below are taken only then.
    ASSERT_TRUE(waitFor([&] { return runner->failedRounds(kDataId) > failedBefore; }))
        << "no round failed of a silent meter: " << runner->completedRounds(kDataId)
        << " completed, " << runner->failedRounds(kDataId) << " failed";
    // Silence in force: from here no round completes and nothing is saved.
    const unsigned long completed = runner->completedRounds(kDataId);
    const std::size_t rows = runner->history()->count(kDataId);
    const unsigned long failed = runner->failedRounds(kDataId);
    // Two further failures show that the runner kept trying; only then does it mean something that
    // the completed count and the rows stand still.
    ASSERT_TRUE(waitFor([&] { return runner->failedRounds(kDataId) >= failed + 2; }))
        << runner->failedRounds(kDataId) - failed << " more rounds failed, not 2";
    EXPECT_EQ(runner->completedRounds(kDataId), completed);
    EXPECT_EQ(runner->history()->count(kDataId), rows);

    sim->setSilent(false);
    EXPECT_TRUE(roundsReach(completed + 1))
        << "no round completed once the meter spoke again: " << runner->failedRounds(kDataId)
        << " failed";
    // Stopped first: a round that completes between the two counts below
    // would be in one and not the other.
    runner->stop();
    runner->join();
    // Each completed round added exactly one row: with 3 rounds and 3 rows at the silence, 5
    // rounds at the end must give 5 rows.
    EXPECT_EQ(runner->history()->count(kDataId),
              rows + (runner->completedRounds(kDataId) - completed));
    const auto lines = driverLog.lines();
    // Looks for a captured line equal to this text, not merely containing it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SPModbus get error"), lines.end());
    const auto w = out.warnings();
    // Both parts must be in the same warning. 0+5 is the first block of a round, so a round begun
    // in the silence fails there.
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](const std::string& l) {
        return l.find("read 0+5") != std::string::npos &&
               l.find("round abandoned") != std::string::npos;
    }));
}

// The parameter is the fault given to one reply; each test below runs once for each fault in the
// instantiation.
class EndToEndFault : public EndToEnd, public testing::WithParamInterface<Fault> {};

TEST_P(EndToEndFault, AbandonsTheRoundAndTheNextOneCompletes)
{
    sim->failAt(GetParam(), 6);  // the read of 256+34 in the first round
    run(config(2));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // At least one, not exactly one: a late reply can spoil a following request as well.
    EXPECT_GE(runner->failedRounds(kDataId), 1u);
    // The limit of 2 counts completed rounds, so the failed one does not use up a place and the
    // run still ends with two rows.
    EXPECT_EQ(runner->completedRounds(kDataId), 2u);
    EXPECT_EQ(runner->history()->count(kDataId), 2u);
    const auto w = out.warnings();
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](const std::string& l) {
        return l.find("read 256+34") != std::string::npos;
    }));
}

// The outputs are told the kind of the failed request, as the line found it.
TEST_P(EndToEndFault, TheFailedRoundSaysWhatFailed)
{
    // Maps each fault to the kind the sink should be told. at() throws for a fault without an
    // entry, so a fault added to the instantiation needs one here and in the health test.
    const std::map<Fault, std::string> kinds = {
        {Fault::BadCrc, "crc"}, {Fault::Exception, "exception"}, {Fault::Slow, "timeout"}};
    sim->failAt(GetParam(), 6);  // the read of 256+34 in the first round
    run(config(2));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    const auto failed = out.failedRounds();
    // A late reply may fail the next request too: the first failure is the fault's.
    ASSERT_GE(failed.size(), 1u);
    EXPECT_EQ(failed[0].dataId, kDataId);
    EXPECT_EQ(failed[0].kind, kinds.at(GetParam())) << failed[0].error;
    // rfind with position 0 matches at the start only, so this checks that the error begins with
    // the failed block.
    EXPECT_EQ(failed[0].error.rfind("read 256+34: ", 0), 0u) << failed[0].error;
}

// The device's health when the host stops counts the failed round under
// its kind, every other kind at 0, and says how the requests and the turns
// went.
TEST_P(EndToEndFault, TheHealthCountsTheFailureByItsKind)
{
    const std::map<Fault, std::string> kinds = {
        {Fault::BadCrc, "crc"}, {Fault::Exception, "exception"}, {Fault::Slow, "timeout"}};
    // The sixth request of a round is the read of 256+34, after the blocks at 0, 32, 37, 48 and
    // 64.
    sim->failAt(GetParam(), 6);
    run(config(3));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    runner->stop();
    // After stop() and join() no line thread adds a failure any more, so the totals in the last
    // health can be compared with what the sink recorded.
    runner->join();
    runner.reset();  // retires the devices: the last health is told
    const auto health = out.health();
    ASSERT_FALSE(health.empty());
    // The last entry is the final one; earlier entries may hold lower counts.
    const velko_events::HealthEvent& h = health.back();
    std::set<std::string> kindsSeen;
    unsigned long total = 0;
    for (const auto& [kind, n] : h.errors) {
        kindsSeen.insert(kind);
        total += n;
    }
    // All six kinds must be present, including those with a count of 0, so a reader of the event
    // need not treat a missing kind.
    EXPECT_EQ(kindsSeen, (std::set<std::string>{"timeout", "crc", "exception", "reply", "line",
                                                "device"}));
    EXPECT_GE(h.errors.at(kinds.at(GetParam())), 1u);
    // The sum over the kinds, the failed counter and the failed rounds given to the sink describe
    // the same failures and must be equal.
    EXPECT_EQ(total, h.failed);
    EXPECT_EQ(total, out.failedRounds().size());
    // config() sets no retries, so a failed read ends its round at once.
    EXPECT_EQ(h.retries, 0u);
    EXPECT_GT(h.responseMs, 0.0);
    // 100 ms is the time-out from config(); a reply that took longer would have counted as a
    // failure.
    EXPECT_LT(h.responseMs, 100.0) << "a reply within the time-out";
    // Allows a tenth for timing: the measured period may be as low as 36 ms for an interval of 40.
    EXPECT_GE(h.periodMs, 40.0 * 0.9) << "turns no closer than the interval";
    EXPECT_EQ(h.intervalMs, 40);
}

// A read that fails once on the line and is tried again completes its
// round; the retry is counted in the round and in the health.
TEST_F(EndToEnd, ARetriedReadCompletesItsRoundAndIsCounted)
{
    // Spoils the sixth request of the first round. With one retry allowed, the repeated read gets
    // a good reply and the round goes on.
    sim->failAt(Fault::BadCrc, 6);
    velko_runner::RunConfig c = config(2);
    c.devices[0].line.retries = 1;
    run(c);
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // Destroying the runner makes it tell the devices' last health, which is read further down.
    runner.reset();
    // The streamed message is evaluated only when the expectation fails, that is when the list is
    // not empty, so index 0 is valid there.
    EXPECT_TRUE(out.failedRounds().empty()) << out.failedRounds()[0].error;
    unsigned retries = 0;
    unsigned requests = 0;
    for (const auto& r : out.roundEvents()) {
        retries += r.retries;
        requests += r.requests;
    }
    EXPECT_EQ(retries, 1u);
    // The repeated read is counted under retries and not as another request: the sum stays 14, not
    // 15.
    EXPECT_EQ(requests, 2u * 7u) << "seven reads a round";
    ASSERT_FALSE(out.health().empty());
    EXPECT_EQ(out.health().back().retries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndFault,
                         testing::Values(Fault::BadCrc, Fault::Exception, Fault::Slow),
                         [](const auto& info) {
                             std::string n = velko_sim::faultName(info.param);
                             // GoogleTest does not accept a hyphen in a parameter name, so hyphens
                             // are taken out of the fault's name.
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// Runs the runner twice on the same history file. The meter's value changes in between and the
// meter is silent at the second start, so whatever the snapshot shows at first can only come from
// the stored record.
TEST_F(EndToEnd, RestartLoadsTheLastRecordBeforeTheFirstPoll)
{
    model.set(0x0100, 23456);
    run(config(2));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // Ends the first runner before the second is made on the same port and history file.
    runner.reset();
    // The first run began with an empty history, so it had nothing to restore.
    EXPECT_FALSE(out.hasEvent("restored"));

    // Differs from the 23456 of the first run, so the restored value and the polled one can be
    // told apart.
    model.set(0x0100, 11111);
    sim->setSilent(true);
    const unsigned long requests = sim->requests();
    // Atomic because the sink calls back from whichever thread writes the event. The -1 remains if
    // the event never comes, and cannot equal a request count.
    std::atomic<long> requestsAtRestore{-1};
    // Set while no runner exists, as the sink reads onEvent without a lock.
    out.onEvent = [&](const std::string& line) {
        if (line.find("restored the record of ") != std::string::npos) {
            requestsAtRestore = static_cast<long>(sim->requests());
        }
    };
    run(config());
    // Checked without waiting: the record has to be restored by the time run() returns.
    EXPECT_TRUE(runner->restored(kDataId));
    EXPECT_TRUE(out.hasEvent("device 17 restored the record of "));
    EXPECT_EQ(requestsAtRestore.load(), static_cast<long>(requests))
        << "restored before the first poll";
    // The meter does not answer: the snapshot shows the record of the last run.
    Json::Value s = e2e::parseJson(runner->snapshot(kDataId));
    // 23456 / 100 in single precision, the value of the first run, although the model already
    // holds 11111.
    EXPECT_EQ(s["A相电压"].asDouble(), e2e::decoded(23456, 100));
    EXPECT_EQ(runner->history()->count(kDataId), 2u) << "the restored record is not saved again";

    ASSERT_TRUE(waitFor([&] { return runner->failedRounds(kDataId) >= 1; }));
    // The failed round neither counts as completed nor adds a row.
    EXPECT_EQ(runner->completedRounds(kDataId), 0u);
    sim->setSilent(false);
    // The first completed round shows the meter's new value.
    EXPECT_TRUE(waitFor([&] {
        return e2e::parseJson(runner->snapshot(kDataId))["A相电压"].asDouble() ==
               e2e::decoded(11111, 100);
    }));
    runner->stop();
    runner->join();
    EXPECT_GE(runner->completedRounds(kDataId), 1u);
    // Two rows from the first run plus one per completed round of the second, whose counter
    // started again at 0.
    EXPECT_EQ(runner->history()->count(kDataId), 2u + runner->completedRounds(kDataId));
}

TEST_F(EndToEnd, ARecordOfAnotherSizeIsNotRestored)
{
    {
        // The inner block closes this store before the runner opens the same file.
        velko_store::HistoryStore h(dir.file("history.db"), 10);
        // One byte short of the 141 a record has. The filler does not matter, as the size alone
        // decides.
        const std::vector<unsigned char> shortRecord(140, 0x5A);
        h.save(kDataId, "2024-01-01 00:00:00", shortRecord.data(), shortRecord.size());
    }
    run(config(1));
    EXPECT_FALSE(runner->restored(kDataId));
    const auto w = out.warnings();
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](const std::string& l) {
        return l.find("refused its last record from the history (140 bytes)") != std::string::npos;
    }));
    ASSERT_TRUE(waitFor([&] { return runner->finished(); }));
    // The refused row stays in the history beside the one saved by the new round.
    EXPECT_EQ(runner->history()->count(kDataId), 2u) << "polling goes on; the new round is saved";
}

TEST_F(EndToEnd, ThresholdAlarmsAreRaisedAndCleared)
{
    // Set before the start, so the first round is already above the limit.
    model.set(0x0100, 24500);  // 245 V, above 240
    run(config());
    ASSERT_TRUE(waitFor([&] { return out.hasEvent("ALARM RAISE"); }));
    // The signal is SIGA001 although the setting's ID is SIGA, and the value is the scaled 245,
    // not the register's 24500.
    EXPECT_TRUE(
        out.hasEvent("device 17 ALARM RAISE level 2 SIGA001 A相电压 value 245: "
                     "当前值245高于阈值:240"));
    const auto active = runner->activeAlarms(kDataId);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].raised.signalId, "SIGA001");

    // 230 V lies below the return value of 235 as well as below the limit of 240, so the alarm may
    // clear.
    model.set(0x0100, 23000);  // at most a second later the round time moves on
    ASSERT_TRUE(waitFor([&] { return out.hasEvent("ALARM CLEAR"); }));
    EXPECT_TRUE(out.hasEvent("device 17 ALARM CLEAR level 2 SIGA001 A相电压 value 230"));
    EXPECT_TRUE(runner->activeAlarms(kDataId).empty());
}

TEST_F(EndToEnd, AnalogReportsFollowTheSettingsBand)
{
    // Rule-file mode: the rule file names the signal, the setting its band.
    TempWorkDir work;
    // The path is relative, so it is created under the directory that work provides. The rule file
    // has to be in place before run(c) starts the device.
    std::filesystem::create_directories("ini");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when the runner starts. Its name is the data id, 17.ini.
    std::ofstream("ini/" + std::to_string(kDataId) + ".ini")
        << "[AI]\nA相电压=0418101001,A相电压\n[ALARM]\n";
    auto c = config();
    // Replaces the threshold setting of config(). The band is keyed by the same id, 0418101001,
    // that the rule file gives the signal.
    c.devices[0].setting = e2e::parseJson(R"({"appSetting": {"b_mode": "1"},
        "aoSetting": {"0418101001": {"absDelta": 5}}})");
    model.set(0x0100, 23000);
    run(c);
    // Three rounds at an unchanged 230 must give a single report.
    ASSERT_TRUE(roundsReach(3));
    model.set(0x0100, 23400);  // within the band of 5 V: no report
    const unsigned long quiet = runner->completedRounds(kDataId);
    // Three more completed rounds give the 4 V step time to be reported, if it were going to be.
    ASSERT_TRUE(waitFor([&] { return runner->completedRounds(kDataId) >= quiet + 3; }));
    // The band is measured from the last reported value: 236 is 6 above 230 and is reported,
    // though it is only 2 above the 234 read just before.
    model.set(0x0100, 23600);  // past it
    ASSERT_TRUE(waitFor([&] { return out.hasEvent("REPORT 0418101001 236"); }));
    // Stopped before the events are read, so no report can be added after the copy is taken.
    runner->stop();
    runner->join();
    std::vector<std::string> seen;
    for (const auto& e : out.events()) {
        if (e.find(" REPORT ") != std::string::npos) {
            seen.push_back(e);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"device 17 REPORT 0418101001 230",
                                              "device 17 REPORT 0418101001 236"}))
        << "the first value, then only what moved past the band";
}

TEST_F(EndToEnd, AMalformedReportSettingIsRefusedNamingTheMember)
{
    auto c = config();
    // The band is the string "5" here, where the test above gives the number 5.
    c.devices[0].setting = e2e::parseJson(R"({"aoSetting": {"0418101001": {"absDelta": "5"}}})");
    // Built by hand outside the try block, so that the exception has to come from start() and not
    // from the constructor.
    runner = std::make_unique<Runner>(c, velko_runner::SinkList{&out});
    try {
        runner->start();
        // FAIL() records the failure and returns from the test; it throws nothing, so the catch
        // below does not see it.
        FAIL() << "started";
    } catch (const velko_runner::RunnerError& e) {
        // The message must give the full path of the member, not just its name.
        EXPECT_NE(std::string(e.what()).find("aoSetting.0418101001.absDelta"), std::string::npos)
            << e.what();
    }
}

// Two meters on two pseudo-terminals under one runner and one history file. Only the register at
// 0x0100 sets them apart, so a record mixed up between the lines shows in its value.
TEST(EndToEndLines, EachLinePolledOnItsOwnThread)
{
    e2e::TempDir dir;
    velko_sim::MeterModel models[2] = {velko_sim::MeterModel(1), velko_sim::MeterModel(1)};
    models[0].set(0x0100, 23001);
    models[1].set(0x0100, 23002);
    std::vector<std::unique_ptr<velko_sim::SimServer>> sims;
    velko_runner::RunConfig c;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(std::make_unique<velko_sim::SimServer>(models[i], velko_sim::SimSettings{}));
        velko_runner::DeviceConfig d;
        d.dataId = static_cast<std::uint32_t>(101 + i);
        // The port has to be opened first, since its name goes into the device's line.
        d.line.port = sims.back()->openPty();
        d.intervalMs = 30;
        d.timeoutMs = 100;
        c.devices.push_back(d);
        sims.back()->start();
    }
    c.defaultPlugin = VELKO_PLUGIN_PATH;
    c.historyPath = dir.file("history.db");
    c.rounds = 3;
    // Declared before the runner, which keeps a pointer to it and is destroyed first.
    e2e::CapturedSink out;
    Runner runner(c, {&out});
    runner.start();
    ASSERT_TRUE(runner.waitUntil([&] { return runner.finished(); }, kWait));
    for (std::uint32_t id : {101u, 102u}) {
        EXPECT_EQ(runner.completedRounds(id), 3u);
        EXPECT_EQ(runner.history()->count(id), 3u);
        const auto rec = runner.history()->last(id);
        ASSERT_TRUE(rec.has_value());
        // The id is stored low byte first and both ids are below 256, so the first byte is the
        // whole id.
        EXPECT_EQ((*rec)[0], id);
        // Bytes 34 and 35 hold register 0x0100: 4 bytes of id, then 15 registers of 2 bytes before
        // it.
        const unsigned voltsA = (*rec)[34] | ((*rec)[35] << 8);
        // Device 101 must hold 23001 and device 102 must hold 23002.
        EXPECT_EQ(voltsA, 23001u + (id - 101)) << "each device's record comes from its own meter";
    }
}

// Two meters on lines of their own; the second does not answer at first.
class DeviceStates : public testing::Test {
protected:
    static constexpr std::uint32_t kLive = 201;
    static constexpr std::uint32_t kDead = 202;

    DeviceStates()
    {
        for (int i = 0; i < 2; ++i) {
            sims[i] = std::make_unique<velko_sim::SimServer>(models[i], velko_sim::SimSettings{});
            ports[i] = sims[i]->openPty();
            sims[i]->start();
        }
        // Silenced before any runner exists, so the second device never completes a first round.
        sims[1]->setSilent(true);
    }

    // Both devices get the same timing and the same offlineAfter, the number of failed rounds that
    // make a device offline; they differ in id and port.
    velko_runner::RunConfig config(unsigned long rounds, int offlineAfter)
    {
        velko_runner::RunConfig c;
        for (int i = 0; i < 2; ++i) {
            velko_runner::DeviceConfig d;
            d.dataId = i == 0 ? kLive : kDead;
            d.line.port = ports[i];
            d.intervalMs = 30;
            d.timeoutMs = 60;
            d.offlineAfter = offlineAfter;
            c.devices.push_back(d);
        }
        c.defaultPlugin = VELKO_PLUGIN_PATH;
        c.historyPath = dir.file("history.db");
        c.rounds = rounds;
        return c;
    }

    // Picks one device's state changes out of the sink in the order recorded, since both lines
    // write to the same sink.
    std::vector<velko_runner::StateEvent> statesOf(std::uint32_t id) const
    {
        std::vector<velko_runner::StateEvent> out;
        for (const auto& e : sink.states()) {
            if (e.dataId == id) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Each test creates its runner as a local, so it is gone before these members are destroyed.
    e2e::TempDir dir;
    velko_sim::MeterModel models[2] = {velko_sim::MeterModel(1), velko_sim::MeterModel(1)};
    std::unique_ptr<velko_sim::SimServer> sims[2];
    std::string ports[2];
    e2e::CapturedSink sink;
};

TEST_F(DeviceStates, ADeadMeterGoesOfflineAndDoesNotHoldUpTheRounds)
{
    // Three rounds, offline after two failed ones.
    Runner runner(config(3, 2), {&sink});
    runner.start();
    ASSERT_TRUE(runner.waitUntil([&] { return runner.finished(); }, kWait))
        << "the run ends though one meter never answers";
    // The live device completes all its rounds although the other one keeps failing.
    EXPECT_EQ(runner.completedRounds(kLive), 3u);
    EXPECT_EQ(runner.state(kLive), velko_runner::DeviceState::Online);
    EXPECT_EQ(runner.completedRounds(kDead), 0u);
    EXPECT_EQ(runner.state(kDead), velko_runner::DeviceState::Offline);
    // Two failed rounds make it offline; the next round is skipped, the one
    // after is its probe, and three rounds offline end it.
    EXPECT_EQ(runner.failedRounds(kDead), 3u);

    const auto live = statesOf(kLive);
    // Only the change to online: the runner has not been stopped yet, which would add a change to
    // offline.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].state, velko_runner::DeviceState::Online);
    const auto dead = statesOf(kDead);
    ASSERT_EQ(dead.size(), 1u) << "one line per change, not per failed round";
    EXPECT_EQ(dead[0].state, velko_runner::DeviceState::Offline);
    // The count at the moment of the change, which is why it is 2 while failedRounds() has gone on
    // to 3.
    EXPECT_EQ(dead[0].failed, 2u);
    EXPECT_NE(dead[0].reason.find("read 0+5"), std::string::npos) << dead[0].reason;
    EXPECT_TRUE(sink.hasEvent("device 202 offline after 2 failed rounds: read 0+5"));
    // No round event may come from the dead device, not even one marked as failed or offline.
    for (const auto& r : sink.roundEvents()) {
        EXPECT_EQ(r.dataId, kLive);
        EXPECT_EQ(r.state, velko_runner::DeviceState::Online);
    }
}

TEST_F(DeviceStates, AMeterThatAnswersAgainComesBackOnline)
{
    // No round limit, so the test decides when each change happens; offline after three failed
    // rounds.
    Runner runner(config(0, 3), {&sink});
    runner.start();
    // Each wait must end before the meter is switched again, otherwise a change could be skipped
    // and the sequence below would differ.
    ASSERT_TRUE(runner.waitUntil(
        [&] { return runner.state(kDead) == velko_runner::DeviceState::Offline; }, kWait));
    EXPECT_GE(runner.failedRounds(kDead), 3u);
    sims[1]->setSilent(false);
    ASSERT_TRUE(runner.waitUntil(
        [&] { return runner.state(kDead) == velko_runner::DeviceState::Online; }, kWait));
    sims[1]->setSilent(true);
    ASSERT_TRUE(runner.waitUntil(
        [&] { return runner.state(kDead) == velko_runner::DeviceState::Offline; }, kWait));
    // The dead device is already offline at this point, so stopping adds no fourth change for it.
    runner.stop();
    runner.join();
    std::vector<velko_runner::DeviceState> seen;
    for (const auto& e : statesOf(kDead)) {
        seen.push_back(e.state);
    }
    EXPECT_EQ(seen, (std::vector<velko_runner::DeviceState>{velko_runner::DeviceState::Offline,
                                                            velko_runner::DeviceState::Online,
                                                            velko_runner::DeviceState::Offline}));
    // Index 2 is the second change to offline. A counter carried over from the first spell would
    // give more than 3.
    EXPECT_EQ(statesOf(kDead)[2].failed, 3u) << "counted afresh after it came back";
    // The other meter stayed online until the host stopped.
    ASSERT_EQ(statesOf(kLive).size(), 2u);
    EXPECT_EQ(statesOf(kLive)[0].state, velko_runner::DeviceState::Online);
    EXPECT_EQ(statesOf(kLive)[1].state, velko_runner::DeviceState::Offline);
    EXPECT_EQ(statesOf(kLive)[1].reason, "velko-host stopped");
}

// Meters on lines of their own, for reloads that move devices around.
class Reload : public e2e::RunnerTest {
protected:
    // Builds three lines, each with its own simulated meter; the tests refer to them by index 0 to
    // 2.
    Reload()
    {
        for (int i = 0; i < 3; ++i) {
            lines.push_back(std::make_unique<e2e::SimLine>(1));
        }
    }
    // Builds the device from the base class's defaults and the port of the given line. The
    // qualified name is needed because this function hides the base's. Calling it twice with the
    // same arguments gives equal settings, which is what lets a reload see a device as unchanged.
    velko_runner::DeviceConfig device(std::uint32_t id, int line)
    {
        velko_runner::DeviceConfig d =
            RunnerTest::device(id, lines[static_cast<std::size_t>(line)]->port);
        d.intervalMs = 30;
        d.timeoutMs = 100;
        return d;
    }
    velko_sim::SimServer& sim(int line) { return *lines[static_cast<std::size_t>(line)]->server; }

    // Held through pointers, so a SimLine stays at its address when the vector grows.
    std::vector<std::unique_ptr<e2e::SimLine>> lines;
};

// One reload does all four things at once: device 1 is kept, 2 removed, 3 added and 4 changed. The
// rest of the test shows that each of them then polls, or no longer does.
TEST_F(Reload, AddsRemovesAndChangesDevicesWhileTheOthersPollOn)
{
    Runner runner(config({device(1, 0), device(2, 1), device(4, 2)}), {&sink});
    runner.start();
    // Devices 1 and 4 have completed rounds before the reload, so 4 has a record to be restored
    // from.
    ASSERT_TRUE(reaches(runner, 1, 2));
    ASSERT_TRUE(reaches(runner, 4, 2));

    // 1 stays as it is, 2 goes, 3 comes on 2's line, 4 gets a new interval.
    auto changed = device(4, 2);
    changed.intervalMs = 40;
    // A device set up anew would count from 0 again, so falling below this value would give it
    // away.
    const unsigned long before = runner.completedRounds(1);
    const auto summary = runner.reload(config({device(1, 0), device(3, 1), changed}));
    EXPECT_EQ(summary.added, 1u);
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(summary.changed, 1u);
    EXPECT_EQ(summary.unchanged, 1u);
    EXPECT_EQ(runner.dataIds(), (std::vector<std::uint32_t>{1, 3, 4}));
    // A removed device is unknown to the runner; asking for it throws instead of returning 0.
    EXPECT_THROW(runner.completedRounds(2), std::out_of_range);
    EXPECT_GE(runner.completedRounds(1), before) << "the unchanged device was not set up anew";

    ASSERT_TRUE(reaches(runner, 3, 2));
    ASSERT_TRUE(reaches(runner, 4, 2));
    ASSERT_TRUE(reaches(runner, 1, before + 3));
    EXPECT_FALSE(runner.finished());
    // Taken after the reload. Device 3 now polls on the line device 2 had, so its two further
    // rounds leave time for a stray row of device 2 to appear.
    const std::size_t rounds2 = runner.history()->count(2);
    const std::size_t rounds1 = runner.history()->count(1);
    ASSERT_TRUE(reaches(runner, 3, runner.completedRounds(3) + 2));
    EXPECT_EQ(runner.history()->count(2), rounds2) << "the removed device is no longer polled";
    // Device 1 keeps saving; on a busy machine one of its rounds may time out, so wait for
    // its next saved row instead of assuming one fell within device 3's two rounds.
    EXPECT_TRUE(runner.waitUntil([&] { return runner.history()->count(1) > rounds1; }, kWait));
    runner.stop();
    runner.join();
    EXPECT_TRUE(sink.hasEvent("device 4 restored the record of "))
        << "the changed device starts from its last record";
}

// An output that breaks (stdout a closed pipe) on device 1's line thread
// while a reload is moving the lines: broken() holds that thread until the
// reload is past the move, and the reload waits in its restore notice for
// what the line thread does then.
class BreaksDuringReload : public velko_runner::Sink {
public:
    // Handles round events only. A replayed round is the sign that the reload has reached its
    // restore step; any other round is counted for armWhenBothPolled().
    void write(const velko_events::Event& event) override
    {
        const auto* round = std::get_if<velko_runner::RoundEvent>(&event);
        if (round == nullptr) {
            return;
        }
        const velko_runner::RoundEvent& e = *round;
        std::unique_lock<std::mutex> lock(mutex_);
        if (e.replayed) {
            // The reload, with the lines moved out of place: let the held line
            // thread find the output broken, and give it time to act on it.
            released_ = true;
            changed_.notify_all();
            // Unlocked before the sleep, because the held thread needs the mutex to return from
            // its wait; sleeping with the lock would keep it held the whole time.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        if (e.dataId == 1) {
            // Remembers which thread polls device 1, so that broken() can tell it from the others.
            lineOne_ = std::this_thread::get_id();
        }
        ++rounds_[e.dataId];
        changed_.notify_all();
    }
    // Answers false until the test arms it. From then on the first call on device 1's thread
    // blocks until write() sees the replayed round, and returns true. Other threads are not
    // blocked and get true only after the release. It is const, so the members it changes are
    // mutable.
    bool broken() const override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || std::this_thread::get_id() != lineOne_) {
            return released_;
        }
        held_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, so write() and waitHeld() can go on meanwhile. If released_
        // is already true, it returns at once.
        changed_.wait(lock, [this] { return released_; });
        return true;
    }
    // Both devices polled twice; from then on device 1's line is held.
    void armWhenBothPolled()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Device 2 must have finished rounds too: without a saved record the reload would have
        // nothing to replay, and the held thread would not be released.
        changed_.wait(lock, [this] { return rounds_[1] >= 2 && rounds_[2] >= 2; });
        armed_ = true;
    }
    // Returns once device 1's thread is inside broken(), so the reload is sure to start with that
    // thread held.
    void waitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint32_t, int> rounds_;
    // A default-constructed id matches no running thread, so nobody is held before device 1's
    // first round.
    std::thread::id lineOne_;
    bool armed_ = false;
    mutable bool held_ = false;
    bool released_ = false;
};

TEST_F(Reload, AnOutputThatBreaksOnALineThreadDuringAReloadStopsTheRunner)
{
    BreaksDuringReload out;
    Runner runner(config({device(1, 0), device(2, 1)}), {&out});
    runner.start();
    // The order matters: arm, wait until the thread is held, then reload. Reloading earlier could
    // pass the restore step before the thread is in place.
    out.armWhenBothPolled();
    out.waitHeld();
    // Device 2 changes: its line stops and it is set up anew, restored from
    // the history; device 1's line is kept, its place in the list moved.
    auto changed = device(2, 1);
    // The new interval is what makes the reload treat device 2 as changed and so restore it.
    changed.intervalMs = 40;
    runner.reload(config({device(1, 0), changed}));
    // The broken output must end the whole run, also for the line that was just set up; the wait
    // is bounded, so a lost stop shows as a failure here.
    EXPECT_TRUE(runner.waitUntil([&] { return runner.finished(); }, kWait));
    runner.stop();
    runner.join();
}

TEST_F(Reload, ADeviceThatCannotBeSetUpKeepsTheRunningConfiguration)
{
    Runner runner(config({device(1, 0)}), {&sink});
    runner.start();
    ASSERT_TRUE(reaches(runner, 1, 1));
    auto broken = device(2, 1);
    // Names a library that does not exist in the temporary directory, so this device cannot be set
    // up.
    broken.plugin = dir.file("libnothing.so");
    auto movedAway = device(1, 2);  // would move device 1 if the reload went through
    try {
        // The device that could be moved stands before the broken one, so the refusal has to leave
        // device 1 alone as well.
        runner.reload(config({movedAway, broken}));
        FAIL() << "reloaded";
    } catch (const velko_runner::RunnerError& e) {
        EXPECT_NE(std::string(e.what()).find("the running configuration is kept"),
                  std::string::npos)
            << e.what();
    }
    // Device 2 must not be left behind in the list after the refused reload.
    EXPECT_EQ(runner.dataIds(), (std::vector<std::uint32_t>{1}));
    const unsigned long now = runner.completedRounds(1);
    EXPECT_TRUE(reaches(runner, 1, now + 2)) << "device 1 polls on its line as before";
    EXPECT_EQ(sim(2).requests(), 0u) << "nothing was moved to the other line";
}

// A reload that adds a device on an adapter not plugged in is taken: the
// device is offline with the reason at once, the running one polls on.
TEST_F(Reload, ADeviceOnAnAbsentLineIsAddedOffline)
{
    Runner runner(config({device(1, 0)}), {&sink});
    runner.start();
    ASSERT_TRUE(reaches(runner, 1, 1));
    auto absent = device(5, 1);
    // A path in the temporary directory that nothing creates, so opening the line fails.
    absent.line.port = dir.file("no-such-tty");
    const auto done = runner.reload(config({device(1, 0), absent}));
    EXPECT_EQ(done.added, 1u);
    EXPECT_EQ(runner.dataIds(), (std::vector<std::uint32_t>{1, 5}));
    // Checked right after the reload without waiting: the state must not depend on failed rounds
    // adding up.
    EXPECT_EQ(runner.state(5), velko_runner::DeviceState::Offline);
    const unsigned long now = runner.completedRounds(1);
    EXPECT_TRUE(reaches(runner, 1, now + 2)) << "device 1 polls on its line as before";
    runner.stop();
    runner.join();
    // The event names the port and then gives the cause after the colon; the cause itself is left
    // open, as its wording depends on the system.
    EXPECT_TRUE(sink.hasEvent("device 5 offline: line " + absent.line.port +
                              " cannot be opened: "))
        << "offline at once, with the reason";
    EXPECT_EQ(runner.completedRounds(5), 0u);
}

}  // namespace
