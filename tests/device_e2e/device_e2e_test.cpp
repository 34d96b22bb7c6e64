// The device end to end through the recording host: configured from files,
// polled round after round by the host's line loop, raising and clearing
// threshold alarms, acknowledging register writes and handing out its
// snapshot.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_workdir.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kPhaseAVoltage = 0x0100;  // 1/100 V
constexpr int kPhaseBVoltage = 0x0101;  // 1/100 V
constexpr int kReadBackCode = 1000;     // any code the device passes on to the host

// Tests set registers in regs_, run rounds against them and then read what the recording host was
// told. Write outcomes are read back through the device's control interface, as a host program
// would see them.
class DeviceE2ETest : public testing::Test {
protected:
    // The meter: registers by address, every other register reads 0.
    RegisterValue meter() const
    {
        // Looks regs_ up at the time of each read, so a change between rounds takes effect at
        // once. It captures this and must not outlive the fixture.
        return [this](int reg) {
            const auto it = regs_.find(reg);
            return it == regs_.end() ? std::uint16_t{0} : it->second;
        };
    }

    // Rounds are stamped in whole seconds and the snapshot is rebuilt only for
    // a new round time, so each evaluated round must end in a later second.
    void runRoundInANewSecond()
    {
        const boost::posix_time::ptime last = fx_.dev->RoundTime();
        // Before the first round there is no round time and nothing to wait for. An equal second
        // still waits, so this can take up to about a second per round.
        while (!last.is_not_a_date_time() &&
               boost::posix_time::second_clock::local_time() <= last) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        StdoutCapture quiet;
        fx_.runRound(meter());
    }

    // The file must have been written to dir_ beforehand. A failed ASSERT leaves only this
    // function, and the calling test carries on with an unconfigured device.
    void initFromFile(const std::string& path)
    {
        std::ifstream in(dir_.file(path));
        Json::Value config;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(in, config)) << reader.getFormattedErrorMessages();
        StdoutCapture quiet;
        fx_.dev->InitSetting(config);
    }

    // Uses the pass-through path, where the device puts the outcome into the first four bytes
    // before calling the host. The initial 0 is none of the outcomes expected here, -1, 1 and 3.
    std::int32_t readBackWriteOutcome()
    {
        std::int32_t outcome = 0;
        int used = 0;
        StdoutCapture quiet;
        fx_.dev->DeviceIoControl(kReadBackCode, nullptr, 0, &outcome, sizeof outcome, used);
        EXPECT_EQ(used, 4);
        return outcome;
    }

    int control(int code, const std::vector<std::uint16_t>& words)
    {
        // The words are sent as raw bytes in host order, the first being the register address.
        std::vector<unsigned char> in(words.size() * 2);
        std::memcpy(in.data(), words.data(), in.size());
        int used = 0;
        StdoutCapture quiet;
        return fx_.dev->DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                        used);
    }

    // Declared before fx_, so the directory object is constructed before the device and destroyed
    // after it.
    TempWorkDir dir_;
    DeviceFixture fx_{17};
    std::map<int, std::uint16_t> regs_;
};

TEST_F(DeviceE2ETest, ThresholdAlarmsRaiseAtTheThresholdAndClearAtTheRecoveryValue)
{
    dir_.write("device.json", R"({
        "appSetting": {"b_mode": "5"},
        "thresholdSetting": {
            "phaseA": {"ID": "SIGA", "SignalName": "A相电压", "UpValue": "230",
                       "UpReconverValue": "225", "UpAlarmLevel": "2"},
            "phaseB": {"ID": "SIGB", "SignalName": "B相电压", "LowValue": "180",
                       "LowReconverValue": "185", "LowAlarmLevel": "3"}
        }
    })");
    initFromFile("device.json");
    ASSERT_EQ(fx_.host->callsNamed("initSetting").size(), 1u);

    // The expected reports list level, signal name, signal ID with a suffix, value, message and
    // alarm state, then a last field that is 1 throughout. The suffix is 001 for the upper rule
    // and 003 for the lower.
    struct Round {
        std::uint16_t phaseA;  // 1/100 V
        std::uint16_t phaseB;
        Args upper;  // the report on the phase A upper rule
        Args lower;  // the report on the phase B lower rule
    };
    // The order matters, as alarm state carries over. Phase A is clear at 229.9, raised at exactly
    // 230, still raised at 227 because that is above 225, and cleared at exactly 225. Phase B
    // mirrors this: raised at 179, held at 180 and 184.5, cleared at 185. The text 229.899994 is
    // 229.9 in single precision.
    const Round rounds[] = {
        {22990,
         17900,
         {"2", "A相电压", "SIGA001", "229.899994", "", "false", "1"},
         {"3", "B相电压", "SIGB003", "179", "当前值179低于阈值:180", "true", "1"}},
        {23000,
         18000,
         {"2", "A相电压", "SIGA001", "230", "当前值230高于阈值:230", "true", "1"},
         {"3", "B相电压", "SIGB003", "180", "当前值180低于阈值:180", "true", "1"}},
        {22700,
         18450,
         {"2", "A相电压", "SIGA001", "227", "当前值227高于阈值:230", "true", "1"},
         {"3", "B相电压", "SIGB003", "184.5", "当前值184.5低于阈值:180", "true", "1"}},
        {22500,
         18500,
         {"2", "A相电压", "SIGA001", "225", "", "false", "1"},
         {"3", "B相电压", "SIGB003", "185", "", "false", "1"}},
    };
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.phaseA);
        // Forgets the previous round's calls, so the counts below are for one round.
        fx_.host->clear();
        regs_[kPhaseAVoltage] = r.phaseA;
        regs_[kPhaseBVoltage] = r.phaseB;
        runRoundInANewSecond();
        const auto checks = fx_.host->callsNamed("checkThresholdBool");
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_EQ(checks[0].args, r.upper);
        EXPECT_EQ(checks[1].args, r.lower);
        EXPECT_EQ(fx_.host->callsNamed("sendSP").size(), 1u);
        EXPECT_EQ(fx_.host->callsNamed("saveDeviceHistory").size(), 1u);
    }
}

TEST_F(DeviceE2ETest, RuleFileNamesAreCheckedEveryRound)
{
    // The device already exists here, so the rule file can only be picked up after construction;
    // it has to be in place before the configuration and the round.
    dir_.write("ini/velko.ini", "[AI]\nA相电压=SIG00000001,A相过压\n[ALARM]\nX=1\n");
    dir_.write("device.json", R"({"appSetting": {"b_mode": "1"}})");
    initFromFile("device.json");
    regs_[kPhaseAVoltage] = 23150;
    runRoundInANewSecond();
    // In mode 1 the report arrives as checkThreshold, whereas the mode 5 test gets
    // checkThresholdBool. The value is 23150 / 100 = 231.5.
    const auto checks = fx_.host->callsNamed("checkThreshold");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].args, (Args{"SIG60000101", "A相过压", "231.5", "1"}));
}

TEST_F(DeviceE2ETest, SingleWriteAcknowledgementReadsBack)
{
    runRoundInANewSecond();
    EXPECT_EQ(readBackWriteOutcome(), -1) << "no write yet";

    ASSERT_EQ(control(206, {0x0020, 260}), 0);
    EXPECT_EQ(readBackWriteOutcome(), -1) << "pending until the echo";
    fx_.answerNext(meter());  // the meter echoes the value written
    EXPECT_EQ(readBackWriteOutcome(), 1);

    ASSERT_EQ(control(206, {0x0020, 261}), 0);
    EXPECT_EQ(readBackWriteOutcome(), -1) << "a new write clears the old outcome";
    // Taken by hand instead of through answerNext, so that the reply can be a wrong one: it echoes
    // 260 where 261 was written, which gives outcome 3.
    const SPModbus::Request r = fx_.dev->TakeRequest();
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{261}));
    fx_.dev->DeliverReply({260});
    EXPECT_EQ(readBackWriteOutcome(), 3);

    // Polling goes on with a fresh cycle after the write.
    fx_.host->clear();
    runRoundInANewSecond();
    // Seven reads make up a full cycle, so the write did not leave polling stuck or starting
    // halfway.
    EXPECT_EQ(fx_.host->callsNamed("read").size(), 7u);
    EXPECT_EQ(fx_.host->callsNamed("sendSP").size(), 1u);
    EXPECT_EQ(readBackWriteOutcome(), 3) << "rounds leave the outcome alone";
}

TEST_F(DeviceE2ETest, MultipleWriteAcknowledgementReadsBack)
{
    // One address and three values, so the acknowledgement must report 3 registers.
    ASSERT_EQ(control(210, {0x0030, 1000, 1001, 1002}), 0);
    fx_.answerNext(meter());  // 16 and the count
    EXPECT_EQ(readBackWriteOutcome(), 1);

    ASSERT_EQ(control(210, {0x0030, 1000, 1001}), 0);
    fx_.dev->TakeRequest();
    // Two registers were written but the reply counts three, hence outcome 3.
    fx_.dev->DeliverReply({16, 3});
    EXPECT_EQ(readBackWriteOutcome(), 3);
}

TEST_F(DeviceE2ETest, SnapshotHandOutHoldsEveryKeyOfTheLastRound)
{
    regs_[kPhaseAVoltage] = 23000;
    runRoundInANewSecond();

    std::vector<char> out(16384);
    int used = 0;
    {
        StdoutCapture quiet;
        ASSERT_EQ(fx_.dev->DeviceIoControl(801, nullptr, 0, out.data(),
                                           static_cast<int>(out.size()), used),
                  0);
    }
    ASSERT_GT(used, 0);
    // Built from the used length because the text comes without a terminating NUL.
    const std::string text(out.data(), static_cast<std::size_t>(used));
    EXPECT_EQ(text.back(), '\n');
    Json::Value parsed;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(text, parsed));
    ASSERT_TRUE(parsed.isObject());
    EXPECT_EQ(parsed.size(), 84u);
    EXPECT_EQ(parsed["A相电压"].asDouble(), 230.0);
    EXPECT_EQ(parsed["A相过压报警"].asString(), "未过压");

    const Json::Value* live = nullptr;
    {
        StdoutCapture quiet;
        ASSERT_EQ(fx_.dev->DeviceIoControl(803, nullptr, 0, &live, sizeof live, used), 0);
    }
    ASSERT_EQ(live, &fx_.dev->valueJson_);
    // The snapshot is shared with the rebuild, so it is read under its mutex. No round runs
    // between the two control calls, which is why text and live value can be compared whole.
    std::lock_guard<std::mutex> lock(fx_.dev->recordMutex_);
    EXPECT_EQ(*live, parsed) << "the text is the live snapshot";
}

TEST_F(DeviceE2ETest, ValueQueryFollowsTheRounds)
{
    // Turns the exception into its text. Only std::out_of_range is caught; another type would fail
    // the test.
    auto message = [this] {
        try {
            fx_.dev->Get_Value(0, "A相电压");
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // The same query is refused both times, and the message tells why: no data before the first
    // round, an unsupported variable after it, although the snapshot has a key of that name.
    EXPECT_EQ(message(), "数据未就绪");
    runRoundInANewSecond();
    EXPECT_EQ(message(), "不支持变量");
}

}  // namespace
