// Threshold evaluation: the hysteresis sequences a rule goes through with the
// exact texts the host receives, the number text, the template id, and the
// analog-report decision with its template copy and period.
#include "alarms/threshold_eval.h"
#include "base/number_text.h"
#include "tests/support/device_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

using alarms::alarmTemplateId;
using alarms::analogReportDue;
using base::numberText;

// Checks the threshold and analog-report rules from plain functions up to whole device calls.
// Number texts and template ids are compared as tables of values. The threshold sequences and some
// report tests run on a DeviceFixture: a test fills a rule or settings map, calls the device under
// recordMutex_ and then reads the calls the host recorded. All rounds of a sequence use one rule,
// so the active flag left by one round is the starting point of the next. The report decision is
// tested first with a clock value passed in, then through the device, which reads the real clock.
struct TextCase {
    float value;
    const char* text;
};

class NumberText : public testing::TestWithParam<TextCase> {};

TEST_P(NumberText, IsTheNineDigitShortestForm)
{
    EXPECT_EQ(numberText(GetParam().value), GetParam().text);
}

// Nine significant digits are enough to tell two different floats apart, so a value that is not
// exact in binary shows its tail: 220.1F gives 220.100006, while 231.5F is exact and stays short.
// 1e10 switches to the exponent form while 65535 is written out, and a NaN keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Floats, NumberText,
    testing::Values(TextCase{231.5F, "231.5"}, TextCase{230.0F, "230"},
                    TextCase{220.1F, "220.100006"}, TextCase{1e10F, "1e+10"},
                    TextCase{229.9F, "229.899994"}, TextCase{0.1F, "0.100000001"},
                    TextCase{0.0F, "0"}, TextCase{-0.5F, "-0.5"}, TextCase{65535.0F, "65535"},
                    TextCase{std::numeric_limits<float>::quiet_NaN(), "nan"},
                    TextCase{-std::numeric_limits<float>::quiet_NaN(), "-nan"},
                    TextCase{std::numeric_limits<float>::infinity(), "inf"},
                    TextCase{-std::numeric_limits<float>::infinity(), "-inf"}));

TEST(AlarmTemplateId, ReplacesTheFourthAndNinthCharactersThatExist)
{
    // Index 3 becomes '6' and index 8 becomes '1', each where the string reaches that far.
    // "0123456789" turns into "0126456719", the eight-character row changes at index 3 alone, and
    // three characters pass unchanged. The second row already holds both characters, so converting
    // a converted id changes nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"0123456789", "0126456719"},
        {"xxx6xxxx1yy", "xxx6xxxx1yy"},
        {"ABCDEFGHI", "ABC6EFGH1"},
        {"ABCDEFGH", "ABC6EFGH"},
        {"ABCD", "ABC6"},
        {"ABC", "ABC"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alarmTemplateId(c.first), c.second) << c.first;
    }
}

// One rule evaluated round after round on a device whose snapshot holds the
// value under the rule's display name.
struct Round {
    float value;
    // The state expected after this round, checked both in the host call and in the rule stored in
    // the table.
    bool active;
    const char* valueText;
    // Empty whenever active is false. A held alarm still carries a text, built from the current
    // value and not from the value that raised it.
    const char* message;
};

// One rule and the ordered rounds it goes through. The first round starts inactive; each later one
// starts from the flag the round before it left, so rounds cannot be reordered or removed on their
// own.
struct Sequence {
    const char* name;
    bool isUpper;
    float threshold;
    float recoverValue;
    std::vector<Round> rounds;
};

// GoogleTest finds this overload by argument type and prints the name on failure; without it the
// parameter would be shown as raw bytes.
void PrintTo(const Sequence& s, std::ostream* os)
{
    *os << s.name;
}

class Hysteresis : public testing::TestWithParam<Sequence> {};

TEST_P(Hysteresis, ReportsEveryRoundWithItsStateAndMessage)
{
    const Sequence& s = GetParam();
    DeviceFixture f;
    // Bound by reference, so the rule added below lands in the device's own map and the flag read
    // back is the one the device wrote.
    auto& table = s.isUpper ? f.dev->upThresholdMap_ : f.dev->lowThresholdMap_;
    // The members are the id, the threshold, the recovery value, the active flag and the level, in
    // that order.
    table["A相电压"] = ThresholdRule{"SIG001", s.threshold, s.recoverValue, false, 2};
    for (const Round& r : s.rounds) {
        // Drops the calls of the previous round so that the count below belongs to this value
        // alone.
        f.host->clear();
        {
            std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
            // Widening a float to double is exact, so 229.9F arrives with its true value and is
            // reported as 229.899994, not 229.9.
            f.dev->valueJson_["A相电压"] = static_cast<double>(r.value);
            f.dev->CheckSignalThresholdMap(table, s.isUpper);
        }
        const auto calls = f.host->calls();
        // ASSERT stops the test here because calls[0] needs an entry. One call is expected in each
        // round, even when the state did not change or the rule is inactive.
        ASSERT_EQ(calls.size(), 1u) << "value " << r.value;
        EXPECT_EQ(calls[0].name, "checkThresholdBool");
        EXPECT_EQ(calls[0].args,
                  (std::vector<std::string>{"2", "A相电压", "SIG001", r.valueText, r.message,
                                            r.active ? "true" : "false", "1"}))
            << "value " << r.value;
        EXPECT_EQ(std::get<kRuleActive>(table["A相电压"]), r.active) << "value " << r.value;
    }
}

// Ordered comparisons with NaN are false, so it meets neither the raise nor the clear condition
// and the flag stays as it was.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// With threshold 230 and recovery 225, an upper rule raises at 230, holds at 227 and clears at
// 225; 226 keeps whichever state it finds. Lower rules mirror this. When recovery lies on or
// beyond the threshold, one value can meet both conditions, as 232 does with threshold 230 and
// recovery 235. The raise condition then wins, so the alarm holds instead of alternating between
// rounds, and it clears once the value leaves the threshold side, here at 229.
INSTANTIATE_TEST_SUITE_P(
    Rules, Hysteresis,
    testing::Values(Sequence{"UpperRaisesAtThresholdClearsAtRecovery",
                             true,
                             230.0F,
                             225.0F,
                             {{229.9F, false, "229.899994", ""},
                              {230.0F, true, "230", "当前值230高于阈值:230"},
                              {227.0F, true, "227", "当前值227高于阈值:230"},
                              {225.0F, false, "225", ""}}},
                    Sequence{"LowerRaisesAtThresholdClearsAtRecovery",
                             false,
                             180.0F,
                             185.0F,
                             {{181.0F, false, "181", ""},
                              {180.0F, true, "180", "当前值180低于阈值:180"},
                              {184.5F, true, "184.5", "当前值184.5低于阈值:180"},
                              {185.0F, false, "185", ""},
                              {182.0F, false, "182", ""}}},
                    Sequence{"UpperBetweenRecoveryAndThresholdKeepsTheState",
                             true,
                             230.0F,
                             225.0F,
                             {{226.0F, false, "226", ""},
                              {231.0F, true, "231", "当前值231高于阈值:230"},
                              {225.5F, true, "225.5", "当前值225.5高于阈值:230"},
                              {200.0F, false, "200", ""},
                              {229.0F, false, "229", ""}}},
                    Sequence{"NaNNeitherRaisesNorClears",
                             true,
                             230.0F,
                             225.0F,
                             {{kNaN, false, "nan", ""},
                              {240.0F, true, "240", "当前值240高于阈值:230"},
                              {kNaN, true, "nan", "当前值nan高于阈值:230"},
                              {200.0F, false, "200", ""}}},
                    Sequence{"UpperRecoveryOnTheThresholdHoldsOnIt",
                             true,
                             230.0F,
                             230.0F,
                             {{230.0F, true, "230", "当前值230高于阈值:230"},
                              {230.0F, true, "230", "当前值230高于阈值:230"},
                              {231.0F, true, "231", "当前值231高于阈值:230"},
                              {229.990005F, false, "229.990005", ""},
                              {229.990005F, false, "229.990005", ""},
                              {230.0F, true, "230", "当前值230高于阈值:230"}}},
                    Sequence{"UpperRecoveryAboveTheThresholdClearsOnlyBelowIt",
                             true,
                             230.0F,
                             235.0F,
                             {{232.0F, true, "232", "当前值232高于阈值:230"},
                              {232.0F, true, "232", "当前值232高于阈值:230"},
                              {236.0F, true, "236", "当前值236高于阈值:230"},
                              {229.0F, false, "229", ""},
                              {229.0F, false, "229", ""},
                              {230.0F, true, "230", "当前值230高于阈值:230"}}},
                    Sequence{"LowerRecoveryOnTheThresholdHoldsOnIt",
                             false,
                             180.0F,
                             180.0F,
                             {{180.0F, true, "180", "当前值180低于阈值:180"},
                              {180.0F, true, "180", "当前值180低于阈值:180"},
                              {180.5F, false, "180.5", ""},
                              {180.5F, false, "180.5", ""}}},
                    Sequence{"LowerRecoveryBelowTheThresholdClearsOnlyAboveIt",
                             false,
                             180.0F,
                             175.0F,
                             {{178.0F, true, "178", "当前值178低于阈值:180"},
                              {178.0F, true, "178", "当前值178低于阈值:180"},
                              {174.0F, true, "174", "当前值174低于阈值:180"},
                              {181.0F, false, "181", ""},
                              {181.0F, false, "181", ""}}},
                    Sequence{
                        "FloatTextsInValueAndMessage",
                        true,
                        220.1F,
                        219.0F,
                        {{220.1F, true, "220.100006", "当前值220.100006高于阈值:220.100006"}}}),
    [](const testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST(CheckSignalThresholdMap, SkipsNamesWithoutANumberAndKeepsTheirState)
{
    DeviceFixture f;
    auto& table = f.dev->upThresholdMap_;
    table["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, true, 2};
    // A true read as 1, or a null read as 0, would reach a threshold of 0, so such a conversion
    // would show up as an extra host call.
    table["A相过压报警"] = ThresholdRule{"SIG002", 0.0F, 0.0F, true, 2};
    table["空值"] = ThresholdRule{"SIG003", 0.0F, 0.0F, true, 2};
    table["没有"] = ThresholdRule{"SIG004", 0.0F, 0.0F, true, 2};
    // The one rule with a number behind it, placed to prove that the skipped names do not stop the
    // pass.
    table["B相电压"] = ThresholdRule{"SIG005", 230.0F, 225.0F, false, 1};
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        f.dev->valueJson_["A相电压"] = "过压报警";
        f.dev->valueJson_["A相过压报警"] = true;
        f.dev->valueJson_["空值"] = Json::Value();
        f.dev->valueJson_["B相电压"] = 100.0;
        f.dev->CheckSignalThresholdMap(table, true);
        // The non-const operator[] of jsoncpp creates a null member for an unknown name, so a
        // lookup through it would leave a trace here.
        EXPECT_FALSE(f.dev->valueJson_.isMember("没有")) << "the lookup adds nothing";
    }
    const auto calls = f.host->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(2), "SIG005");
    // These rules started active, so a skipped name that was wrongly cleared would be seen.
    for (const char* name : {"A相电压", "A相过压报警", "空值", "没有"}) {
        EXPECT_TRUE(std::get<kRuleActive>(table[name])) << name;
    }
}

TEST(CheckSignalThresholdMap, VisitsRulesInByteOrderOfTheirNames)
{
    DeviceFixture f;
    auto& table = f.dev->lowThresholdMap_;
    for (const char* name : {"频率", "B相电压", "A相电压", "总有功功率"}) {
        // The name doubles as the id. A value of 5 is above both the lower threshold 1 and the
        // recovery 2, so no rule raises, yet each still makes one host call, and those calls give
        // the order.
        table[name] = ThresholdRule{name, 1.0F, 2.0F, false, 1};
    }
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        for (const char* name : {"频率", "B相电压", "A相电压", "总有功功率"}) {
            f.dev->valueJson_[name] = 5.0;
        }
        f.dev->CheckSignalThresholdMap(table, false);
    }
    std::vector<std::string> order;
    for (const auto& c : f.host->calls()) {
        order.push_back(c.args.at(1));
    }
    // UTF-8 bytes: 'A' < 'B' < 总 (E6 80) < 频 (E9 A2).
    EXPECT_EQ(order, (std::vector<std::string>{"A相电压", "B相电压", "总有功功率", "频率"}));
}

// The analog-report decision at fixed clock values.
SMDVDevice::BAOSetting periodOnly(float minutes, std::uint32_t lastReportTime)
{
    // Zeroed first, which leaves the absolute and percent checks off, so the period alone can make
    // a report due.
    SMDVDevice::BAOSetting s{};
    s.periodEnable = true;
    s.periodMinutes = minutes;
    s.lastReportTime = lastReportTime;
    return s;
}

TEST(AnalogReportDue, PeriodIsComparedToTheSecondAtPresentDayClockValues)
{
    // At 1.7e9 s single precision steps by 128 s: it would call the first
    // case not due (two minutes late) and the second due (early).
    EXPECT_TRUE(analogReportDue(periodOnly(5.0F, 1700000000u - 301u), 0.0F, 1700000000));
    // In single precision 1700000065 rounds to 1700000128 and the last report, 1699999766, to
    // 1699999744. The difference would be 384 s instead of the true 299 s, past the 300 s period.
    EXPECT_FALSE(analogReportDue(periodOnly(5.0F, 1700000065u - 299u), 0.0F, 1700000065));
    EXPECT_FALSE(analogReportDue(periodOnly(5.0F, 1700000000u - 300u), 0.0F, 1700000000))
        << "strict";
    // Half a minute is 30 s and 31 s have passed. The clock value exceeds 2147483647, so times
    // beyond a signed 32-bit count are covered too.
    EXPECT_TRUE(analogReportDue(periodOnly(0.5F, 4000000000u), 0.0F, 4000000031));
    EXPECT_FALSE(analogReportDue(periodOnly(kNaN, 0u), 0.0F, 1700000000));
    // A last report at time 0 is long overdue at this clock value, so the cleared flag is what
    // keeps the result false.
    SMDVDevice::BAOSetting off = periodOnly(5.0F, 0u);
    off.periodEnable = false;
    EXPECT_FALSE(analogReportDue(off, 0.0F, 1700000000));
}

TEST(AnalogReportDue, BandsAreStrict)
{
    SMDVDevice::BAOSetting s{};
    s.absEnable = true;
    s.absDelta = 5.0F;
    s.lastReportValue = 220.0F;
    EXPECT_FALSE(analogReportDue(s, 225.0F, 0));
    EXPECT_FALSE(analogReportDue(s, 215.0F, 0));
    EXPECT_TRUE(analogReportDue(s, 225.5F, 0));
    EXPECT_TRUE(analogReportDue(s, 214.5F, 0));
    EXPECT_FALSE(analogReportDue(s, kNaN, 0));

    // Ten percent of the last value 200 is 20, which puts the edges at 180 and 220; the edges
    // themselves are not reported.
    SMDVDevice::BAOSetting p{};
    p.percentEnable = true;
    p.percentDelta = 10.0F;
    p.lastReportValue = 200.0F;
    EXPECT_FALSE(analogReportDue(p, 220.0F, 0));
    EXPECT_TRUE(analogReportDue(p, 220.5F, 0));
    EXPECT_FALSE(analogReportDue(p, 180.0F, 0));
    EXPECT_TRUE(analogReportDue(p, 179.5F, 0));

    p.lastReportValue = 0.0F;
    EXPECT_TRUE(analogReportDue(p, 0.001F, 0)) << "from 0 every non-zero value is reported";
    EXPECT_TRUE(analogReportDue(p, -0.001F, 0));
    EXPECT_FALSE(analogReportDue(p, 0.0F, 0));

    p.lastReportValue = -100.0F;  // upper bound -110 lies below lower bound -90
    // The crossed bounds leave no value inside the band: -1000 is below -90, and the other four
    // are above -110.
    for (float v : {-1000.0F, -100.0F, -95.0F, 0.0F, 1000.0F}) {
        EXPECT_TRUE(analogReportDue(p, v, 0)) << v;
    }

    SMDVDevice::BAOSetting none{};
    none.absDelta = 0.0F;
    none.lastReportValue = 0.0F;
    EXPECT_FALSE(analogReportDue(none, 1e9F, 4000000000)) << "nothing enabled";
}

class AnalogReport : public testing::Test {
protected:
    // Calls the device with recordMutex_ held, as the threshold tests do, and releases it before
    // the caller looks at the result.
    bool check(const std::string& templateId, const std::string& signalId, float value)
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        return f.dev->CheckAOReport(templateId, signalId, value);
    }
    // Gives the device's own map. Its operator[] adds a zeroed entry for an unknown id, so check
    // size() or count() first where absence matters.
    std::map<std::string, SMDVDevice::BAOSetting>& settings() { return f.dev->aoSettingMap_; }
    DeviceFixture f;
};

TEST_F(AnalogReport, WithoutSettingsNothingIsReported)
{
    EXPECT_FALSE(check("0126456719", "0123456789", 1e9F));
    SMDVDevice::BAOSetting s{};
    s.absEnable = true;
    // Its delta of 0 would report almost any value, so a false result shows that an entry under
    // another id is not used.
    settings()["other"] = s;
    EXPECT_FALSE(check("0126456719", "0123456789", 1e9F));
    EXPECT_EQ(settings().size(), 1u) << "no entry is made without a template";
    EXPECT_TRUE(f.host->calls().empty());
}

TEST_F(AnalogReport, AReportRecordsValueAndTimeAndReachesTheHost)
{
    SMDVDevice::BAOSetting s{};
    s.absEnable = true;
    s.absDelta = 5.0F;
    s.lastReportValue = 220.0F;
    settings()["SIG"] = s;
    EXPECT_FALSE(check("TPL", "SIG", 225.0F));
    EXPECT_TRUE(f.host->calls().empty());
    // The device stamps the report with the real clock, so the time is checked against readings
    // taken just before and after the call.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_TRUE(check("TPL", "SIG", 225.5F));
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_EQ(settings()["SIG"].lastReportValue, 225.5F);
    EXPECT_GE(settings()["SIG"].lastReportTime, before);
    EXPECT_LE(settings()["SIG"].lastReportTime, after);
    EXPECT_EQ(f.host->names(), std::vector<std::string>{"checkAOReport"});
    EXPECT_EQ(f.host->calls().at(0).args, (std::vector<std::string>{"SIG", "225.5"}));
    // 229 is 3.5 away from the new last value 225.5, but 9 away from the old 220.
    EXPECT_FALSE(check("TPL", "SIG", 229.0F)) << "measured from the new last value";
}

TEST_F(AnalogReport, TheTemplateIsCopiedOnceWithItsLastReport)
{
    SMDVDevice::BAOSetting tmpl{};
    tmpl.absEnable = true;
    tmpl.absDelta = 5.0F;
    tmpl.lastReportValue = 100.0F;
    tmpl.lastReportTime = 12345u;
    settings()["TPL"] = tmpl;

    // 102 is within 5 of the template's 100, so nothing is reported, yet the lookup already gives
    // SIG an entry of its own.
    EXPECT_FALSE(check("TPL", "SIG", 102.0F));
    ASSERT_EQ(settings().count("SIG"), 1u);
    EXPECT_EQ(settings()["SIG"].absDelta, 5.0F);
    EXPECT_EQ(settings()["SIG"].lastReportValue, 100.0F);
    EXPECT_EQ(settings()["SIG"].lastReportTime, 12345u);

    settings()["TPL"].absDelta = 0.5F;
    settings()["TPL"].lastReportValue = 0.0F;
    // 103 is 3 away from SIG's last value 100, with delta 5. The changed template, 0.5 around 0,
    // would have reported it.
    EXPECT_FALSE(check("TPL", "SIG", 103.0F)) << "later template changes do not reach SIG";
    EXPECT_TRUE(check("TPL", "SIG", 105.5F));
    EXPECT_EQ(settings()["TPL"].lastReportValue, 0.0F) << "the template is not written";
}

TEST_F(AnalogReport, PeriodCountsFromTheLastReport)
{
    // The period is 300 s. Staying 10 s to either side of it leaves room for the real clock to
    // advance while the test runs.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    settings()["SIG"] = periodOnly(5.0F, now - 290u);
    EXPECT_FALSE(check("TPL", "SIG", 1.0F));
    settings()["SIG"] = periodOnly(5.0F, now - 310u);
    EXPECT_TRUE(check("TPL", "SIG", 1.0F));
    EXPECT_FALSE(check("TPL", "SIG", 1.0F)) << "the report restarted the period";
}

}  // namespace
