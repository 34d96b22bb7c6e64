// The snapshot text writer against Json::FastWriter: one writer reused over a
// sequence of objects, as the device reuses it round after round, so that any
// text kept from an earlier write and not renewed shows as a difference.
#include "presentation/snapshot.h"
#include "presentation/snapshot_text.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using presentation::TextWriter;

std::string fastWriter(const Json::Value& v)
{
    return Json::FastWriter().write(v);
}

velko_Data_t randomRecord(std::mt19937& random)
{
    velko_Data_t r;
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < sizeof r; ++i) {
        acquisition::bytes(r)[i] = static_cast<unsigned char>(byte(random));
    }
    return r;
}

velko_Data_t zeroRecord()
{
    velko_Data_t r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// Each step changes the object; after each, the writer's text must be
// FastWriter's. The steps run in order on one object and one writer.
struct Step {
    const char* what;
    std::function<void(Json::Value&)> change;
};

TEST(SnapshotText, IsFastWritersTextAfterEveryChange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Step> steps = {
        {"no snapshot yet", [](Json::Value&) {}},
        {"first build", [](Json::Value& v) { presentation::buildSnapshot(v, zeroRecord()); }},
        {"same again", [](Json::Value&) {}},
        {"one reading changed", [](Json::Value& v) { v["A相电压"] = 230.5; }},
        {"null member in the middle", [](Json::Value& v) { v["B相电压x"] = Json::Value(); }},
        {"null member first", [](Json::Value& v) { v["!"] = Json::Value(); }},
        {"null member last", [](Json::Value& v) { v["\xef\xbf\xbf"] = Json::Value(); }},
        {"member removed", [](Json::Value& v) { v.removeMember("B相电压x"); }},
        {"two removed",
         [](Json::Value& v) {
             v.removeMember("!");
             v.removeMember("型号1");
         }},
        {"special reals",
         [nan, inf](Json::Value& v) {
             v["A相电压"] = nan;
             v["B相电压"] = inf;
             v["C相电压"] = -inf;
             v["A相电流"] = -0.0;
             v["B相电流"] = 1e300;
             v["C相电流"] = 5e-324;
             v["频率"] = 1e16;
             v["总有功功率"] = 1e17;
         }},
        {"other types in place of reals",
         [](Json::Value& v) {
             v["A相电压"] = -7;
             v["B相电压"] = 7U;
             v["C相电压"] = true;
             v["A相电流"] = Json::Value(Json::Int64(-9007199254740993LL));
             v["B相电流"] = Json::Value(Json::UInt64(18446744073709551615ULL));
         }},
        {"the same reals back", [](Json::Value& v) { v["A相电压"] = 230.5; }},
        {"strings that need escaping",
         [](Json::Value& v) {
             v["通讯格式"] = "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f";
             v["波特率"] = std::string("nul\0inside\x01\x1f\x7f", 13);
             v["声控报警开关"] = "\xc3\x28 \xff\xfe invalid \xe2\x82 cut";
             v["液晶显示开关"] = "\xf0\x9f\x98\x80 outside the basic plane";
             v[std::string("key\0with nul", 12)] = "x";
         }},
        {"a string changed to another of the same length",
         [](Json::Value& v) {
             v["通讯格式"] = "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b fg \f";
         }},
        {"nested values",
         [](Json::Value& v) {
             Json::Value a(Json::arrayValue);
             a.append(1.5);
             a.append("二");
             a.append(Json::Value(Json::objectValue));
             v["数组"] = a;
             v["对象"]["内"] = 2;
             v["空"] = Json::Value(Json::objectValue);
             v["空数组"] = Json::Value(Json::arrayValue);
         }},
        {"rebuilt over it all",
         [](Json::Value& v) {
             std::mt19937 random(7);
             presentation::buildSnapshot(v, randomRecord(random));
         }},
        {"replaced by an empty object", [](Json::Value& v) { v = Json::Value(Json::objectValue); }},
        {"replaced by a number", [](Json::Value& v) { v = 3.25; }},
        {"null, then built again",
         [](Json::Value& v) {
             v = Json::Value();
             presentation::buildSnapshot(v, zeroRecord());
         }},
    };
    Json::Value object;
    TextWriter writer;
    std::string text;
    for (const Step& s : steps) {
        s.change(object);
        writer.write(object, text);
        EXPECT_EQ(text, fastWriter(object)) << "after: " << s.what;
    }
}

// Rounds of random register values through one set of slots and one writer:
// every reading changes, stays, or comes back to an earlier value.
TEST(SnapshotText, IsFastWritersTextOverManyRebuilds)
{
    std::mt19937 random(20240307);
    Json::Value snapshot;
    presentation::SnapshotSlots slots;
    TextWriter writer;
    std::string text;
    velko_Data_t previous = randomRecord(random);
    for (int round = 0; round < 500; ++round) {
        velko_Data_t r = randomRecord(random);
        // Keep about half the registers of the round before, as a meter does.
        for (std::size_t b = 0; b + 1 < sizeof r; b += 2) {
            if (random() % 2 == 0) {
                acquisition::bytes(r)[b] = acquisition::bytes(previous)[b];
                acquisition::bytes(r)[b + 1] = acquisition::bytes(previous)[b + 1];
            }
        }
        presentation::buildSnapshot(snapshot, slots, r);
        writer.write(snapshot, text);
        ASSERT_EQ(text, fastWriter(snapshot)) << "round " << round;
        previous = r;
    }
}

// The text made from the record against FastWriter's text of the snapshot
// built from it, through one writer, so that a value kept from an earlier
// record and not renewed shows.
std::string builtText(const velko_Data_t& r)
{
    Json::Value snapshot;
    presentation::buildSnapshot(snapshot, r);
    return fastWriter(snapshot);
}

TEST(RecordText, IsFastWritersTextOfTheBuiltSnapshot)
{
    auto all = [](std::uint16_t w) {
        velko_Data_t r = zeroRecord();
        for (std::size_t i = 0; i < acquisition::kRegisterCount; ++i) {
            acquisition::setRegisterWord(r, i, w);
        }
        return r;
    };
    auto stamped = [](velko_Data_t r, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), r.stamp);
        return r;
    };
    struct Case {
        const char* what;
        velko_Data_t record;
    };
    const std::vector<Case> cases = {
        {"all zero", zeroRecord()},
        {"every register 1: the second text of each set", all(1)},
        {"every register 2", all(2)},
        {"every register 3", all(3)},
        {"every register 6: the last baud rate", all(6)},
        {"every register 7: outside every set", all(7)},
        {"every register 65535", all(65535)},
        {"every register 32768", all(32768)},
        {"back to zero, stamp unchanged", zeroRecord()},
        {"the largest stamp", stamped(zeroRecord(), {0xFF, 0xFF, 255, 255, 255, 255, 255})},
        {"a stamp that only changes the second",
         stamped(zeroRecord(), {0xFF, 0xFF, 255, 255, 255, 255, 254})},
        {"2024-3-7 9:5:2", stamped(all(2205), {0xE8, 0x07, 3, 7, 9, 5, 2})},
    };
    presentation::RecordTextWriter writer;
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(writer.write(c.record)), builtText(c.record)) << c.what;
    }
    // Values across the whole range in one register of each divisor and
    // kind, one after another (the formatting of every float is checked with
    // the number texts; here, that each key is written again when it changed).
    const std::size_t offsets[] = {4,  10, 34, 54,
                                   64, 72, 128};  // raw, /10, /100, /1000, /800, coded
    for (std::uint32_t w = 0; w <= 65535; w += 257) {
        velko_Data_t r = zeroRecord();
        for (std::size_t offset : offsets) {
            acquisition::setWord(r, offset, static_cast<std::uint16_t>(w));
        }
        ASSERT_EQ(std::string(writer.write(r)), builtText(r)) << "register value " << w;
    }
}

TEST(RecordText, IsFastWritersTextOverManyRounds)
{
    std::mt19937 random(20261218);
    presentation::RecordTextWriter writer;
    velko_Data_t previous = randomRecord(random);
    for (int round = 0; round < 500; ++round) {
        velko_Data_t r = randomRecord(random);
        // Keep about half the bytes of the round before, stamp bytes included.
        for (std::size_t b = 0; b < sizeof r; ++b) {
            if (random() % 2 == 0) {
                acquisition::bytes(r)[b] = acquisition::bytes(previous)[b];
            }
        }
        ASSERT_EQ(std::string(writer.write(r)), builtText(r)) << "round " << round;
        previous = r;
    }
}

// Every value a register can show, unscaled and under each divisor of the
// key table, against jsoncpp's own text of the real the snapshot stores.
TEST(RecordText, EveryRegisterWordIsWrittenAsJsoncppWritesItsReal)
{
    for (const std::uint16_t divisor : {std::uint16_t{1}, std::uint16_t{10}, std::uint16_t{100},
                                        std::uint16_t{800}, std::uint16_t{1000}}) {
        for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
            const auto word = static_cast<std::uint16_t>(w);
            const double real =
                divisor == 1
                    ? static_cast<double>(word)
                    : static_cast<double>(static_cast<float>(word) / static_cast<float>(divisor));
            char out[presentation::RecordTextWriter::kValueCapacity];
            const std::size_t n = presentation::registerRealText(word, divisor, out);
            ASSERT_EQ(std::string(out, n), Json::valueToString(real))
                << "word " << w << " over " << divisor;
        }
    }
}

TEST(SnapshotSlots, ARebuildWritesThroughTheMembersOfTheFirstBuild)
{
    std::mt19937 random(3);
    Json::Value snapshot;
    snapshot["外来名"] = "kept";
    presentation::SnapshotSlots slots;
    presentation::buildSnapshot(snapshot, slots, zeroRecord());
    ASSERT_EQ(snapshot.size(), presentation::kSnapshotKeyCount + 1);
    std::vector<const Json::Value*> places;
    for (const presentation::SnapshotKey& k : presentation::kSnapshotKeys) {
        places.push_back(&snapshot[k.key]);
    }

    const velko_Data_t r = randomRecord(random);
    presentation::buildSnapshot(snapshot, slots, r);
    Json::Value fresh;
    presentation::buildSnapshot(fresh, r);
    fresh["外来名"] = "kept";
    EXPECT_EQ(snapshot, fresh) << "the same values as a build into a new object";
    EXPECT_EQ(snapshot.size(), presentation::kSnapshotKeyCount + 1);
    for (std::size_t i = 0; i < presentation::kSnapshotKeyCount; ++i) {
        EXPECT_EQ(&snapshot[presentation::kSnapshotKeys[i].key], places[i])
            << presentation::kSnapshotKeys[i].key << " moved";
    }
}

// A rebuild through the same slots leaves every key holding what the record
// gives, also where a reader of the live object wrote a member since and
// the register did not change: another kind, the same number as an
// integer, the other zero, a copy of the same text, another text, an update
// time of the same length and of another.
TEST(SnapshotSlots, ARebuildPutsBackWhatAReaderWroteOverAKeyWhoseRegisterStands)
{
    std::mt19937 random(8);
    velko_Data_t r = randomRecord(random);
    acquisition::setWord(r, 34, 22000);  // A相电压 220.0
    acquisition::setWord(r, 72, 1);      // A相过压报警 过压报警
    const unsigned char stamp[] = {0xE8, 0x07, 3, 7, 9, 5, 2};
    std::memcpy(r.stamp, stamp, sizeof stamp);
    Json::Value expected;
    presentation::buildSnapshot(expected, r);

    const std::vector<Step> writes = {
        {"a real made a text", [](Json::Value& v) { v["A相电压"] = "220"; }},
        {"a real made the same integer", [](Json::Value& v) { v["A相电压"] = 220; }},
        {"zero made negative zero", [](Json::Value& v) { v["第二路湿度（保留）"] = -0.0; }},
        {"a coded text copied", [](Json::Value& v) { v["A相过压报警"] = std::string("过压报警"); }},
        {"a coded text replaced", [](Json::Value& v) { v["A相过压报警"] = "未过压"; }},
        {"the time, same length", [](Json::Value& v) { v["更新时间"] = "2024-3-7 9:5:3"; }},
        {"the time, another length", [](Json::Value& v) { v["更新时间"] = "2024-3-7 9:5:30"; }},
        {"the time as a static text",
         [](Json::Value& v) { v["更新时间"] = Json::StaticString("2024-3-7 9:5:4"); }},
    };
    Json::Value snapshot;
    presentation::SnapshotSlots slots;
    presentation::buildSnapshot(snapshot, slots, r);
    for (const Step& w : writes) {
        w.change(snapshot);
        presentation::buildSnapshot(snapshot, slots, r);
        EXPECT_EQ(snapshot, expected) << w.what;
        EXPECT_EQ(fastWriter(snapshot), fastWriter(expected)) << w.what;
    }
}

// The update time's text is written over in place while its length stays:
// a copy of the snapshot taken before keeps its own text.
TEST(SnapshotSlots, ACopyKeepsItsUpdateTimeWhenTheLiveOneIsWrittenOver)
{
    velko_Data_t r = zeroRecord();
    const unsigned char first[] = {0xE8, 0x07, 3, 7, 9, 5, 2};
    std::memcpy(r.stamp, first, sizeof first);
    Json::Value snapshot;
    presentation::SnapshotSlots slots;
    presentation::buildSnapshot(snapshot, slots, r);
    const Json::Value copy = snapshot;
    const struct {
        std::uint8_t second;
        const char* text;
    } seconds[] = {{3, "2024-3-7 9:5:3"},
                   {4, "2024-3-7 9:5:4"},
                   {40, "2024-3-7 9:5:40"},
                   {41, "2024-3-7 9:5:41"},
                   {5, "2024-3-7 9:5:5"}};
    for (const auto& s : seconds) {
        r.stamp[6] = s.second;
        presentation::buildSnapshot(snapshot, slots, r);
        EXPECT_EQ(snapshot["更新时间"].asString(), s.text);
        EXPECT_EQ(copy["更新时间"].asString(), "2024-3-7 9:5:2") << s.text;
    }
}

TEST(SnapshotSlots, AnotherOrEmptiedObjectIsLookedUpAgain)
{
    presentation::SnapshotSlots slots;
    Json::Value first;
    presentation::buildSnapshot(first, slots, zeroRecord());

    velko_Data_t r = zeroRecord();
    acquisition::setWord(r, 34, 23000);
    Json::Value second;
    presentation::buildSnapshot(second, slots, r);
    EXPECT_EQ(second["A相电压"], Json::Value(230.0));
    EXPECT_EQ(first["A相电压"], Json::Value(0.0)) << "the earlier object is left alone";

    second = Json::Value(Json::objectValue);
    presentation::buildSnapshot(second, slots, r);
    EXPECT_EQ(second.size(), presentation::kSnapshotKeyCount);
    EXPECT_EQ(second["A相电压"], Json::Value(230.0));
}

}  // namespace
