// The JSON snapshot built from records of known register values: every key,
// its kind and its exact value; and when the device rebuilds it.
#include "presentation/snapshot.h"
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using presentation::buildSnapshot;

// Pins down how a raw record turns into JSON and when a device does that work. The first tests
// write single registers or stamp bytes into a zeroed record, call buildSnapshot directly and
// compare one key or all of them; equality covers the JSON type as well as the value. The later
// ones run poll rounds on a device fixture and look at valueJson_ and snapshotTime_. There a
// marker text planted under a key the build writes tells whether a rebuild took place: it survives
// only if none did.
struct KeyValue {
    const char* key;
    Json::Value value;
};

// The 84 keys with what a record of all zero bytes shows under each. Keys
// whose register the poll cycle does not read show 0 or "无效值".
std::vector<KeyValue> allZeroSnapshot()
{
    // Rows are looked up by key, so their order is free, but each key must appear once: with one
    // row doubled and another left out, the count would still be 84. Write numbers as 0.0, because
    // an integer 0 is a different JSON type and compares unequal.
    return {
        {"型号1", Json::Value(0.0)},
        {"型号2", Json::Value(0.0)},
        {"电压量程", Json::Value(0.0)},
        {"电流量程", Json::Value(0.0)},
        {"地址", Json::Value(0.0)},
        {"通讯格式", Json::Value("无效值")},
        {"波特率", Json::Value("无效值")},
        {"过压阀值", Json::Value(0.0)},
        {"过流阀值", Json::Value(0.0)},
        {"欠压阀值", Json::Value(0.0)},
        {"失流阀值", Json::Value(0.0)},
        {"声控报警开关", Json::Value("关闭开关")},
        {"液晶显示开关", Json::Value("竖屏显示1")},
        {"A相电压调整系数", Json::Value(0.0)},
        {"A相电流调整系数", Json::Value(0.0)},
        {"B相电压调整系数", Json::Value(0.0)},
        {"B相电流调整系数", Json::Value(0.0)},
        {"C相电压调整系数", Json::Value(0.0)},
        {"C相电流调整系数", Json::Value(0.0)},
        {"空开检测判断电压", Json::Value(0.0)},
        {"A相电压", Json::Value(0.0)},
        {"B相电压", Json::Value(0.0)},
        {"C相电压", Json::Value(0.0)},
        {"A相电流", Json::Value(0.0)},
        {"B相电流", Json::Value(0.0)},
        {"C相电流", Json::Value(0.0)},
        {"A相有功功率", Json::Value(0.0)},
        {"B相有功功率", Json::Value(0.0)},
        {"C相有功功率", Json::Value(0.0)},
        {"总有功功率", Json::Value(0.0)},
        {"A相功率因数", Json::Value(0.0)},
        {"B相功率因数", Json::Value(0.0)},
        {"C相功率因数", Json::Value(0.0)},
        {"总功率因数", Json::Value(0.0)},
        {"频率", Json::Value(0.0)},
        {"A相有功总电能", Json::Value(0.0)},
        {"B相有功总电能", Json::Value(0.0)},
        {"C相有功总电能", Json::Value(0.0)},
        {"三相有功总电能", Json::Value(0.0)},
        {"A相过压报警", Json::Value("未过压")},
        {"A相欠压报警", Json::Value("未欠压")},
        {"A相过流报警", Json::Value("未过流")},
        {"A相失流报警", Json::Value("未失流")},
        {"B相过压报警", Json::Value("未过压")},
        {"B相欠压报警", Json::Value("未欠压")},
        {"B相过流报警", Json::Value("未过流")},
        {"B相失流报警", Json::Value("未失流")},
        {"C相过压报警", Json::Value("未过压")},
        {"C相欠压报警", Json::Value("未欠压")},
        {"C相过流报警", Json::Value("未过流")},
        {"C相失流报警", Json::Value("未失流")},
        {"第一路温度（保留）", Json::Value(0.0)},
        {"第一路湿度（保留）", Json::Value(0.0)},
        {"第二路温度（保留）", Json::Value(0.0)},
        {"第二路湿度（保留）", Json::Value(0.0)},
        {"A相开关状态", Json::Value("无效值")},
        {"A相跳闸状态", Json::Value("无效值")},
        {"B相开关状态", Json::Value("无效值")},
        {"B相跳闸状态", Json::Value("无效值")},
        {"C相开关状态", Json::Value("无效值")},
        {"C相跳闸状态", Json::Value("无效值")},
        {"L12线电压", Json::Value(0.0)},
        {"L23线电压", Json::Value(0.0)},
        {"L31线电压", Json::Value(0.0)},
        {"第一路温度值", Json::Value(0.0)},
        {"第一路湿度值", Json::Value(0.0)},
        {"第二路温度值", Json::Value(0.0)},
        {"第二路湿度值", Json::Value(0.0)},
        {"A相电压（0x0134）", Json::Value(0.0)},
        {"B相电压（0x0135）", Json::Value(0.0)},
        {"C相电压（0x0136）", Json::Value(0.0)},
        {"A相电流（0x0137）", Json::Value(0.0)},
        {"B相电流（0x0138）", Json::Value(0.0)},
        {"C相电流（0x0139）", Json::Value(0.0)},
        {"A相有功功率（0x013A）", Json::Value(0.0)},
        {"B相有功功率（0x013B）", Json::Value(0.0)},
        {"C相有功功率（0x013C）", Json::Value(0.0)},
        {"A相开关状态（0x013D）", Json::Value("分闸")},
        {"A相跳闸状态（0x013D）", Json::Value("正常")},
        {"B相开关状态（0x013E）", Json::Value("分闸")},
        {"B相跳闸状态（0x013E）", Json::Value("正常")},
        {"C相开关状态（0x013F）", Json::Value("分闸")},
        {"C相跳闸状态（0x013F）", Json::Value("正常")},
        {"更新时间", Json::Value("0-0-0 0:0:0")},
    };
}

velko_Data_t zeroRecord()
{
    // A local record starts with indeterminate bytes; clearing them lets a test set one register
    // and rely on the rest reading 0.
    velko_Data_t r;
    std::memset(&r, 0, sizeof r);
    return r;
}

std::string describe(const Json::Value& v)
{
    return Json::FastWriter().write(v);
}

TEST(Snapshot, AllZeroRecordGivesEveryKeyWithItsZeroValueAndKind)
{
    Json::Value snap;
    buildSnapshot(snap, zeroRecord());
    const auto expected = allZeroSnapshot();
    ASSERT_EQ(expected.size(), 84u);
    EXPECT_EQ(snap.size(), 84u);
    for (const KeyValue& e : expected) {
        // The membership check has to come first: operator[] on a non-const Json::Value inserts a
        // null member for a missing key.
        ASSERT_TRUE(snap.isMember(e.key)) << e.key;
        // Json equality includes the type: numbers must be reals, texts strings.
        EXPECT_EQ(snap[e.key], e.value) << e.key << " is " << describe(snap[e.key]);
        EXPECT_EQ(snap[e.key].isNumeric(), e.value.isDouble()) << e.key;
    }
}

// Offsets are two bytes per register within a run of registers, but they do not follow from the
// register number across runs. 0x011F is at byte 96 and 0x0121 at 100, whereas 0x0134 is at 110
// and 0x013D at 128. Take them from the record layout, not from arithmetic on the address.
struct RegisterCase {
    std::size_t byte;  // record byte of the register
    std::uint16_t value;
    const char* key;
    Json::Value expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RegisterCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const RegisterCase& c, std::ostream* os)
{
    *os << c.key << " from " << c.value << " at byte " << c.byte;
}

class SnapshotOfRegister : public testing::TestWithParam<RegisterCase> {};

TEST_P(SnapshotOfRegister, ShowsTheDocumentedValue)
{
    const RegisterCase& c = GetParam();
    velko_Data_t r = zeroRecord();
    acquisition::setWord(r, c.byte, c.value);
    Json::Value snap;
    buildSnapshot(snap, r);
    EXPECT_EQ(snap[c.key], c.expected) << describe(snap[c.key]);
}

// Expected numbers must carry the float's rounding. 2205 / 100 is 22.05, whose nearest float
// widens to 22.049999237060547, so writing 22.05 would fail; 105 / 10 = 10.5 is exact and can be
// written plainly. The energy rows divide by 800: 1234 / 800 = 1.5425. One register may have
// several rows, since each checks a single key.
INSTANTIATE_TEST_SUITE_P(
    Registers, SnapshotOfRegister,
    testing::Values(
        // Scaled numbers are the float quotient widened, not the decimal.
        RegisterCase{34, 2205, "A相电压", Json::Value(22.049999237060547)},
        RegisterCase{64, 1234, "A相有功总电能", Json::Value(1.5425000190734863)},
        RegisterCase{102, 65535, "第一路温度值", Json::Value(6553.5)},
        RegisterCase{54, 985, "A相功率因数", Json::Value(0.9850000143051147)},
        RegisterCase{10, 105, "电流量程", Json::Value(10.5)},
        RegisterCase{16, 33, "过流阀值", Json::Value(3.2999999523162842)},
        RegisterCase{62, 5001, "频率", Json::Value(50.009998321533203)},
        RegisterCase{70, 65535, "三相有功总电能", Json::Value(81.918746948242188)},
        RegisterCase{60, 1, "总功率因数", Json::Value(0.0010000000474974513)},
        RegisterCase{110, 65535, "A相电压（0x0134）", Json::Value(655.3499755859375)},
        RegisterCase{26, 1005, "A相电压调整系数", Json::Value(100.5)},
        // Registers are unsigned: 65535 is never -1.
        RegisterCase{46, 65535, "A相有功功率", Json::Value(65535.0)},
        RegisterCase{52, 40000, "总有功功率", Json::Value(40000.0)},
        RegisterCase{126, 65535, "C相有功功率（0x013C）", Json::Value(65535.0)},
        RegisterCase{4, 7, "型号1", Json::Value(7.0)},
        RegisterCase{32, 180, "空开检测判断电压", Json::Value(180.0)},
        // 0x011F..0x0121: unscaled under the reserved names, scaled as line voltages.
        RegisterCase{96, 38012, "第一路温度（保留）", Json::Value(38012.0)},
        RegisterCase{96, 38012, "L12线电压", Json::Value(380.1199951171875)},
        RegisterCase{100, 38012, "第二路温度（保留）", Json::Value(38012.0)},
        RegisterCase{100, 38012, "L31线电压", Json::Value(380.1199951171875)},
        // Coded states, and codes outside their sets.
        RegisterCase{22, 1, "声控报警开关", Json::Value("打开开关")},
        RegisterCase{22, 2, "声控报警开关", Json::Value("无效值")},
        RegisterCase{24, 1, "液晶显示开关", Json::Value("横屏显示1")},
        RegisterCase{24, 2, "液晶显示开关", Json::Value("竖屏显示2")},
        RegisterCase{24, 3, "液晶显示开关", Json::Value("横屏显示2")},
        RegisterCase{24, 4, "液晶显示开关", Json::Value("无效值")},
        RegisterCase{72, 1, "A相过压报警", Json::Value("过压报警")},
        RegisterCase{72, 2, "A相过压报警", Json::Value("无效值")},
        RegisterCase{74, 1, "A相欠压报警", Json::Value("欠压报警")},
        RegisterCase{76, 1, "A相过流报警", Json::Value("过流报警")},
        RegisterCase{78, 1, "A相失流报警", Json::Value("失流报警")},
        RegisterCase{80, 1, "B相过压报警", Json::Value("过压报警")},
        RegisterCase{86, 1, "B相失流报警", Json::Value("失流报警")},
        RegisterCase{88, 1, "C相过压报警", Json::Value("过压报警")},
        RegisterCase{94, 1, "C相失流报警", Json::Value("失流报警")},
        RegisterCase{94, 65535, "C相失流报警", Json::Value("无效值")},
        // Each breaker register gives its own phase's switch and trip state.
        RegisterCase{128, 1, "A相开关状态（0x013D）", Json::Value("合闸")},
        RegisterCase{128, 1, "A相跳闸状态（0x013D）", Json::Value("跳闸")},
        RegisterCase{128, 2, "A相开关状态（0x013D）", Json::Value("无效值")},
        RegisterCase{128, 2, "A相跳闸状态（0x013D）", Json::Value("无效值")},
        RegisterCase{128, 1, "B相开关状态（0x013E）", Json::Value("分闸")},
        RegisterCase{130, 1, "B相开关状态（0x013E）", Json::Value("合闸")},
        RegisterCase{130, 1, "B相跳闸状态（0x013E）", Json::Value("跳闸")},
        RegisterCase{130, 1, "A相跳闸状态（0x013D）", Json::Value("正常")},
        RegisterCase{132, 1, "C相开关状态（0x013F）", Json::Value("合闸")},
        RegisterCase{132, 1, "C相跳闸状态（0x013F）", Json::Value("跳闸")},
        RegisterCase{132, 7, "C相跳闸状态（0x013F）", Json::Value("无效值")}));

TEST(Snapshot, KeysWithoutARegisterIgnoreEveryRecordByte)
{
    velko_Data_t r;
    std::memset(&r, 0xFF, sizeof r);
    Json::Value snap;
    buildSnapshot(snap, r);
    // With every byte 0xFF, a numeric key tied to any register would show something other than 0.
    for (const char* key :
         {"B相电流调整系数", "C相电压调整系数", "C相电流调整系数", "第二路湿度（保留）"}) {
        EXPECT_EQ(snap[key], Json::Value(0.0)) << key;
    }
    // This half proves little alone, because 65535 is outside the coded sets too. The all-zero
    // test completes it: there a coded register shows a real state for 0, while these eight keys
    // still show "无效值".
    for (const char* key : {"通讯格式", "波特率", "A相开关状态", "A相跳闸状态", "B相开关状态",
                            "B相跳闸状态", "C相开关状态", "C相跳闸状态"}) {
        EXPECT_EQ(snap[key], Json::Value("无效值")) << key;
    }
    EXPECT_EQ(snap["总有功功率"], Json::Value(65535.0));
    EXPECT_EQ(snap["更新时间"], Json::Value("65535-255-255 255:255:255"));
}

// The year takes two bytes, low byte first, then month, day, hour, minute and second take one
// each. E8 07 is 0x07E8 = 2024, and the fields are printed without leading zeros.
struct StampCase {
    std::uint8_t bytes[7];  // record bytes 134..140
    const char* text;
};

class UpdateTime : public testing::TestWithParam<StampCase> {};

TEST_P(UpdateTime, IsThePlainDecimalStamp)
{
    velko_Data_t r = zeroRecord();
    std::memcpy(acquisition::bytes(r) + 134, GetParam().bytes, 7);
    Json::Value snap;
    buildSnapshot(snap, r);
    EXPECT_EQ(snap["更新时间"], Json::Value(GetParam().text));
}

// The year 256 row catches swapped bytes, which would read as 1. The all-zero row shows that the
// stamp is printed as it stands, with no check that it is a real date.
INSTANTIATE_TEST_SUITE_P(Stamps, UpdateTime,
                         testing::Values(StampCase{{0xE8, 0x07, 3, 7, 9, 5, 2}, "2024-3-7 9:5:2"},
                                         StampCase{{0xCF, 0x07, 12, 31, 23, 59, 59},
                                                   "1999-12-31 23:59:59"},
                                         StampCase{{0x00, 0x01, 1, 1, 0, 0, 0}, "256-1-1 0:0:0"},
                                         StampCase{{0, 0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"}));

TEST(Snapshot, RebuildOverwritesInPlaceAndKeepsForeignMembers)
{
    // One member has a name the build does not know, and one known name holds a text; the first
    // must survive and the second must become a number.
    Json::Value snap(Json::objectValue);
    snap["外来名"] = Json::Value();
    snap["A相电压"] = "text left by someone";
    velko_Data_t first = zeroRecord();
    acquisition::setWord(first, 34, 22000);
    buildSnapshot(snap, first);
    EXPECT_EQ(snap["A相电压"], Json::Value(220.0));

    velko_Data_t second = zeroRecord();
    acquisition::setWord(second, 34, 23000);
    acquisition::setWord(second, 72, 1);
    buildSnapshot(snap, second);
    // 84 built keys plus the foreign one make 85. Checking the size before the next line matters,
    // because operator[] would create a null member if the foreign one had been lost.
    EXPECT_EQ(snap.size(), 85u);
    EXPECT_TRUE(snap["外来名"].isNull());
    EXPECT_EQ(snap["A相电压"], Json::Value(230.0));
    EXPECT_EQ(snap["A相过压报警"], Json::Value("过压报警"));
}

// GenJsonData on the device: rebuilt only for a new round time, from the
// record of the last completed round.
class SnapshotRebuild : public testing::Test {
protected:
    // Only register 0x0100 answers with the given value, the others with 0. It is scaled by 100,
    // so 22000 appears as 220.0.
    void round(std::uint16_t phaseAVoltage)
    {
        StdoutCapture out;
        f.runRound(
            [phaseAVoltage](int reg) { return reg == 0x0100 ? phaseAVoltage : std::uint16_t{0}; });
        out.lines();
    }
    // Takes recordMutex_ itself, and a std::mutex cannot be locked twice by one thread, so call it
    // only when the lock is not held.
    double phaseAVoltage()
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        return f.dev->valueJson_["A相电压"].asDouble();
    }
    DeviceFixture f;
};

TEST_F(SnapshotRebuild, BeforeAnyRoundTheSnapshotStaysNull)
{
    f.dev->GenJsonData();
    EXPECT_TRUE(f.dev->valueJson_.isNull());
    EXPECT_TRUE(f.dev->snapshotTime_.is_not_a_date_time());
}

TEST_F(SnapshotRebuild, SameRoundTimeChangesNothingWhateverTheRecordHolds)
{
    round(22000);
    EXPECT_EQ(f.dev->snapshotTime_, f.dev->RoundTime());
    // Were the snapshot rebuilt from this altered record, the voltage would read 0.01.
    acquisition::setWord(f.dev->data_, 34, 1);
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        // A rebuild would replace this text with a number, so finding it afterwards proves that
        // nothing was written.
        f.dev->valueJson_["A相电压"] = "marker";
    }
    f.dev->GenJsonData();
    std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
    EXPECT_EQ(f.dev->valueJson_["A相电压"], Json::Value("marker"));
}

TEST_F(SnapshotRebuild, EveryCompletedRoundRebuildsOnceEvenWithinOneSecond)
{
    const auto volts = [](std::uint16_t v) -> RegisterValue {
        return [v](int reg) { return reg == 0x0100 ? v : std::uint16_t{0}; };
    };
    StdoutCapture out;
    // Both rounds fall within one second, so their stamps in the record, which count whole
    // seconds, cannot tell them apart. A rebuild decided by such a stamp would stay at 220.0;
    // RoundTime has to separate the rounds.
    ASSERT_TRUE(f.runRoundsInOneSecond({volts(22000), volts(23000)}));
    out.lines();
    EXPECT_EQ(phaseAVoltage(), 230.0) << "the second round of the second is shown";
    EXPECT_EQ(f.dev->snapshotTime_, f.dev->RoundTime());
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        f.dev->valueJson_["A相电压"] = "marker";
    }
    f.dev->GenJsonData();
    std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
    EXPECT_EQ(f.dev->valueJson_["A相电压"], Json::Value("marker")) << "no new round, no rebuild";
}

TEST_F(SnapshotRebuild, ShowsTheLastCompletedRoundNotTheCycleUnderWay)
{
    f.dev->b_mode_ = 3;  // a round of mode 3 leaves the rebuild to the next request
    // This completed round holds 22000, and the null check further down confirms that it left the
    // snapshot unbuilt.
    round(22000);
    // The next cycle has got as far as block 6 with new readings.
    f.dev->RefreshStatus();
    for (int i = 0; i < 6; ++i) {
        f.answerNext(
            [](int reg) { return reg == 0x0100 ? std::uint16_t{9999} : std::uint16_t{0}; });
    }
    // Proves that the new reading has already reached the record under way. Without that, the
    // final check could pass merely because no newer value existed.
    EXPECT_EQ(acquisition::word(f.dev->RecordCopy(), 34), 9999);
    ASSERT_TRUE(f.dev->valueJson_.isNull());
    f.dev->GenJsonData();
    // Taking the unfinished cycle would give 99.99 here instead.
    EXPECT_EQ(phaseAVoltage(), 220.0);
}

}  // namespace
