// Rounds, snapshots, value ages and analog reports at wall-clock times past
// the 32-bit limits: 2038-01-19 03:14:08 UTC (2^31 s) and later, 2040, and
// 2106 (2^32 s). The program's time() is set (tests/support/wall_clock.h);
// the local time is the C library's own conversion in the zone each case names.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wall_clock.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Kept in 64 bits because 2147483648 is one more than a signed 32-bit integer holds, and k2106 one
// more than an unsigned one holds.
constexpr std::int64_t k2038 = 2147483648;        // 2038-01-19 03:14:08 UTC, 2^31 s
constexpr std::int64_t k2106 = 4294967296;        // 2106-02-07 06:28:16 UTC, 2^32 s
constexpr std::uint16_t kPhaseAVoltage = 0x0100;  // 1/100 V
// Two bytes of year and one each for month, day, hour, minute and second.
constexpr std::size_t kStampSize = 7;

RegisterValue voltage(std::uint16_t centivolts)
{
    // The value is captured by copy, so the function stays valid after voltage() has returned.
    // Registers other than phase A's voltage read 0.
    return [centivolts](int reg) { return reg == kPhaseAVoltage ? centivolts : std::uint16_t{0}; };
}

ptime at(int year, int month, int day, int hour, int minute, int second)
{
    // The casts match the 16-bit types Boost's date is built from. Boost throws on a day that the
    // month does not have, so a mistyped date cannot pass as a neighbouring one.
    return ptime(date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                      static_cast<unsigned short>(day)),
                 hours(hour) + minutes(minute) + seconds(second));
}

// The value query's answer, which the device gives as the exception's text.
std::string valueQuery(const velko& dev)
{
    // The text returned when nothing is thrown equals none of the expected messages, so a query
    // that gives a value fails the comparison in the caller.
    try {
        dev.Get_Value(0, "A相电压");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no exception";
}

// The stamp the last sent record ends with.
std::vector<unsigned char> sentStamp(const RecordingHost& host)
{
    const auto sent = host.callsNamed("sendSP");
    // A missing or short record gives an empty stamp, which differs from the seven expected bytes;
    // without this check the subtraction below would reach before the start of the record.
    if (sent.empty() || sent.back().bytes.size() < kStampSize) {
        return {};
    }
    const auto& bytes = sent.back().bytes;
    return {bytes.end() - kStampSize, bytes.end()};
}

struct StampCase {
    const char* name;
    std::int64_t epochSeconds;
    // POSIX counts the offset westward, the reverse of the usual sign: "CST-8" is eight hours
    // ahead of UTC and "EST5" five hours behind.
    const char* zone;  // POSIX TZ text
    ptime local;
    // The low byte of the year comes first: 2038 is 0x07F6, so the stamp begins F6 07, and 2106 is
    // 0x083A, so it begins 3A 08.
    std::vector<unsigned char> stamp;  // 16-bit year LE, month, day, hour, minute, second
    // Numbers are written without leading zeros, so 03:14:07 on 19 January reads "2038-1-19
    // 3:14:7".
    const char* updateTime;            // the snapshot's text of the stamp
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages instead
// of the raw struct.
void PrintTo(const StampCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoundAt : public testing::TestWithParam<StampCase> {};

TEST_P(RoundAt, StampsTheRecordAndTheSnapshotWithTheLocalTime)
{
    const StampCase& c = GetParam();
    // Set before the fixture is built, so the device is created under the test's time and zone,
    // and destroyed after it, since locals go in reverse order.
    wall_clock::Scoped clock(c.epochSeconds, c.zone);
    DeviceFixture f;
    StdoutCapture quiet;
    f.runRound(voltage(23000));

    EXPECT_EQ(sentStamp(*f.host), c.stamp);
    const auto saved = f.host->callsNamed("saveDeviceHistory");
    ASSERT_EQ(saved.size(), 1u);
    // The history must hold the very bytes that were sent, stamp included, so checking the stamp
    // of one checks the other.
    EXPECT_EQ(saved[0].bytes, f.host->callsNamed("sendSP").at(0).bytes);
    EXPECT_EQ(f.dev->lastRoundTime_, c.local);
    EXPECT_EQ(f.dev->snapshotTime_, c.local);
    EXPECT_EQ(f.dev->valueJson_["A相电压"].asDouble(), 230.0);
    EXPECT_EQ(f.dev->valueJson_["更新时间"].asString(), c.updateTime);
    EXPECT_STREQ(valueQuery(*f.dev).c_str(), "不支持变量");
}

// The cases sit on both sides of 2^31 s and repeat some instants in other zones, so that a wrong
// conversion shows as a shifted hour or date. In the last one 4323283199 is 2106-12-31 23:59:59
// UTC; eight hours on, the local date is in 2107, and the stamp must carry the year 0x083B.
INSTANTIATE_TEST_SUITE_P(PastThe32BitLimits, RoundAt,
                         testing::Values(StampCase{"LastSecondOf32Bits",
                                                   k2038 - 1,
                                                   "UTC0",
                                                   at(2038, 1, 19, 3, 14, 7),
                                                   {0xF6, 0x07, 1, 19, 3, 14, 7},
                                                   "2038-1-19 3:14:7"},
                                         StampCase{"FirstSecondPast32Bits",
                                                   k2038,
                                                   "UTC0",
                                                   at(2038, 1, 19, 3, 14, 8),
                                                   {0xF6, 0x07, 1, 19, 3, 14, 8},
                                                   "2038-1-19 3:14:8"},
                                         StampCase{"Past32BitsEastOfGreenwich",
                                                   k2038,
                                                   "CST-8",
                                                   at(2038, 1, 19, 11, 14, 8),
                                                   {0xF6, 0x07, 1, 19, 11, 14, 8},
                                                   "2038-1-19 11:14:8"},
                                         StampCase{"LeapDay2040",
                                                   2214172799,
                                                   "UTC0",
                                                   at(2040, 2, 29, 23, 59, 59),
                                                   {0xF8, 0x07, 2, 29, 23, 59, 59},
                                                   "2040-2-29 23:59:59"},
                                         StampCase{"LeapDay2040WestOfGreenwich",
                                                   2214172799,
                                                   "EST5",
                                                   at(2040, 2, 29, 18, 59, 59),
                                                   {0xF8, 0x07, 2, 29, 18, 59, 59},
                                                   "2040-2-29 18:59:59"},
                                         StampCase{"Past32BitsUnsigned2106",
                                                   k2106,
                                                   "UTC0",
                                                   at(2106, 2, 7, 6, 28, 16),
                                                   {0x3A, 0x08, 2, 7, 6, 28, 16},
                                                   "2106-2-7 6:28:16"},
                                         StampCase{"LastSecondOf2106IntoTheNextYear",
                                                   4323283199,
                                                   "CST-8",
                                                   at(2107, 1, 1, 7, 59, 59),
                                                   {0x3B, 0x08, 1, 1, 7, 59, 59},
                                                   "2107-1-1 7:59:59"}),
                         [](const testing::TestParamInfo<StampCase>& info) {
                             return std::string(info.param.name);
                         });

// Rounds one second apart across 2^31 s: each gets its own time, and the
// snapshot is rebuilt for each with that round's values.
TEST(WallClock, EveryRoundAcross2038RebuildsTheSnapshot)
{
    wall_clock::Scoped clock(k2038 - 1, "UTC0");
    DeviceFixture f;
    StdoutCapture quiet;
    // A different voltage in each round tells a rebuilt snapshot from one left over: the rounds
    // must show 230, 231 and 232 V.
    const std::uint16_t centivolts[] = {23000, 23100, 23200};
    for (int i = 0; i < 3; ++i) {
        f.runRound(voltage(centivolts[i]));
        const ptime expected = at(2038, 1, 19, 3, 14, 7) + seconds(i);
        EXPECT_EQ(f.dev->lastRoundTime_, expected) << "round " << i;
        EXPECT_EQ(f.dev->snapshotTime_, expected) << "round " << i;
        EXPECT_EQ(f.dev->valueJson_["A相电压"].asDouble(), centivolts[i] / 100.0) << "round " << i;
        // Moves on after the checks, so round 0 runs at 03:14:07, round 1 at exactly 2^31 s and
        // round 2 one second later.
        wall_clock::advance(1);
    }
}

struct AgeCase {
    const char* name;
    std::int64_t roundAt;
    std::int64_t queriedAfter;  // seconds after the round
    const char* answer;
};

void PrintTo(const AgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ValueAge : public testing::TestWithParam<AgeCase> {};

// Data is current up to 60 s after its round and stale from 61 s.
TEST_P(ValueAge, IsMeasuredAcrossTheLimits)
{
    const AgeCase& c = GetParam();
    wall_clock::Scoped clock(c.roundAt, "UTC0");
    DeviceFixture f;
    StdoutCapture quiet;
    f.runRound(voltage(23000));
    // The round is complete before the clock moves, so the age at the query is exactly
    // queriedAfter. From 30 s before the limit, 60 s lead to 30 s past it, and the subtraction has
    // to hold across the boundary.
    wall_clock::advance(c.queriedAfter);
    EXPECT_STREQ(valueQuery(*f.dev).c_str(), c.answer);
}

// Each limit has a pair at 60 s and 61 s, so an age that is off by one second or wraps gives the
// wrong message. The 2040 pair starts in the last second of 29 February and is queried on 1 March.
INSTANTIATE_TEST_SUITE_P(
    PastThe32BitLimits, ValueAge,
    testing::Values(AgeCase{"CurrentAt60sAcross2038", k2038 - 30, 60, "不支持变量"},
                    AgeCase{"StaleAt61sAcross2038", k2038 - 30, 61, "数据已超时"},
                    AgeCase{"StaleAnHourAfter2038", k2038 - 30, 3600, "数据已超时"},
                    AgeCase{"CurrentAt60sIn2040", 2214172799, 60, "不支持变量"},
                    AgeCase{"StaleAt61sIn2040", 2214172799, 61, "数据已超时"},
                    AgeCase{"CurrentAt60sAcross2106", k2106 - 30, 60, "不支持变量"},
                    AgeCase{"StaleAt61sAcross2106", k2106 - 30, 61, "数据已超时"}),
    [](const testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

// A 5-minute analog-report period whose last report was 100 s before 2^31 s:
// due only once more than 300 s have passed, and then again 300 s after that
// report, with the report time stored as the 32-bit seconds it fits in.
TEST(WallClock, AnalogReportPeriodRunsAcross2038)
{
    wall_clock::Scoped clock(k2038 + 199, "UTC0");
    DeviceFixture f;
    f.dev->b_mode_ = 1;
    // The setting below is stored under the same signal id, "0123456789"; the id is what ties the
    // voltage to its report period.
    f.dev->alarmSignalIdMap_["A相电压"] = {"0123456789", "A相电压告警"};
    SMDVDevice::BAOSetting period{};
    period.periodEnable = true;
    period.periodMinutes = 5.0F;
    period.lastReportTime = static_cast<std::uint32_t>(k2038 - 100);
    // Equal to the 230.0 V that the rounds below deliver, so the expected reports come from the
    // time elapsed and not from a changed value.
    period.lastReportValue = 230.0F;
    f.dev->aoSettingMap_["0123456789"] = period;
    StdoutCapture quiet;

    struct Step {
        std::int64_t now;
        bool reported;
        // The report time expected after the step: the old one where no report is due, this step's
        // own time where one is.
        std::int64_t lastReport;
    };
    // The steps share one device, so their order matters: the report at k2038 + 201 starts the
    // period that the last two rows measure. At k2038 + 501 exactly 300 s have passed and nothing
    // is due; one second later it is.
    const Step steps[] = {
        {k2038 + 199, false, k2038 - 100},  // 299 s
        {k2038 + 200, false, k2038 - 100},  // 300 s: not yet, strictly later only
        {k2038 + 201, true, k2038 + 201},   // 301 s
        {k2038 + 501, false, k2038 + 201},  // 300 s after that report
        {k2038 + 502, true, k2038 + 502},
    };
    for (const Step& s : steps) {
        wall_clock::set(s.now);
        // Drops the calls recorded in earlier steps, so the count below is of this round's reports
        // alone.
        f.host->clear();
        f.runRound(voltage(23000));
        const auto reports = f.host->callsNamed("checkAOReport");
        EXPECT_EQ(reports.size(), s.reported ? 1u : 0u) << "at " << s.now;
        // The times past 2^31 s are too large for a signed 32-bit integer but fit an unsigned one,
        // which goes up to 4294967295.
        EXPECT_EQ(f.dev->aoSettingMap_["0123456789"].lastReportTime,
                  static_cast<std::uint32_t>(s.lastReport))
            << "at " << s.now;
    }
}

}  // namespace
