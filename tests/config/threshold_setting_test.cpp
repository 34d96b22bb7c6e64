// "thresholdSetting" in mode 5 (four threshold tables) and mode 3 (alarm ids
// and their log lines).
#include <cctype>
#include <tuple>

#include "tests/config/config_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Builds an expected rule whose active flag is false, so every comparison with it also checks that
// the loaded rule is not raised.
ThresholdRule rule(const std::string& id, float threshold, float recover, int level)
{
    return ThresholdRule(id, threshold, recover, false, level);
}

// ------------------------------------------------------ LoadThresholdRule

struct RuleCase {
    // Becomes the test's name once other characters are turned into underscores, so two cases must
    // still differ after that.
    const char* what;
    const char* entry;
    // When false the three numbers below are not looked at; the cases put zeros there.
    bool stored;
    float threshold;
    float recover;
    int level;
};

class LoadThresholdRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(LoadThresholdRuleTest, StoresOnlyCompleteRulesWithUncheckedNumbers)
{
    const RuleCase& c = GetParam();
    ThresholdTable table;
    // A row under another name, to show that a load touches only the row of the signal it was
    // given, whether or not the rule is stored.
    table["B相电压"] = rule("OTHER001", 1.0F, 2.0F, 9);
    // The caller names the three members to read, so one function serves all four rule kinds. The
    // id stored is the given id with the suffix appended: "SIG" and "001" make "SIG001".
    LoadThresholdRule(parseJson(c.entry), "A相电压", "SIG", "UpValue", "UpReconverValue",
                      "UpAlarmLevel", "001", table);
    EXPECT_EQ(table.at("B相电压"), rule("OTHER001", 1.0F, 2.0F, 9)) << "other names untouched";
    if (!c.stored) {
        EXPECT_EQ(table.count("A相电压"), 0u);
        return;
    }
    ASSERT_EQ(table.count("A相电压"), 1u);
    // The floats are compared exactly. That works for values like 220.1 because both sides are
    // narrowed to float, whereas a double on one side would not be equal.
    EXPECT_EQ(table.at("A相电压"), rule("SIG001", c.threshold, c.recover, c.level));
}

// A rule needs all three members as non-empty text or numbers; what the text says is not checked.
// "abc" loads as threshold 0. The level is read as a decimal integer, so "2.7" gives 2 and "0x10"
// stops at the x and gives 0, while the same "0x10" as a threshold is read as hexadecimal, 16.
INSTANTIATE_TEST_SUITE_P(
    Entries, LoadThresholdRuleTest,
    testing::Values(
        RuleCase{"complete", R"({"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"})",
                 true, 253.0F, 250.0F, 2},
        RuleCase{"numbers", R"({"UpValue":253,"UpReconverValue":250.5,"UpAlarmLevel":2})", true,
                 253.0F, 250.5F, 2},
        RuleCase{"no level", R"({"UpValue":"253","UpReconverValue":"250"})", false, 0, 0, 0},
        RuleCase{"null recovery", R"({"UpValue":"253","UpReconverValue":null,"UpAlarmLevel":"2"})",
                 false, 0, 0, 0},
        RuleCase{"empty value", R"({"UpValue":"","UpReconverValue":"250","UpAlarmLevel":"2"})",
                 false, 0, 0, 0},
        RuleCase{"empty level", R"({"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":""})",
                 false, 0, 0, 0},
        RuleCase{"abc", R"({"UpValue":"abc","UpReconverValue":"250","UpAlarmLevel":"2"})", true,
                 0.0F, 250.0F, 2},
        RuleCase{"level 2.7", R"({"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2.7"})",
                 true, 253.0F, 250.0F, 2},
        RuleCase{"level 0x10", R"({"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"0x10"})",
                 true, 253.0F, 250.0F, 0},
        RuleCase{"value 0x10 as strtod reads it",
                 R"({"UpValue":"0x10","UpReconverValue":"250","UpAlarmLevel":"2"})", true, 16.0F,
                 250.0F, 2},
        RuleCase{"trailing text",
                 R"({"UpValue":"253.5V","UpReconverValue":" 1e2","UpAlarmLevel":"-1x"})", true,
                 253.5F, 100.0F, -1},
        RuleCase{"narrowed to float",
                 R"({"UpValue":"220.1","UpReconverValue":"0.1","UpAlarmLevel":"2"})", true, 220.1F,
                 0.1F, 2},
        RuleCase{"array value", R"({"UpValue":["253"],"UpReconverValue":"250","UpAlarmLevel":"2"})",
                 false, 0, 0, 0},
        RuleCase{"object level",
                 R"({"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":{"v":2}})", false, 0, 0,
                 0},
        RuleCase{"not an object", R"(["253","250","2"])", false, 0, 0, 0}),
    [](const testing::TestParamInfo<RuleCase>& info) {
        // gtest accepts only letters, digits and underscores in a parameter name, so "level 2.7"
        // becomes "level_2_7".
        std::string name = info.param.what;
        for (char& ch : name) {
            // isalnum is undefined for negative values other than EOF, and plain char may be
            // signed, hence the cast.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST(LoadThresholdRule, OverwritesAnEarlierRuleOfTheSameName)
{
    ThresholdTable table;
    // Differs from the new rule in each field and is raised, so the comparison at the end shows
    // that the whole row is replaced and nothing of the old one is merged in.
    table["A相电压"] = ThresholdRule("OLD001", 1.0F, 2.0F, true, 5);
    LoadThresholdRule(
        parseJson(R"({"LowValue":"187","LowReconverValue":"190","LowAlarmLevel":"3"})"), "A相电压",
        "NEW", "LowValue", "LowReconverValue", "LowAlarmLevel", "003", table);
    EXPECT_EQ(table.at("A相电压"), rule("NEW003", 187.0F, 190.0F, 3)) << "active starts false";
}

// ----------------------------------------------------------------- mode 5

class ThresholdTablesTest : public ConfigTest {
protected:
    // The setting is pasted in as raw JSON, so it must be a complete value with its own braces.
    Lines initMode5(const std::string& setting)
    {
        return init(R"({"appSetting":{"b_mode":"5"},"thresholdSetting":)" + setting + "}");
    }
};

// One entry with complete upper and lower rules and no Up2 or Low2 members. It is a bare object,
// so callers put it under a member name of their own.
constexpr const char* kExampleEntry =
    R"({"ID":"SIG","SignalName":"A相电压","UpValue":"253","UpReconverValue":"250",)"
    R"("UpAlarmLevel":"2","LowValue":"187","LowReconverValue":"190","LowAlarmLevel":"3"})";

TEST_F(ThresholdTablesTest, ExampleEntryGivesAnUpperAndALowerRule)
{
    const Lines lines = initMode5(std::string(R"({"e1":)") + kExampleEntry + "}");
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:5"})) << "mode 5 writes no line of its own";
    // The table key is the SignalName; the ID appears only inside the rule, with the suffix of its
    // kind.
    EXPECT_EQ(dev().upThresholdMap_, (ThresholdTable{{"A相电压", rule("SIG001", 253, 250, 2)}}));
    EXPECT_EQ(dev().lowThresholdMap_, (ThresholdTable{{"A相电压", rule("SIG003", 187, 190, 3)}}));
    EXPECT_TRUE(dev().up2ThresholdMap_.empty());
    EXPECT_TRUE(dev().low2ThresholdMap_.empty());
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(ThresholdTablesTest, EachRuleGoesToItsTableWithItsSuffix)
{
    // All four rules have different limits and levels, so a member read for the wrong rule or a
    // rule put in the wrong table would fail a comparison. The suffixes run 001 for Up, 002 for
    // Up2, 003 for Low and 004 for Low2.
    initMode5(R"({"e":{"ID":"X","SignalName":"频率",
        "UpValue":"51","UpReconverValue":"50.5","UpAlarmLevel":"1",
        "Up2Value":"52","Up2ReconverValue":"51.5","Up2AlarmLevel":"2",
        "LowValue":"49","LowReconverValue":"49.5","LowAlarmLevel":"3",
        "Low2Value":"48","Low2ReconverValue":"48.5","Low2AlarmLevel":"4"}})");
    EXPECT_EQ(dev().upThresholdMap_, (ThresholdTable{{"频率", rule("X001", 51, 50.5F, 1)}}));
    EXPECT_EQ(dev().up2ThresholdMap_, (ThresholdTable{{"频率", rule("X002", 52, 51.5F, 2)}}));
    EXPECT_EQ(dev().lowThresholdMap_, (ThresholdTable{{"频率", rule("X003", 49, 49.5F, 3)}}));
    EXPECT_EQ(dev().low2ThresholdMap_, (ThresholdTable{{"频率", rule("X004", 48, 48.5F, 4)}}));
}

TEST_F(ThresholdTablesTest, LaterEntryInMemberOrderWinsForTheSameName)
{
    // Members are visited in name order: "a" before "b", whatever the text order.
    initMode5(R"({
        "b":{"ID":"LATE","SignalName":"A相电压","UpValue":"260","UpReconverValue":"255","UpAlarmLevel":"4"},
        "a":{"ID":"EARLY","SignalName":"A相电压","UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"}})");
    // "a" stores EARLY001 with 253 first, then "b" replaces it with 260. The tables are keyed by
    // signal name, so two entries for one signal cannot both stay.
    EXPECT_EQ(dev().upThresholdMap_, (ThresholdTable{{"A相电压", rule("LATE001", 260, 255, 4)}}));
}

TEST_F(ThresholdTablesTest, MalformedEntriesAreSkippedAndTheRestLoaded)
{
    // A complete upper rule shared by most of the entries below, so that what keeps such an entry
    // out is its ID or its name and not its numbers.
    const std::string up = R"("UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2")";
    // "good" sorts before several of the bad members and after others, so it loads only if a bad
    // entry neither stops the loop nor undoes what is already stored.
    const Lines lines = initMode5(
        std::string("{") + R"("emptyId":{"ID":"","SignalName":"N1",)" + up + "}," +
        R"("noId":{"SignalName":"N2",)" + up + "}," + R"("nullName":{"ID":"S","SignalName":null,)" +
        up + "}," + R"("emptyName":{"ID":"S","SignalName":"",)" + up + "}," +
        R"("text":"A相电压",)" + R"("number":5,)" +
        R"("arrayValue":{"ID":"S","SignalName":"N3","UpValue":[253],"UpReconverValue":"250","UpAlarmLevel":"2","LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"1"},)" +
        R"("objectId":{"ID":{"x":1},"SignalName":"N4",)" + up + "}," +
        R"("arrayName":{"ID":"S","SignalName":["N5"],)" + up + "}," +
        R"("good":{"ID":"OK","SignalName":"B相电压",)" + up + "}}");
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:5"}));
    EXPECT_EQ(dev().upThresholdMap_, (ThresholdTable{{"B相电压", rule("OK001", 253, 250, 2)}}));
    // N3 has a complete lower rule next to its array UpValue. An array inside an entry costs all
    // its rules, unlike a missing member, which costs just the rule it belongs to.
    EXPECT_TRUE(dev().lowThresholdMap_.empty()) << "an entry with an array member is skipped whole";
    EXPECT_EQ(hostInitCalls(), 1u)
        << "a malformed entry never keeps the host's setting from running";
}

TEST_F(ThresholdTablesTest, IncompleteRuleIsDroppedAndTheEntrysOtherRulesKept)
{
    // UpAlarmLevel is missing, so the upper rule is incomplete; the lower rule of the same entry
    // has all three members and is stored.
    initMode5(R"({"e":{"ID":"S","SignalName":"A相电压","UpValue":"253","UpReconverValue":"250",
        "LowValue":"187","LowReconverValue":"190","LowAlarmLevel":"3"}})");
    EXPECT_TRUE(dev().upThresholdMap_.empty());
    EXPECT_EQ(dev().lowThresholdMap_, (ThresholdTable{{"A相电压", rule("S003", 187, 190, 3)}}));
}

// A mode 5 configuration without a usable thresholdSetting, which must leave the tables as empty
// as a setting with no entries would.
struct ClearCase {
    const char* what;
    const char* config;
};

// Reuses initMode5 to fill the tables first; the case's own configuration is then sent through
// init() as it stands.
class ThresholdClearTest : public ThresholdTablesTest,
                           public testing::WithParamInterface<ClearCase> {};

TEST_P(ThresholdClearTest, EveryMode5CallStartsFromEmptyTables)
{
    initMode5(std::string(R"({"e1":)") + kExampleEntry + "}");
    // The example entry fills only the Up and Low tables, so these two rows are put in by hand;
    // otherwise the checks on Up2 and Low2 would pass without any clearing.
    dev().up2ThresholdMap_["x"] = rule("X002", 1, 1, 1);
    dev().low2ThresholdMap_["x"] = rule("X004", 1, 1, 1);
    ASSERT_EQ(dev().upThresholdMap_.size(), 1u);
    // For "{}" no mode is named, but the device is still in mode 5 from the first call, so the
    // tables are emptied all the same.
    init(GetParam().config);
    EXPECT_TRUE(dev().upThresholdMap_.empty());
    EXPECT_TRUE(dev().up2ThresholdMap_.empty());
    EXPECT_TRUE(dev().lowThresholdMap_.empty());
    EXPECT_TRUE(dev().low2ThresholdMap_.empty());
    // One call from the setup and one from the case: an unusable setting does not keep the host's
    // setting from running.
    EXPECT_EQ(hostInitCalls(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, ThresholdClearTest,
    testing::Values(ClearCase{"absent", R"({"appSetting":{"b_mode":"5"}})"},
                    ClearCase{"null", R"({"appSetting":{"b_mode":"5"},"thresholdSetting":null})"},
                    ClearCase{"array", R"({"appSetting":{"b_mode":"5"},"thresholdSetting":[1]})"},
                    ClearCase{"text", R"({"appSetting":{"b_mode":"5"},"thresholdSetting":"x"})"},
                    ClearCase{"no mode named, still 5", R"({})"}),
    [](const testing::TestParamInfo<ClearCase>& info) {
        // Same conversion as for the rule cases: "no mode named, still 5" becomes
        // "no_mode_named__still_5".
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(ThresholdTablesTest, ReloadingRaisesNoRuleAndKeepsARaisedOneRaised)
{
    const std::string setting = std::string(R"({"e1":)") + kExampleEntry + "}";
    initMode5(setting);
    // Raises the rule by hand instead of running a round, so any checkThresholdBool call seen
    // later can only come from the reload.
    std::get<kRuleActive>(dev().upThresholdMap_.at("A相电压")) = true;
    initMode5(setting);
    // The reload builds the tables anew, but a rule whose definition is unchanged takes over its
    // earlier state. The lower rule was not raised and stays so.
    EXPECT_TRUE(std::get<kRuleActive>(dev().upThresholdMap_.at("A相电压")));
    EXPECT_FALSE(std::get<kRuleActive>(dev().lowThresholdMap_.at("A相电压")));
    // Keeping the state is silent: the host gets no clear for a rule that is still raised.
    EXPECT_TRUE(host().callsNamed("checkThresholdBool").empty());
}

TEST_F(ThresholdTablesTest, OtherModesLeaveTheTablesAsTheyAre)
{
    // Neither rule is raised, so this covers just the rows: a switch to mode 3, even with an empty
    // thresholdSetting, and then to mode 1 leaves both tables filled. Mode 5 with the same empty
    // setting would clear them.
    initMode5(std::string(R"({"e1":)") + kExampleEntry + "}");
    init(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{}})");
    init(R"({"appSetting":{"b_mode":"1"}})");
    EXPECT_EQ(dev().upThresholdMap_.size(), 1u);
    EXPECT_EQ(dev().lowThresholdMap_.size(), 1u);
}

// ----------------------------------------------------------------- mode 3

class AlarmIdTest : public ConfigTest {
protected:
    // Takes raw JSON like initMode5, including values that are no object, which the tests below
    // use for settings that count as absent.
    Lines initMode3(const std::string& setting)
    {
        return init(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":)" + setting + "}");
    }
};

TEST_F(AlarmIdTest, CompleteEntryIsRecordedAndShownWithTheHostsLevelAndValue)
{
    // Level and value are looked up by the entry's member name, "k1", not by its ID or SignalName.
    dev().alarmLevelMap_["k1"] = 2;
    dev().alarmValueMap_["k1"] = 220.1F;
    const Lines lines = initMode3(
        R"({"k1":{"NMAlarmID":"NM1","ID":"SIG","SignalNumber":"7","SignalName":"A相电压"}})");
    // "here 1" is written on entering the mode 3 steps, "here 2" once the setting proves to be an
    // object, and then one "here" line per entry. The float nearest 220.1 is about 220.100006 and
    // is shown as 220.1.
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:3", "here 1", "here 2", "here k1",
                            "mobile:k1:NM1;SIG;7; level:2 value:220.1"}));
    // The record is NMAlarmID, ID and SignalNumber, each followed by a semicolon, the last one
    // included. The SignalName goes to a map of its own.
    EXPECT_EQ(dev().alarmIdMap_, (std::map<std::string, std::string>{{"k1", "NM1;SIG;7;"}}));
    EXPECT_EQ(dev().signalNameMap_, (std::map<std::string, std::string>{{"k1", "A相电压"}}));
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(AlarmIdTest, MissingPartsAreLoggedAndLeftEmpty)
{
    // Three parts are absent and SignalName is null. The absent ones get a line each, but there is
    // no line for the name.
    const Lines lines = initMode3(R"({"k":{"SignalName":null}})");
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:3", "here 1", "here 2", "here k",
                            "17 NMAlarmID is missing", "17 ID is missing",
                            "17 SignalNumber is missing", "mobile:k:;;; level:0 value:0"}));
    // Each missing part leaves its semicolon behind, so the positions in the record stay fixed.
    EXPECT_EQ(dev().alarmIdMap_.at("k"), ";;;");
    EXPECT_EQ(dev().signalNameMap_.count("k"), 0u) << "a null SignalName is not stored";
    EXPECT_EQ(dev().alarmLevelMap_.at("k"), 0) << "the host tables gain the missing key";
    EXPECT_EQ(dev().alarmValueMap_.at("k"), 0.0F);
}

TEST_F(AlarmIdTest, EntriesInMemberOrderWithNumbersAndNonObjectsSkipped)
{
    // Numbers are stored as their text, so ID 5 and SignalNumber 1.5 give "N;5;1.5;". The entries
    // are visited as a, n, z, whatever their order in the text.
    const Lines lines = initMode3(R"({"z":{"ID":5,"NMAlarmID":"N","SignalNumber":1.5},
        "n":42, "a":{"NMAlarmID":"A","ID":"I"}})");
    EXPECT_EQ(lines, (Lines{"InitSetting 17 b_mode_:3", "here 1", "here 2", "here a",
                            "17 SignalNumber is missing", "mobile:a:A;I;; level:0 value:0",
                            "here n", "here z", "mobile:z:N;5;1.5; level:0 value:0"}));
    EXPECT_EQ(dev().alarmIdMap_,
              (std::map<std::string, std::string>{{"a", "A;I;;"}, {"z", "N;5;1.5;"}}));
    // "n" gets its "here" line and is then skipped before the level lookup, which would otherwise
    // have added a zero row for it.
    EXPECT_EQ(dev().alarmLevelMap_.count("n"), 0u);
}

TEST_F(AlarmIdTest, EntryWithAnArrayWhereTextBelongsIsSkipped)
{
    // "bad" has a usable SignalName and "bad2" lacks three parts, yet no name is stored and no "is
    // missing" line is written: the shape of an entry is checked before any of it is used.
    const Lines lines = initMode3(
        R"({"bad":{"NMAlarmID":["N"],"ID":"I","SignalNumber":"1","SignalName":"A相电压"},
            "bad2":{"SignalName":{"x":1}}})");
    EXPECT_EQ(lines,
              (Lines{"InitSetting 17 b_mode_:3", "here 1", "here 2", "here bad", "here bad2"}));
    EXPECT_TRUE(dev().alarmIdMap_.empty());
    EXPECT_TRUE(dev().signalNameMap_.empty());
    EXPECT_EQ(hostInitCalls(), 1u);
}

TEST_F(AlarmIdTest, SettingThatIsNoObjectCountsAsAbsent)
{
    // The strings are raw JSON, so the text case carries its own quotes. Each one must end after
    // "here 1", just as when the member is absent.
    for (const char* setting : {"null", "[1,2]", "\"text\"", "5"}) {
        SCOPED_TRACE(setting);
        EXPECT_EQ(initMode3(setting), (Lines{"InitSetting 17 b_mode_:3", "here 1"}));
    }
    EXPECT_EQ(init(R"({"appSetting":{"b_mode":"3"}})"),
              (Lines{"InitSetting 17 b_mode_:3", "here 1"}));
    // Four calls from the loop and one without the member; the host's setting ran each time.
    EXPECT_EQ(hostInitCalls(), 5u);
}

TEST_F(AlarmIdTest, RecordsAreNeverClearedAndLaterCallsOverwrite)
{
    initMode3(R"({"k1":{"NMAlarmID":"N","ID":"I","SignalNumber":"1","SignalName":"old"}})");
    // The second call leaves the old k1 in place until its own k1 entry replaces it, while k2 is
    // added. Mode 3 merges into its maps, where mode 5 starts from empty tables.
    initMode3(R"({"k2":{"NMAlarmID":"M","ID":"J","SignalNumber":"2"},
                  "k1":{"NMAlarmID":"N","ID":"I","SignalNumber":"9","SignalName":"new"}})");
    EXPECT_EQ(dev().alarmIdMap_,
              (std::map<std::string, std::string>{{"k1", "N;I;9;"}, {"k2", "M;J;2;"}}));
    // k2 has no SignalName, so only k1 is in this map, with the later name.
    EXPECT_EQ(dev().signalNameMap_, (std::map<std::string, std::string>{{"k1", "new"}}));
}

}  // namespace
