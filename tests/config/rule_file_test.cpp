// The alarm mode from "appSetting"/"b_mode" and the rule file of mode 1:
// where it is looked for, what its [AI] and [ALARM] sections store, the
// lines written and the errors that pass to the host.
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <climits>

#include "tests/config/config_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

// ------------------------------------------------------------- alarm mode

struct ModeCase {
    // The whole configuration as JSON text. The test parses it twice, once for the call and once
    // to build the argument the host should have received.
    const char* config;
    int mode;     // b_mode_ afterwards, starting from the initial 1
    bool logged;  // the "InitSetting " line is written
};

// gtest builds a new fixture for each case, so b_mode_ starts at 1 every time and no mode carries
// over from the case before.
class ModeTest : public ConfigTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, ModeIsReadLikeStrtolAndTheHostSettingAlwaysFollows)
{
    const ModeCase& c = GetParam();
    // 7 is neither the starting value of result nor a mode in the list below, so finding it
    // afterwards shows that it came from the host.
    host().initSettingResult = 7;
    int result = 0;
    Lines lines;
    {
        // init() returns only the lines, so InitSetting is called directly here to keep its return
        // value too. The inner scope destroys the capture before the checks run.
        StdoutCapture out;
        result = dev().InitSetting(parseJson(c.config));
        lines = out.lines();
    }
    EXPECT_EQ(dev().b_mode_, c.mode);
    // Cases without a mode line stay in mode 1, where the missing rule file is logged, so there is
    // a first line to look at in both branches.
    ASSERT_FALSE(lines.empty());
    if (c.logged) {
        EXPECT_EQ(lines.front(), "InitSetting 17 b_mode_:" + std::to_string(c.mode));
    } else {
        // rfind with position 0 finds the prefix only at the very start of the line; any other
        // result means the line does not begin with it.
        EXPECT_NE(lines.front().rfind("InitSetting ", 0), 0u) << lines.front();
    }
    EXPECT_EQ(result, 7) << "the host's result is returned unchanged";
    ASSERT_EQ(hostInitCalls(), 1u);
    // The expected text comes from a second parse of the same JSON, so a change made to the
    // configuration before it reaches the host would show here.
    EXPECT_EQ(host().callsNamed("initSetting")[0].args[0], parseJson(c.config).toStyledString());
}

// Text that is present but not numeric still sets a mode: "abc" and "" give 0 and are logged.
// Null, a missing member or an appSetting that is no object leaves the mode at 1 without a line.
// "5x" gives 5 because reading stops at the x.
INSTANTIATE_TEST_SUITE_P(
    Configs, ModeTest,
    testing::Values(ModeCase{R"({})", 1, false},
                    ModeCase{R"({"appSetting":{"b_mode":"5"}})", 5, true},
                    ModeCase{R"({"appSetting":{"b_mode":"5x"}})", 5, true},
                    ModeCase{R"({"appSetting":{"b_mode":" 3"}})", 3, true},
                    ModeCase{R"({"appSetting":{"b_mode":"abc"}})", 0, true},
                    ModeCase{R"({"appSetting":{"b_mode":""}})", 0, true},
                    ModeCase{R"({"appSetting":{"b_mode":5}})", 5, true},
                    ModeCase{R"({"appSetting":{"b_mode":"-2"}})", -2, true},
                    // clamped to the int range, as strtol on the 32-bit target
                    ModeCase{R"({"appSetting":{"b_mode":"99999999999"}})", INT_MAX, true},
                    ModeCase{R"({"appSetting":{"b_mode":null}})", 1, false},
                    ModeCase{R"({"appSetting":{}})", 1, false},
                    ModeCase{R"({"appSetting":"5"})", 1, false},
                    ModeCase{R"({"appSetting":[5]})", 1, false},
                    ModeCase{R"({"b_mode":"5"})", 1, false}, ModeCase{R"([1,2])", 1, false}));

TEST_F(ConfigTest, ModeIsKeptWhenALaterConfigurationNamesNone)
{
    // The second configuration has neither appSetting nor thresholdSetting. The stored 3 still
    // picks the mode 3 steps, which stop after "here 1" for want of a setting.
    init(R"({"appSetting":{"b_mode":"3"}})");
    const Lines lines = init(R"({"other":1})");
    EXPECT_EQ(dev().b_mode_, 3);
    EXPECT_EQ(lines, (Lines{"here 1"})) << "mode 3 steps run again, no mode line";
}

TEST_F(ConfigTest, ModeLineShowsTheDataIdUnsigned)
{
    // 0x80000001 is 2147483649 unsigned but -2147483647 as a signed 32-bit number, so a signed
    // print would fail here. Mode 0 loads nothing, which leaves the mode line alone in the output.
    DeviceFixture big(0x80000001u);
    StdoutCapture out;
    big.dev->InitSetting(parseJson(R"({"appSetting":{"b_mode":"0"}})"));
    EXPECT_EQ(out.lines(), (Lines{"InitSetting 2147483649 b_mode_:0"}));
}

TEST_F(ConfigTest, OtherModesLoadNothing)
{
    // Both maps are filled and a readable rule file is in place, so running the mode 1 or mode 5
    // steps by mistake would show: mode 1 would add B and write lines, mode 5 would empty the
    // threshold table.
    dev().upThresholdMap_["A相电压"] = ThresholdRule("S001", 1.0F, 0.5F, true, 1);
    dev().alarmSignalIdMap_["A相电压"] = Pair("SIG1", "n");
    dir_.write("ini/velko.ini", "[AI]\nB=SIG2\n[ALARM]\n");
    const Lines lines = init(R"({"appSetting":{"b_mode":"7"},"thresholdSetting":{}})");
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:7"}));
    EXPECT_EQ(dev().upThresholdMap_.size(), 1u);
    EXPECT_EQ(dev().alarmSignalIdMap_.size(), 1u);
    EXPECT_EQ(hostInitCalls(), 1u);
}

// ------------------------------------------------------- rule-file search

TEST_F(ConfigTest, NoRuleFileLogsItAndLeavesTheMapsAlone)
{
    dev().alarmSignalIdMap_["A相电压"] = Pair("SIG1", "n");
    const Lines lines = init(R"({})");
    // The second line still appears, with nothing after the colon, because no candidate was
    // chosen. The "AI 17" listing is absent although the map holds an entry.
    EXPECT_EQ(lines, (Lines{"data_id:17 model:velko b ini not found", "parse ini/yaml filename:"}));
    EXPECT_EQ(dev().alarmSignalIdMap_.size(), 1u);
    EXPECT_EQ(hostInitCalls(), 1u);
}

// Every candidate present at first; each call must pick the first that is
// left, and removing it uncovers the next.
TEST_F(ConfigTest, CandidatesAreTriedInTheirFixedOrder)
{
    // The data id comes before the model name, .yaml before .ini, and the whole of ini/ before
    // ini/dededo/. A file for one device therefore overrides the file for its model within the
    // same directory.
    const std::vector<std::string> order = {
        "ini/17.yaml",        "ini/17.ini",        "ini/velko.yaml",        "ini/velko.ini",
        "ini/dededo/17.yaml", "ini/dededo/17.ini", "ini/dededo/velko.yaml", "ini/dededo/velko.ini",
    };
    for (const std::string& f : order) {
        // Both section headers are needed: without them the .ini candidates would throw when read,
        // and the loop would end early.
        dir_.write(f, "[AI]\n[ALARM]\n");
    }
    for (const std::string& expected : order) {
        const Lines lines = init(R"({})");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "parse ini/yaml filename:./" + expected);
        dir_.remove(expected);
    }
    // The loop has removed all eight files by now, so the search must come up empty.
    EXPECT_EQ(init(R"({})")[0], "data_id:17 model:velko b ini not found");
}

TEST_F(ConfigTest, YamlFileIsFoundFirstAndNotRead)
{
    // This text would be a parse error for the ini reader, so the call returning normally shows
    // that the file was not opened as ini.
    dir_.write("ini/17.yaml", "not: [valid ini");
    // A usable file further down the order. B相电压 missing from the map shows that the search
    // stopped at the .yaml and did not fall through to this one.
    dir_.write("ini/velko.ini", "[AI]\nB相电压=SIG9,x\n[ALARM]\n");
    dev().alarmSignalIdMap_["A相电压"] = Pair("SIG1", "电压");
    const Lines lines = init(R"({})");
    // The listing after "AI 17" still runs and shows the entry the map held before the call.
    EXPECT_EQ(lines, (Lines{"parse ini/yaml filename:./ini/17.yaml", "AI 17",
                            "first:A相电压 second:SIG1 name:电压"}));
    EXPECT_EQ(dev().alarmSignalIdMap_.size(), 1u);
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(ConfigTest, OnlyTheLastCandidatePresentIsRead)
{
    dir_.write("ini/dededo/velko.ini", "[AI]\nA相电压=SIG1,A相电压\n[ALARM]\n");
    const Lines lines = init(R"({})");
    EXPECT_EQ(lines, (Lines{"parse ini/yaml filename:./ini/dededo/velko.ini", "AI 17",
                            "first:A相电压 second:SIG1 name:A相电压"}));
}

TEST_F(ConfigTest, ExistenceAloneSelectsTheFile)
{
    // A directory passes access(F_OK) like a file, and cannot be read.
    dir_.write("ini/17.ini/placeholder", "");
    // This file could be read, but the choice is already made: failing to read the chosen path
    // does not send the search on to the next candidate.
    dir_.write("ini/velko.ini", "[AI]\n[ALARM]\n");
    EXPECT_THROW(init(R"({})"), boost::property_tree::ini_parser::ini_parser_error);
    // init() throws here and returns no lines, so they are taken from lastLines_, which it fills
    // before rethrowing.
    EXPECT_EQ(lastLines_, (Lines{"parse ini/yaml filename:./ini/17.ini"}));
    EXPECT_EQ(hostInitCalls(), 0u);
}

// ------------------------------------------------------------- [AI], [ALARM]

TEST_F(ConfigTest, SectionsAreSplitAtTheFirstCommaAndListed)
{
    // Y stands first in the file to show that the listing follows the map's key order, where it
    // comes last. The values cover several commas, one comma, none, and a comma in front.
    dir_.write("ini/velko.ini",
               "[AI]\n"
               "Y=1,2,3\n"
               "A相电压=SIG1,A相电压\n"
               "A相电流=SIG2\n"
               "X=123\n"
               "[ALARM]\n"
               "A相过压报警=ALM1,over-voltage\n"
               "B相过压报警=ALM2\n"
               "C=,lead\n");
    const Lines lines = init(R"({})");
    // The [ALARM] lines come before the "AI 17" listing although [AI] is first in the file.
    // "C=,lead" has nothing before its comma, so its line ends after the colon.
    EXPECT_EQ(lines, (Lines{
                         "parse ini/yaml filename:./ini/velko.ini",
                         "alarmSignalIdMap_ A相过压报警 : ALM1",
                         "alarmSignalIdMap_ B相过压报警 : ALM2",
                         "alarmSignalIdMap_ C : ",
                         "AI 17",
                         "first:A相电压 second:SIG1 name:A相电压",
                         "first:A相电流 second:SIG2 name:SIG2",
                         "first:X second:123 name:123",
                         "first:Y second:1 name:2,3",
                     }));
    // Without a comma the value serves as both id and name: "SIG2" gives {SIG2, SIG2}. With commas
    // only the first one splits, so "1,2,3" gives {1, "2,3"}.
    const SignalIdMap expected = {{"A相电压", {"SIG1", "A相电压"}},
                                  {"A相电流", {"SIG2", "SIG2"}},
                                  {"X", {"123", "123"}},
                                  {"Y", {"1", "2,3"}}};
    EXPECT_EQ(dev().alarmSignalIdMap_, expected);
    // Alarm entries keep only the text before the comma; "over-voltage" and "lead" are dropped.
    const std::map<std::string, std::string> sections = {
        {"A相过压报警", "ALM1"}, {"B相过压报警", "ALM2"}, {"C", ""}};
    EXPECT_EQ(dev().alarmSectionMap_, sections);
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(ConfigTest, EmptyAiSectionStillStoresAlarmEntries)
{
    dev().alarmSignalIdMap_["A相电压"] = Pair("SIG1", "n");
    dir_.write("ini/velko.ini", "[AI]\n[ALARM]\nP=1,a\nQ=2\n");
    const Lines lines = init(R"({})");
    // The "first:" line shows an entry the file does not contain, because the listing prints the
    // whole map and not just what this call read.
    EXPECT_EQ(lines,
              (Lines{"parse ini/yaml filename:./ini/velko.ini", "alarmSignalIdMap_ P : 1",
                     "alarmSignalIdMap_ Q : 2", "AI 17", "first:A相电压 second:SIG1 name:n"}));
    EXPECT_EQ(dev().alarmSectionMap_.size(), 2u);
    EXPECT_EQ(dev().alarmSignalIdMap_.size(), 1u);
}

TEST_F(ConfigTest, EmptySectionsAreNoError)
{
    // Boost's read_ini drops a section that has no keys, so the parsed tree alone cannot tell an
    // empty section from an absent one. The header must count by itself, and blanks inside the
    // brackets are ignored.
    dir_.write("ini/velko.ini", "[ AI ]\n\n[ALARM]\n");
    EXPECT_EQ(init(R"({})"), (Lines{"parse ini/yaml filename:./ini/velko.ini", "AI 17"}));
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(ConfigTest, SectionNamedOnlyInACommentIsMissing)
{
    // The counterpart of the empty-section case: a header behind a semicolon does not count as
    // present, so [ALARM] is reported missing.
    dir_.write("ini/velko.ini", "[AI]\nK=S\n; [ALARM]\n");
    EXPECT_THROW(init(R"({})"), boost::property_tree::ptree_bad_path);
    // [AI] is stored before [ALARM] is looked up, so K stays in the map although the call fails.
    EXPECT_EQ(dev().alarmSignalIdMap_.count("K"), 1u);
    EXPECT_EQ(hostInitCalls(), 0u);
}

TEST_F(ConfigTest, FileWithoutAlarmSectionKeepsItsAiEntriesAndThrows)
{
    dir_.write("ini/velko.ini", "[AI]\nA相电压=SIG1,A相电压\nB相电压=SIG2,B\n");
    EXPECT_THROW(init(R"({})"), boost::property_tree::ptree_bad_path);
    // The exception leaves before the "AI 17" listing, so the stored entries are in the map but
    // not in the output.
    EXPECT_EQ(lastLines_, (Lines{"parse ini/yaml filename:./ini/velko.ini"}));
    const SignalIdMap expected = {{"A相电压", {"SIG1", "A相电压"}}, {"B相电压", {"SIG2", "B"}}};
    EXPECT_EQ(dev().alarmSignalIdMap_, expected);
    EXPECT_EQ(hostInitCalls(), 0u) << "the host's setting is not reached";
}

TEST_F(ConfigTest, FileWithoutAiSectionStoresNothingAndThrows)
{
    // P would be a valid alarm entry, but [AI] is required first, so the failure comes before any
    // alarm entry is stored.
    dir_.write("ini/velko.ini", "[ALARM]\nP=1\n");
    EXPECT_THROW(init(R"({})"), boost::property_tree::ptree_bad_path);
    EXPECT_TRUE(dev().alarmSectionMap_.empty());
    EXPECT_TRUE(dev().alarmSignalIdMap_.empty());
    EXPECT_EQ(hostInitCalls(), 0u);
}

TEST_F(ConfigTest, MalformedIniThrowsTheParseError)
{
    // The bad line sits inside [AI], yet parsing finishes or fails as a whole before any entry is
    // stored, so the map stays empty.
    dir_.write("ini/velko.ini", "[AI]\nthis line has no equals sign\n[ALARM]\n");
    EXPECT_THROW(init(R"({})"), boost::property_tree::ini_parser::ini_parser_error);
    EXPECT_EQ(lastLines_, (Lines{"parse ini/yaml filename:./ini/velko.ini"}));
    EXPECT_TRUE(dev().alarmSignalIdMap_.empty());
    EXPECT_EQ(hostInitCalls(), 0u);
}

TEST_F(ConfigTest, TwoCallsLeaveTheUnionWithLaterValuesWinning)
{
    dir_.write("ini/velko.ini", "[AI]\nA相电压=SIG1,old\nA相电流=SIG2,I\n[ALARM]\nP=1\n");
    init(R"({})");
    // Replaces the first file: A相电压 gets a new value, A相电流 and P are gone, B相电压 and Q are new.
    // Entries the new file lacks must survive in both maps.
    dir_.write("ini/velko.ini", "[AI]\nA相电压=SIG9,new\nB相电压=SIG3,V\n[ALARM]\nQ=2\n");
    const Lines lines = init(R"({})");
    const SignalIdMap expected = {
        {"A相电压", {"SIG9", "new"}}, {"A相电流", {"SIG2", "I"}}, {"B相电压", {"SIG3", "V"}}};
    EXPECT_EQ(dev().alarmSignalIdMap_, expected);
    EXPECT_EQ(dev().alarmSectionMap_, (std::map<std::string, std::string>{{"P", "1"}, {"Q", "2"}}));
    // P is still in alarmSectionMap_ but has no line, since the alarm lines cover the entries of
    // the file just read. The AI listing covers the whole map, so the older A相电流 does appear.
    EXPECT_EQ(lines,
              (Lines{"parse ini/yaml filename:./ini/velko.ini", "alarmSignalIdMap_ Q : 2", "AI 17",
                     "first:A相电压 second:SIG9 name:new", "first:A相电流 second:SIG2 name:I",
                     "first:B相电压 second:SIG3 name:V"}));
}

TEST_F(ConfigTest, DataIdInFileNamesIsUnsignedDecimal)
{
    // 4294967295 is the largest 32-bit unsigned value; formatted as signed it would be -1 and the
    // file below would not be found.
    DeviceFixture big(4294967295u);
    dir_.write("ini/4294967295.ini", "[AI]\nK=S\n[ALARM]\n");
    StdoutCapture out;
    // A default Json::Value is null and names no mode, so the device stays in its initial mode 1
    // and looks for a rule file.
    big.dev->InitSetting(Json::Value());
    EXPECT_EQ(out.lines(), (Lines{"parse ini/yaml filename:./ini/4294967295.ini", "AI 4294967295",
                                  "first:K second:S name:S"}));
}

// ---------------------------------------------------------- value splitting

TEST(RuleFileValues, SplitAtTheFirstCommaOnly)
{
    // A trailing comma differs from no comma at all: "SIG," leaves the second half empty, while
    // "123" is copied into both halves.
    EXPECT_EQ(alarms::splitSignalValue("123"), Pair("123", "123"));
    EXPECT_EQ(alarms::splitSignalValue("1,2,3"), Pair("1", "2,3"));
    EXPECT_EQ(alarms::splitSignalValue("SIG,"), Pair("SIG", ""));
    EXPECT_EQ(alarms::splitSignalValue(""), Pair("", ""));
    EXPECT_EQ(alarms::textBeforeComma("ALM1,over,voltage"), "ALM1");
    EXPECT_EQ(alarms::textBeforeComma("ALM1"), "ALM1");
}

}  // namespace
