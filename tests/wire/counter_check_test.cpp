// The counters' guard: a round's energy that cannot be true (the register
// at 0xFFFF, or lower than the last good value without running over the
// top of its 16 bits) is flagged, and the last good value stays; and the
// flags as a round's "values" and "invalid" show them.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/wire/counter_check.h"
#include "tools/wire/event_json.h"

namespace {

using velko_wire::CounterGuard;
using velko_wire::Invalid;
using velko_wire::ReadingFlags;

constexpr Invalid kOk = Invalid::None;
constexpr Invalid kNoValue = Invalid::NoValue;
constexpr Invalid kFell = Invalid::Decreased;

// The snapshot's number of a register of phase A's energy, as the driver
// computes it: the register over 800 in single precision, widened.
double energy(unsigned raw)
{
    return static_cast<double>(static_cast<float>(raw) / 800.0f);
}

std::size_t indexOf(const char* id)
{
    return velko_wire::readingIndex(*velko_wire::readingById(id));
}

struct Sequence {
    const char* name;
    std::vector<unsigned> registers;  // phase A energy, round by round
    std::vector<Invalid> expected;
};

class CounterGuardSequence : public testing::TestWithParam<Sequence> {};

TEST_P(CounterGuardSequence, FlagsWhatCannotBeTrueAndKeepsTheLastGoodValue)
{
    const Sequence& s = GetParam();
    ASSERT_EQ(s.registers.size(), s.expected.size());
    CounterGuard guard;
    for (std::size_t i = 0; i < s.registers.size(); ++i) {
        Json::Value snapshot(Json::objectValue);
        snapshot["A相有功总电能"] = energy(s.registers[i]);
        const ReadingFlags flags = guard.check(snapshot);
        EXPECT_EQ(flags.of[indexOf("energy_a")], s.expected[i])
            << "round " << i << ", register " << s.registers[i];
        EXPECT_EQ(flags.any(), s.expected[i] != kOk) << "round " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Energy, CounterGuardSequence,
    testing::Values(
        Sequence{"rising", {100, 150, 150, 151, 40000}, {kOk, kOk, kOk, kOk, kOk}},
        // One bad read lower: flagged, and the next one is judged against
        // the value before it, not against the bad one.
        Sequence{"glitch", {5000, 0, 4999, 5000, 5001}, {kOk, kFell, kFell, kOk, kOk}},
        Sequence{"noValue", {100, 0xFFFF, 101}, {kOk, kNoValue, kOk}},
        Sequence{"noValueFirst", {0xFFFF, 10, 9}, {kNoValue, kOk, kFell}},
        // 0xFFFF does not become the last good value either.
        Sequence{"noValueIsNotKept", {0xFFF0, 0xFFFF, 0xFFF1}, {kOk, kNoValue, kOk}},
        // Over the top of the register and on from its bottom: counting on.
        Sequence{"runOver", {65000, 20, 30, 10}, {kOk, kOk, kOk, kFell}},
        Sequence{"runOverEdge", {0xEFFF, 0x0FFF}, {kOk, kOk}},
        Sequence{"notNearTheTop", {0xEFFE, 0}, {kOk, kFell}},
        Sequence{"notNearTheBottom", {0xF000, 0x1000}, {kOk, kFell}},
        Sequence{"firstLowestIsGood", {0, 1}, {kOk, kOk}}),
    [](const testing::TestParamInfo<Sequence>& i) { return std::string(i.param.name); });

TEST(CounterGuard, EachCounterOnItsOwnAndOnlyCountersAreJudged)
{
    CounterGuard guard;
    Json::Value first(Json::objectValue);
    first["A相有功总电能"] = energy(1000);
    first["三相有功总电能"] = energy(3000);
    first["A相电压"] = 230.5;
    EXPECT_FALSE(guard.check(first).any());

    Json::Value second(Json::objectValue);
    second["A相有功总电能"] = energy(999);
    second["三相有功总电能"] = energy(3001);
    second["B相有功总电能"] = energy(0xFFFF);
    second["A相电压"] = 0.0;  // a measurement may fall as it likes
    const ReadingFlags flags = guard.check(second);
    EXPECT_EQ(flags.of[indexOf("energy_a")], kFell);
    EXPECT_EQ(flags.of[indexOf("energy_total")], kOk);
    EXPECT_EQ(flags.of[indexOf("energy_b")], kNoValue);
    EXPECT_EQ(flags.of[indexOf("voltage_a")], kOk);

    // A round without the counter, or with no number in its place, judges
    // nothing and leaves the last good value as it was.
    Json::Value none(Json::objectValue);
    none["三相有功总电能"] = "x";
    EXPECT_FALSE(guard.check(none).any());
    Json::Value third(Json::objectValue);
    third["A相有功总电能"] = energy(999);
    third["三相有功总电能"] = energy(3000);
    const ReadingFlags after = guard.check(third);
    EXPECT_EQ(after.of[indexOf("energy_a")], kFell);
    EXPECT_EQ(after.of[indexOf("energy_total")], kFell);
}

TEST(CounterGuard, AFlaggedReadingIsNullInTheValuesAndNamedInInvalid)
{
    velko_events::RoundEvent e;
    e.dataId = 17;
    e.number = 2;
    e.time = "T";
    e.snapshot = "{\"A相有功总电能\":1.25,\"B相有功总电能\":81.91875,\"A相电压\":230.5}\n";
    const Json::Value snapshot = velko_wire::parseSnapshot(velko_wire::snapshotObject(e.snapshot));
    ReadingFlags flags;
    flags.of[indexOf("energy_a")] = kFell;
    flags.of[indexOf("energy_b")] = kNoValue;
    const std::string line = velko_wire::roundJson(e, snapshot, &flags);
    EXPECT_NE(line.find(R"("values":{"voltage_a":230.5,"energy_a":null,"energy_b":null})"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("invalid":{"energy_a":"decreased","energy_b":"no_value"})"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("units":{"voltage_a":"V","energy_a":"kWh","energy_b":"kWh"})"),
              std::string::npos)
        << "the units stay" << line;
    EXPECT_NE(line.find(R"("snapshot":{"A相有功总电能":1.25,"B相有功总电能":81.91875,)"),
              std::string::npos)
        << "the snapshot as the meter gave it" << line;

    const ReadingFlags none;
    EXPECT_NE(velko_wire::roundJson(e, snapshot, &none).find(R"("invalid":{})"),
              std::string::npos);
    EXPECT_EQ(velko_wire::roundJson(e, snapshot).find("invalid"), std::string::npos)
        << "without a guard, no flags";
}

}  // namespace
