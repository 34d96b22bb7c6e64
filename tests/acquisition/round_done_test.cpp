// Round completion and cache reload, observed through the recording host:
// what a round hands to the host and in which order, in each alarm mode; what
// a failing host call leaves undone; which cached records are taken back.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// Meter registers by address; every other register reads 0.
RegisterValue image(std::map<int, std::uint16_t> regs)
{
    // The map is moved into the closure, so the returned function outlives the argument. Lookup
    // uses find because operator[] would insert and cannot be called on the const capture.
    return [regs = std::move(regs)](int reg) {
        const auto it = regs.find(reg);
        return it == regs.end() ? std::uint16_t{0} : it->second;
    };
}

// Host calls after the poll requests, i.e. those of RoundDone.
std::vector<std::string> roundCalls(const RecordingHost& host)
{
    // Only the poll's own calls are dropped and the rest keep their order, so comparing the result
    // with a full list also proves that no unexpected host call was made.
    std::vector<std::string> out;
    for (const auto& n : host.names()) {
        if (n != "refreshStatus" && n != "read") {
            out.push_back(n);
        }
    }
    return out;
}

std::vector<unsigned char> stampOf(const boost::posix_time::ptime& t)
{
    const auto s = get_ttime(t);
    return {s.begin(), s.end()};
}

// Raw 23500 therefore appears in the snapshot as 235.
constexpr std::uint16_t kPhaseAVoltage = 0x0100;  // 1/100 V
constexpr std::uint16_t kFrequency = 0x010E;      // 1/100 Hz

TEST(RoundDone, Mode5SendsResetsEvaluatesTheFourTablesInOrderThenBatchesAndSaves)
{
    DeviceFixture f;
    // The id has its top bit set and two zero bytes in the middle, so the sent bytes 11 00 00 80
    // reveal both the byte order and any loss of the high bit.
    acquisition::setDataId(f.dev->data_, 0x80000011u);
    f.dev->b_mode_ = 5;
    // The fields are signal id, threshold, recovery value, active flag and alarm level. The
    // reading 235 is above 230, so this rule is raised.
    f.dev->upThresholdMap_["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, false, 2};
    // Phase B is not in the register image and reads 0, which is not above 250, so the rule is
    // reported as clear with an empty message.
    f.dev->up2ThresholdMap_["B相电压"] = ThresholdRule{"SIG002", 250.0F, 245.0F, false, 1};
    f.dev->lowThresholdMap_["A相电压"] = ThresholdRule{"SIG003", 180.0F, 185.0F, false, 3};
    // Frequency reads 0, below 45, so a lower table raises the rule.
    f.dev->low2ThresholdMap_["频率"] = ThresholdRule{"SIG004", 45.0F, 48.0F, false, 4};
    // This member holds text in the snapshot, so the rule is skipped: no host call is made and its
    // active flag stays false.
    f.dev->low2ThresholdMap_["A相过压报警"] = ThresholdRule{"SIG005", 1.0F, 0.0F, false, 1};
    f.dev->low2ThresholdMap_["没有这个名字"] = ThresholdRule{"SIG006", 1.0F, 0.0F, false, 1};
    // Each of the four threshold checks then leaves a rule value behind, which is where the 4 in
    // the logged size comes from.
    f.host->addRuleValueOnCheck = true;
    f.host->batchResult = true;

    StdoutCapture out;
    f.runRound(image({{kPhaseAVoltage, 23500}, {kFrequency, 0}}));
    // The size is logged before the batch is cleared, so it is 4 here although ruleValues_ is
    // empty at the end of the round.
    EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 4"});

    // Six rules give four checks, since the text member and the unknown name are passed over. The
    // order is upper, second upper, lower, second lower.
    EXPECT_EQ(
        roundCalls(*f.host),
        (std::vector<std::string>{"sendSP", "reset", "checkThresholdBool", "checkThresholdBool",
                                  "checkThresholdBool", "checkThresholdBool",
                                  "doBatchCheckThreshold", "saveDeviceHistory"}));
    const auto checks = f.host->callsNamed("checkThresholdBool");
    // A wrong count must stop the test here, because the elements are indexed below.
    ASSERT_EQ(checks.size(), 4u);
    using Args = std::vector<std::string>;
    // The arguments run level, name, signal id, value text, message and state. The value is
    // printed without trailing zeros, so 235.0 becomes 235.
    EXPECT_EQ(checks[0].args,
              (Args{"2", "A相电压", "SIG001", "235", "当前值235高于阈值:230", "true", "1"}));
    EXPECT_EQ(checks[1].args, (Args{"1", "B相电压", "SIG002", "0", "", "false", "1"}));
    EXPECT_EQ(checks[2].args, (Args{"3", "A相电压", "SIG003", "235", "", "false", "1"}));
    EXPECT_EQ(checks[3].args,
              (Args{"4", "频率", "SIG004", "0", "当前值0低于阈值:45", "true", "1"}));
    EXPECT_EQ(f.host->callsNamed("doBatchCheckThreshold").at(0).args, Args{"4"});

    const auto sent = f.host->callsNamed("sendSP").at(0);
    EXPECT_EQ(sent.args, (Args{"5156", "141", "false"}));
    const auto saved = f.host->callsNamed("saveDeviceHistory").at(0);
    EXPECT_EQ(saved.args, Args{"141"});
    EXPECT_EQ(saved.bytes, sent.bytes) << "history holds what was sent";
    ASSERT_EQ(sent.bytes.size(), 141u);
    // Bytes 134 to 140 hold the seven-byte time stamp, which must be in the record before it is
    // sent.
    EXPECT_EQ(std::vector<unsigned char>(sent.bytes.begin() + 134, sent.bytes.end()),
              stampOf(f.dev->RoundTime()));
    EXPECT_EQ(std::vector<unsigned char>(sent.bytes.begin(), sent.bytes.begin() + 4),
              (std::vector<unsigned char>{0x11, 0, 0, 0x80}));
    const velko_Data_t rec = f.dev->RecordCopy();
    EXPECT_EQ(std::memcmp(&rec, sent.bytes.data(), 141), 0);

    EXPECT_TRUE(f.dev->ruleValues_.empty());
    // The host's batch result of true is what sets this to 1.
    EXPECT_EQ(f.dev->alarmDirty_, 1);
    EXPECT_EQ(f.dev->roundStatus_, 1);
    EXPECT_TRUE(f.dev->DataReady());
    // The decision is written back into the rule, so the next round starts from the raised state
    // and applies the recovery value.
    EXPECT_TRUE(std::get<kRuleActive>(f.dev->upThresholdMap_["A相电压"]));
    EXPECT_FALSE(std::get<kRuleActive>(f.dev->low2ThresholdMap_["A相过压报警"]));
    EXPECT_FALSE(f.dev->valueJson_.isMember("没有这个名字")) << "mode 5 adds no member";
}

// The template id is the signal id with the character at index 3 replaced by 6 and the one at
// index 8 by 1, each only if the id is long enough. So 0123456789 becomes 0126456719, ABCD becomes
// ABC6, and XY stays as it is.
TEST(RoundDone, Mode1ChecksNumericMembersOnlyWithTemplateIdsThatNeverOverrun)
{
    DeviceFixture f;
    f.dev->b_mode_ = 1;
    auto& map = f.dev->alarmSignalIdMap_;
    map["A相电压"] = {"0123456789", "A相电压告警"};
    map["A相过压报警"] = {"0123456780", "过压"};  // a text member: skipped
    map["总有功功率"] = {"XY", "短"};
    map["无此名"] = {"ABCDEFGHIJ", "无"};  // not in the snapshot: skipped
    map["频率"] = {"ABCD", "频率告警"};
    SMDVDevice::BAOSetting tmpl{};
    tmpl.absEnable = true;
    // Nothing has been reported yet, so the last value is 0 and a reading of 235 is far outside
    // the band of 1.
    tmpl.absDelta = 1.0F;
    f.dev->aoSettingMap_["0126456719"] = tmpl;

    StdoutCapture out;
    // Register 0x0109 feeds the total active power, which is shown unscaled as 7.
    f.runRound(image({{kPhaseAVoltage, 23500}, {0x0109, 7}}));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 0"});

    using Args = std::vector<std::string>;
    // The analog report follows directly on the check of its own signal, before the next signal is
    // checked. Only the first signal has a template, so there is one such call among the three
    // checks.
    EXPECT_EQ(roundCalls(*f.host),
              (Args{"sendSP", "reset", "checkThreshold", "checkAOReport", "checkThreshold",
                    "checkThreshold", "doBatchCheckThreshold", "saveDeviceHistory"}));
    const auto checks = f.host->callsNamed("checkThreshold");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].args, (Args{"0126456719", "A相电压告警", "235", "1"}));
    EXPECT_EQ(checks[1].args, (Args{"XY", "短", "7", "1"}));
    EXPECT_EQ(checks[2].args, (Args{"ABC6", "频率告警", "0", "1"}));
    // The report goes out under the signal's own id, not under the id of the template it borrowed
    // its settings from.
    EXPECT_EQ(f.host->callsNamed("checkAOReport").at(0).args, (Args{"0123456789", "235"}));

    // The template was copied for the signal id and the report recorded there.
    ASSERT_EQ(f.dev->aoSettingMap_.count("0123456789"), 1u);
    // The last reported value is kept per signal. Writing it to the template instead would shift
    // the band of every signal that still has to copy from it.
    EXPECT_EQ(f.dev->aoSettingMap_["0123456789"].lastReportValue, 235.0F);
    EXPECT_EQ(f.dev->aoSettingMap_["0126456719"].lastReportValue, 0.0F);

    // Looking up a name the snapshot lacks adds a null member under it, which raises the size from
    // the usual 84 to 85.
    ASSERT_TRUE(f.dev->valueJson_.isMember("无此名"));
    EXPECT_TRUE(f.dev->valueJson_["无此名"].isNull());
    EXPECT_EQ(f.dev->valueJson_.size(), 85u);
}

// Two rounds that complete within one second with different readings: the
// second one is shown by 801 and is what the alarm evaluation of its mode
// hands to the host.
struct SameSecondCase {
    const char* name;
    int mode;
    const char* service;                   // the host call that carries the value
    std::size_t valueArg;                  // where its arguments hold the value
    std::vector<std::string> firstValues;  // per round: the value the host got
};

void PrintTo(const SameSecondCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoRoundsInOneSecond : public testing::TestWithParam<SameSecondCase> {};

// Anything keyed on the round's time in whole seconds would take the second round for the first
// and keep showing or evaluating 235.
TEST_P(TwoRoundsInOneSecond, AreBothShownAndEvaluated)
{
    const SameSecondCase& c = GetParam();
    DeviceFixture f;
    f.dev->b_mode_ = c.mode;
    // Both modes get both kinds of setting, and the service named in the case picks out the calls
    // of the mode under test.
    f.dev->upThresholdMap_["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, false, 2};
    f.dev->alarmSignalIdMap_["A相电压"] = {"0123456789", "A相电压告警"};
    StdoutCapture out;
    // The first reading, 235, is above the threshold of 230. The second, 220, is below the
    // recovery value of 225, so it clears the alarm. The test stops if the helper could not run
    // both rounds within one second.
    ASSERT_TRUE(f.runRoundsInOneSecond(
        {image({{kPhaseAVoltage, 23500}}), image({{kPhaseAVoltage, 22000}})}));

    std::vector<std::string> values;
    for (const auto& call : f.host->callsNamed(c.service)) {
        values.push_back(call.args.at(c.valueArg));
    }
    EXPECT_EQ(values, c.firstValues);
    if (c.mode == 5) {
        const auto checks = f.host->callsNamed("checkThresholdBool");
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_EQ(checks[0].args.at(5), "true") << "raised by the first round";
        EXPECT_EQ(checks[1].args.at(5), "false") << "cleared by the second";
    }
    std::vector<char> buf(16384);
    int used = 0;
    ASSERT_EQ(
        f.dev->DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()), used), 0);
    out.lines();
    Json::Value shown;
    // Parsing is bounded by the used count, so it does not depend on a terminating zero in the
    // buffer.
    ASSERT_TRUE(Json::Reader().parse(buf.data(), buf.data() + used, shown));
    EXPECT_EQ(shown["A相电压"], Json::Value(220.0));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TwoRoundsInOneSecond,
    testing::Values(SameSecondCase{"ThresholdTables", 5, "checkThresholdBool", 3, {"235", "220"}},
                    SameSecondCase{"RuleFile", 1, "checkThreshold", 2, {"235", "220"}}),
    [](const testing::TestParamInfo<SameSecondCase>& info) {
        return std::string(info.param.name);
    });

class RoundInMode : public testing::TestWithParam<int> {};

TEST_P(RoundInMode, WithNothingToEvaluateStillSendsBatchesAndSaves)
{
    DeviceFixture f;
    f.dev->b_mode_ = GetParam();
    StdoutCapture out;
    f.runRound(image({{kPhaseAVoltage, 22000}}));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 0"});
    EXPECT_EQ(roundCalls(*f.host),
              (std::vector<std::string>{"sendSP", "reset", "doBatchCheckThreshold",
                                        "saveDeviceHistory"}));
    // Only modes 1 and 5 build the snapshot. In the other tested modes valueJson_ stays null, yet
    // the four host calls are the same.
    const bool snapshotMode = GetParam() == 1 || GetParam() == 5;
    EXPECT_EQ(f.dev->valueJson_.isNull(), !snapshotMode);
    if (snapshotMode) {
        EXPECT_EQ(f.dev->valueJson_.size(), 84u);
        EXPECT_EQ(f.dev->valueJson_["A相电压"].asDouble(), 220.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundInMode, testing::Values(0, 1, 3, 5, 7));

// The host records a call before it throws, so the failing call is the last entry in calls.
struct FailureCase {
    const char* name;
    int mode;
    const char* throwing;
    std::vector<std::string> calls;  // RoundDone's host calls up to the failing one
    bool logged;                     // the "rvSize is" line was written
    int alarmDirty;                  // 1 once the batch result was taken
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCallFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(HostCallFailure, EndsTheRoundThereWithTheMutexFree)
{
    const FailureCase& c = GetParam();
    DeviceFixture f;
    f.dev->b_mode_ = c.mode;
    f.dev->upThresholdMap_["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, false, 2};
    // With a second rule in each table, a failure in the first check also shows that the remaining
    // signals are not checked.
    f.dev->upThresholdMap_["B相电压"] = ThresholdRule{"SIG011", 230.0F, 225.0F, false, 2};
    f.dev->alarmSignalIdMap_["A相电压"] = {"0123456789", "告警"};
    f.dev->alarmSignalIdMap_["B相电压"] = {"0123456788", "告警"};
    SMDVDevice::BAOSetting tmpl{};
    tmpl.absEnable = true;
    // Only the first signal id maps to this template. The second, 0123456788, maps to 0126456718,
    // which has no entry, so it gets a threshold check but no analog report.
    f.dev->aoSettingMap_["0126456719"] = tmpl;
    // One value is already waiting, so the log line reads 1, and a batch cleared too early would
    // show as an empty list.
    f.dev->ruleValues_.push_back(rule_value{"SIG", "1", 1, true});
    f.host->batchResult = true;
    f.host->throwOn(c.throwing);

    StdoutCapture out;
    // The exception must travel from the host call out through the reply delivery to the caller,
    // not be swallowed by the round.
    EXPECT_THROW(f.runRound(image({{kPhaseAVoltage, 23500}})), std::runtime_error);
    const auto lines = out.lines();

    EXPECT_EQ(roundCalls(*f.host), c.calls);
    // The two sides are booleans: the captured output must be exactly that line when logged is
    // true, and anything else when it is false.
    EXPECT_EQ(lines == std::vector<std::string>{"rvSize is 1"}, c.logged);
    EXPECT_EQ(f.dev->ruleValues_.size(), 1u) << "the batch is not cleared";
    // The batch result is stored only after the call returns, so a failing batch leaves 0, while a
    // failing history save, which comes later, leaves 1.
    EXPECT_EQ(f.dev->alarmDirty_, c.alarmDirty);
    // Data counts as ready even when the very first call, sendSP, fails, so the flag is set before
    // the host is involved.
    EXPECT_TRUE(f.dev->DataReady());
    ASSERT_TRUE(f.dev->recordMutex_.try_lock()) << "recordMutex_ left locked";
    // The successful try_lock took the mutex, so it has to be released again before the device is
    // used or destroyed.
    f.dev->recordMutex_.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HostCallFailure,
    testing::Values(
        FailureCase{"SendSP", 5, "sendSP", {"sendSP"}, false, 0},
        FailureCase{"Reset", 5, "reset", {"sendSP", "reset"}, false, 0},
        FailureCase{"ThresholdBool",
                    5,
                    "checkThresholdBool",
                    {"sendSP", "reset", "checkThresholdBool"},
                    false,
                    0},
        FailureCase{
            "Threshold", 1, "checkThreshold", {"sendSP", "reset", "checkThreshold"}, false, 0},
        FailureCase{"AOReport",
                    1,
                    "checkAOReport",
                    {"sendSP", "reset", "checkThreshold", "checkAOReport"},
                    false,
                    0},
        FailureCase{"Batch",
                    5,
                    "doBatchCheckThreshold",
                    {"sendSP", "reset", "checkThresholdBool", "checkThresholdBool",
                     "doBatchCheckThreshold"},
                    true,
                    0},
        FailureCase{"History",
                    1,
                    "saveDeviceHistory",
                    {"sendSP", "reset", "checkThreshold", "checkAOReport", "checkThreshold",
                     "doBatchCheckThreshold", "saveDeviceHistory"},
                    true,
                    1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(RoundDone, ADeviceThatFailedARoundCompletesTheNextOne)
{
    DeviceFixture f;
    f.dev->b_mode_ = 5;
    f.dev->upThresholdMap_["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, false, 2};
    auto failing = std::make_shared<RecordingHost>();
    failing->throwOn("checkThresholdBool");
    auto failingController = std::make_shared<SMDController>(failing);
    // Init swaps the controller on the same device, so the state left behind by the failed round
    // is carried into the next one.
    f.dev->Init(failingController, 17, Json::Value());
    StdoutCapture out;
    EXPECT_THROW(f.runRound(image({{kPhaseAVoltage, 23500}})), std::runtime_error);

    f.dev->Init(f.controller, 17, Json::Value());
    f.runRound(image({{kPhaseAVoltage, 23500}}));
    out.lines();
    // f.host was not attached during the failed round, so these counts belong to the second round
    // alone.
    EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").size(), 1u);
    EXPECT_EQ(f.host->callsNamed("checkThresholdBool").size(), 1u);
}

// A record as a cache would hold it: every byte different.
std::vector<unsigned char> cachedRecord(std::size_t length)
{
    // The factor 7 is odd, so the values do not repeat modulo 256 for any length up to 256.
    std::vector<unsigned char> b(length);
    for (std::size_t i = 0; i < length; ++i) {
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return b;
}

class CacheOfWrongLength : public testing::TestWithParam<int> {};

TEST_P(CacheOfWrongLength, IsRefusedAndChangesNothing)
{
    DeviceFixture f;
    // A nonzero word in the record makes an accidental reset to zero visible in the comparison.
    acquisition::setRegisterWord(f.dev->data_, 0, 0x5555);
    const velko_Data_t before = f.dev->RecordCopy();
    // The buffer is longer than the largest length tried, 142, so each positive length describes
    // bytes that exist.
    const auto bytes = cachedRecord(200);
    VDeviceInterface& dev = *f.dev;

    EXPECT_FALSE(dev.LoadFromCache(bytes.data(), GetParam()));
    // A negative length is raised to 0 first. Converted directly to size_t it would ask for a huge
    // string.
    const std::string text(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::size_t>(std::max(GetParam(), 0)));
    EXPECT_FALSE(dev.LoadFromCache(text));

    const velko_Data_t after = f.dev->RecordCopy();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_TRUE(f.host->calls().empty());
    EXPECT_FALSE(f.dev->DataReady());
}

// 140 and 142 miss the record length by one on either side, and -141 catches a check that ignores
// the sign.
INSTANTIATE_TEST_SUITE_P(Lengths, CacheOfWrongLength, testing::Values(0, 1, 140, 142, -141));

TEST(LoadFromCache, NoBytesAreRefused)
{
    DeviceFixture f;
    // The length is the correct one, so the null pointer is the sole reason for the refusal.
    EXPECT_FALSE(f.dev->LoadFromCache(nullptr, 141));
    EXPECT_TRUE(f.host->calls().empty());
}

TEST(LoadFromCache, TakesTheRecordStampsItAndCompletesOneRound)
{
    DeviceFixture f;
    f.dev->b_mode_ = 5;
    const auto cached = cachedRecord(141);
    StdoutCapture out;
    EXPECT_TRUE(f.dev->LoadFromCache(cached.data(), 141));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 0"});

    const velko_Data_t rec = f.dev->RecordCopy();
    const auto* b = acquisition::bytes(rec);
    // The first 134 bytes are taken over unchanged. The last seven are replaced by the stamp of
    // the round that the load starts, so the cached time does not survive.
    EXPECT_EQ(std::vector<unsigned char>(b, b + 134),
              std::vector<unsigned char>(cached.begin(), cached.begin() + 134));
    EXPECT_EQ(std::vector<unsigned char>(b + 134, b + 141), stampOf(f.dev->RoundTime()));
    EXPECT_TRUE(f.dev->DataReady());
    EXPECT_EQ(roundCalls(*f.host),
              (std::vector<std::string>{"sendSP", "reset", "doBatchCheckThreshold",
                                        "saveDeviceHistory"}));
    EXPECT_EQ(f.host->callsNamed("sendSP").at(0).bytes, std::vector<unsigned char>(b, b + 141));
    EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").at(0).bytes,
              std::vector<unsigned char>(b, b + 141));
    // Register 0x0100 of the cached bytes (34, 35) is what the snapshot shows.
    const float expected = static_cast<float>(cached[34] | (cached[35] << 8)) / 100.0F;
    // Bytes 34 and 35 are 241 and 248, giving 241 + 248 * 256 = 63729 and a reading of about
    // 637.29. The division is done in float and then widened, as a division in double would not
    // compare equal.
    EXPECT_EQ(f.dev->valueJson_["A相电压"].asDouble(), static_cast<double>(expected));
}

TEST(LoadFromCache, TheStringFormTakesEmbeddedZeroBytes)
{
    DeviceFixture f;
    // The explicit length is needed for the zero bytes to be part of the string. Code that treated
    // it as a C string would stop after byte 0 and refuse a length of 1.
    std::string cached(141, '\0');
    cached[0] = 0x2A;   // data id 42
    cached[36] = 0x10;  // register 0x0101 = 0x0010, after a run of zero bytes
    VDeviceInterface& dev = *f.dev;
    StdoutCapture out;
    EXPECT_TRUE(dev.LoadFromCache(cached));
    out.lines();
    const velko_Data_t rec = f.dev->RecordCopy();
    EXPECT_EQ(acquisition::dataId(rec), 42u);
    EXPECT_EQ(acquisition::word(rec, 36), 0x0010);
    // The comparison ends at byte 134 because the stamp after it is rewritten on loading.
    EXPECT_EQ(std::memcmp(&rec, cached.data(), 134), 0);
    EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").size(), 1u);
}

}  // namespace
