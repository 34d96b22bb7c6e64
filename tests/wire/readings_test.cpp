// The reading table against the driver's own snapshot key table: every key
// described once, ids that are ASCII and unique, kinds and units that agree
// with what the key holds, and the places and registers its name says.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "presentation/snapshot.h"
#include "tools/wire/readings.h"

namespace {

using presentation::KeyKind;
using presentation::kSnapshotKeys;
using velko_wire::kReadings;
using velko_wire::Place;
using velko_wire::Quantity;
using velko_wire::Reading;
using velko_wire::ReadingKind;

// A text shorter than the prefix compares unequal rather than throwing, because compare clamps the
// length and position 0 is valid even in an empty string. The comparison is by bytes, which also
// suits the multi-byte key names below.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Besides completeness this pins the order: row i of the readings must describe row i of the
// driver's keys, which the kind test below relies on when it indexes both tables with one i.
TEST(Readings, DescribeEverySnapshotKeyExactlyOnce)
{
    std::map<std::string, int> described;
    for (const Reading& r : kReadings) {
        ++described[r.key];
    }
    for (std::size_t i = 0; i < std::size(kSnapshotKeys); ++i) {
        const std::string key = kSnapshotKeys[i].key;
        // A key without a reading is entered here with count 0, so after the loop the map holds
        // the keys of both tables together. The size check at the end therefore catches a reading
        // whose key the driver lacks, while missing and doubled ones fail here.
        EXPECT_EQ(described[key], 1) << key;
        const Reading* r = velko_wire::readingByKey(key);
        // Fatal, since the next line dereferences the pointer.
        ASSERT_NE(r, nullptr) << key;
        EXPECT_EQ(velko_wire::readingIndex(*r), i) << key;
    }
    // Nothing beside the driver's keys.
    EXPECT_EQ(described.size(), std::size(kSnapshotKeys));
}

TEST(Readings, IdsAreAsciiSnakeCaseUniqueAndFoundAgain)
{
    // Each underscore must stand between two non-empty parts: "line_voltage_31" matches, while
    // "voltage_", "a__b" and "1_voltage" do not.
    const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    std::set<std::string> ids;
    for (const Reading& r : kReadings) {
        EXPECT_TRUE(std::regex_match(r.id, snake)) << r.id;
        EXPECT_TRUE(ids.insert(r.id).second) << "twice: " << r.id;
        // Compares addresses, not contents: the lookup has to return this very row of the table,
        // so a row hidden behind another with the same id fails too.
        EXPECT_EQ(velko_wire::readingById(r.id), &r) << r.id;
    }
}

TEST(Readings, KindAgreesWithWhatTheDriverPutsUnderTheKey)
{
    for (std::size_t i = 0; i < std::size(kSnapshotKeys); ++i) {
        const Reading& r = kReadings[i];
        switch (kSnapshotKeys[i].kind) {
        // Such a value is a word and not an amount, so it can have neither a quantity nor a unit.
        case KeyKind::Coded:  // a text of a set: a state, or a setting shown as text
            EXPECT_TRUE(r.kind == ReadingKind::StateText || r.kind == ReadingKind::Setting) << r.id;
            EXPECT_EQ(r.quantity, Quantity::None) << r.id;
            EXPECT_STREQ(r.unit, "") << r.id;
            break;
        case KeyKind::UpdateTime:
            EXPECT_EQ(r.kind, ReadingKind::Time) << r.id;
            break;
        // A number may be a measurement, a counter, a setting or an identity, so only the two
        // kinds it cannot be are ruled out.
        case KeyKind::Raw:
        case KeyKind::Scaled:
            EXPECT_NE(r.kind, ReadingKind::StateText) << r.id;
            EXPECT_NE(r.kind, ReadingKind::Time) << r.id;
            break;
        }
        // Only what the meter counts up is a counter, and that is energy.
        EXPECT_EQ(r.kind == ReadingKind::Counter, r.quantity == Quantity::Energy) << r.id;
    }
}

TEST(Readings, UnitIsTheBaseUnitOfTheQuantity)
{
    // A new Quantity needs an entry here, because at() below throws for one that is missing. None
    // and PowerFactor both have an empty unit, so the unit alone does not tell them apart.
    const std::map<Quantity, std::string> unitOf = {
        {Quantity::None, ""},         {Quantity::Voltage, "V"},      {Quantity::Current, "A"},
        {Quantity::ActivePower, "W"}, {Quantity::PowerFactor, ""},   {Quantity::Frequency, "Hz"},
        {Quantity::Energy, "kWh"},    {Quantity::Temperature, "°C"}, {Quantity::Humidity, "%"},
    };
    for (const Reading& r : kReadings) {
        EXPECT_EQ(r.unit, unitOf.at(r.quantity)) << r.id;
    }
}

// What the key's name says: the phase it starts with, the line pair, the
// sensor channel, a total, and the register in full-width parentheses.
TEST(Readings, PlaceAndRegisterFollowTheKeyName)
{
    // No prefix here begins another, so at most one matches a key and the order of the map does
    // not matter. Two different prefixes stand for Total.
    const std::map<std::string, Place> prefixes = {
        {"A相", Place::A},           {"B相", Place::B},           {"C相", Place::C},
        {"L12", Place::L12},         {"L23", Place::L23},         {"L31", Place::L31},
        {"第一路", Place::Channel1}, {"第二路", Place::Channel2}, {"总", Place::Total},
        {"三相", Place::Total},
    };
    const std::map<Place, std::string> idPart = {
        {Place::A, "_a"},        {Place::B, "_b"},        {Place::C, "_c"},
        {Place::L12, "_12"},     {Place::L23, "_23"},     {Place::L31, "_31"},
        {Place::Channel1, "_1"}, {Place::Channel2, "_2"}, {Place::Total, "_total"},
    };
    // Exactly four upper-case hex digits count as a register. The parenthesised word in the key of
    // "reserved_temperature_1" is therefore no register, and that id needs no such ending.
    const std::regex tagged(".*（0x([0-9A-F]{4})）");
    for (const Reading& r : kReadings) {
        const std::string key = r.key;
        Place expected = Place::None;
        for (const auto& [prefix, place] : prefixes) {
            if (startsWith(key, prefix)) {
                expected = place;
            }
        }
        EXPECT_EQ(r.place, expected) << key;
        const std::string id = r.id;
        if (expected != Place::None) {
            // Searched anywhere in the id and not just at its end, because a register may follow
            // the place, as in "trip_c_013f".
            EXPECT_NE(id.find(idPart.at(expected)), std::string::npos) << id;
        }
        std::smatch m;
        if (std::regex_match(key, m, tagged)) {
            std::string reg = m[1];
            for (char& c : reg) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // Five characters are the underscore and the four digits: "trip_c_013f" has 11, so the
            // part from index 6 on is "_013f", the key's 013F in lower case.
            EXPECT_EQ(id.substr(id.size() - 5), "_" + reg) << id;
        }
    }
}

// The ids are a contract with every consumer of the outputs: these stay.
TEST(Readings, StableIdsOfTheMainReadings)
{
    struct Case {
        const char* key;
        const char* id;
        const char* unit;
        ReadingKind kind;
    };
    // One or more rows for each kind, with the less regular ids among them: a place after the
    // alarm's name, a register after the place, and a reserved temperature that has no unit.
    const Case cases[] = {
        {"A相电压", "voltage_a", "V", ReadingKind::Measurement},
        {"C相电流", "current_c", "A", ReadingKind::Measurement},
        {"总有功功率", "power_total", "W", ReadingKind::Measurement},
        {"总功率因数", "power_factor_total", "", ReadingKind::Measurement},
        {"频率", "frequency", "Hz", ReadingKind::Measurement},
        {"三相有功总电能", "energy_total", "kWh", ReadingKind::Counter},
        {"B相有功总电能", "energy_b", "kWh", ReadingKind::Counter},
        {"L31线电压", "line_voltage_31", "V", ReadingKind::Measurement},
        {"第二路湿度值", "humidity_2", "%", ReadingKind::Measurement},
        {"第一路温度（保留）", "reserved_temperature_1", "", ReadingKind::Measurement},
        {"A相过压报警", "over_voltage_alarm_a", "", ReadingKind::StateText},
        {"C相跳闸状态（0x013F）", "trip_c_013f", "", ReadingKind::StateText},
        {"过压阀值", "over_voltage_threshold", "V", ReadingKind::Setting},
        {"波特率", "baud_rate", "", ReadingKind::Setting},
        {"型号2", "model_2", "", ReadingKind::Identity},
        {"更新时间", "update_time", "", ReadingKind::Time},
    };
    for (const Case& c : cases) {
        const Reading* r = velko_wire::readingByKey(c.key);
        ASSERT_NE(r, nullptr) << c.key;
        EXPECT_STREQ(r->id, c.id) << c.key;
        EXPECT_STREQ(r->unit, c.unit) << c.key;
        EXPECT_EQ(r->kind, c.kind) << c.key;
    }
}

TEST(Readings, NamesNotOfTheTableAreNotFound)
{
    // ASCII parentheses and a space are other names than the driver's keys.
    for (const char* key : {"A相电压(0x0134)", "A相电压 ", "", "voltage_a"}) {
        EXPECT_EQ(velko_wire::readingByKey(key), nullptr) << key;
    }
    // Variants of the existing id "voltage_a": case and separators are not evened out, and a key
    // is not accepted as an id.
    for (const char* id : {"Voltage_A", "voltage-a", "", "A相电压"}) {
        EXPECT_EQ(velko_wire::readingById(id), nullptr) << id;
    }
}

}  // namespace
