// What a round decides for its alarm calls, as plain functions over a
// snapshot object and the tables: the reports of a threshold table in key
// order with their texts, the readings shared by the four tables, by name
// and through placed members, what is kept of each rule from one evaluation
// to the next, the clear of a dropped rule, the rule-file checks and the
// analog-report decision with its template.
#include "alarms/threshold_eval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using alarms::PlacedMembers;
using alarms::RuleFileReport;
using alarms::RuleMemos;
using alarms::SnapshotReadings;
using alarms::ThresholdReport;

// A report as text, pointers followed: level, name, signal id, value text,
// message, state.
std::vector<std::string> describe(const ThresholdReport& r)
{
    return {std::to_string(r.alarmLevel), *r.name, *r.signalId, *r.valueText, *r.message,
            r.active ? "raised" : "clear"};
}

std::vector<std::vector<std::string>> describe(const std::vector<ThresholdReport>& reports)
{
    std::vector<std::vector<std::string>> out;
    for (const ThresholdReport& r : reports) {
        out.push_back(describe(r));
    }
    return out;
}

// Snapshot numbers are floats widened, as the snapshot stores them.
Json::Value snapshotOf(const std::map<std::string, Json::Value>& members)
{
    Json::Value s(Json::objectValue);
    for (const auto& m : members) {
        s[m.first] = m.second;
    }
    return s;
}

Json::Value number(float f)
{
    return Json::Value(static_cast<double>(f));
}

struct TableCase {
    const char* what;
    bool isUpper;
    ThresholdTable table;
    std::vector<std::vector<std::string>> reports;
    std::map<std::string, bool> activeAfter;
};

TEST(DecideThresholdTable, ReportsEveryNameHoldingANumberInKeyOrder)
{
    const Json::Value snapshot = snapshotOf({{"A相电压", number(231.5F)},
                                             {"B相电压", number(220.1F)},
                                             {"C相电压", number(226.0F)},
                                             {"A相过压报警", Json::Value("过压报警")},
                                             {"空值", Json::Value()}});
    const TableCase cases[] = {
        {"upper: raised, staying raised, clear; texts and absent names skipped",
         true,
         {{"A相电压", {"S1", 230.0F, 225.0F, false, 2}},
          {"B相电压", {"S2", 220.0F, 215.0F, true, 1}},
          {"C相电压", {"S3", 230.0F, 227.0F, true, 3}},
          {"A相过压报警", {"S4", 0.0F, 0.0F, true, 1}},
          {"空值", {"S5", 0.0F, 0.0F, true, 1}},
          {"没有", {"S6", 0.0F, 0.0F, true, 1}}},
         // std::map's byte order of the UTF-8 keys: A, B, C, then the others.
         {{"2", "A相电压", "S1", "231.5", "当前值231.5高于阈值:230", "raised"},
          {"1", "B相电压", "S2", "220.100006", "当前值220.100006高于阈值:220", "raised"},
          {"3", "C相电压", "S3", "226", "", "clear"}},
         {{"A相电压", true},
          {"B相电压", true},
          {"C相电压", false},
          {"A相过压报警", true},
          {"空值", true},
          {"没有", true}}},
        {"lower: a raised rule below its recovery value stays raised",
         false,
         {{"C相电压", {"L1", 225.0F, 230.0F, true, 4}},
          {"A相电压", {"L2", 200.0F, 205.0F, false, 4}}},
         {{"4", "A相电压", "L2", "231.5", "", "clear"},
          {"4", "C相电压", "L1", "226", "当前值226低于阈值:225", "raised"}},
         {{"C相电压", true}, {"A相电压", false}}},
    };
    for (const TableCase& c : cases) {
        ThresholdTable table = c.table;
        SnapshotReadings readings;
        readings.begin(snapshot);
        RuleMemos memos;
        std::vector<ThresholdReport> reports;
        alarms::decideThresholdTable(table, c.isUpper, readings, memos, reports);
        EXPECT_EQ(describe(reports), c.reports) << c.what;
        for (const auto& a : c.activeAfter) {
            EXPECT_EQ(std::get<kRuleActive>(table.at(a.first)), a.second)
                << c.what << ": " << a.first;
        }
        // The reports point at the table's own key and signal id.
        for (const ThresholdReport& r : reports) {
            EXPECT_EQ(r.name, &table.find(*r.name)->first) << c.what;
            EXPECT_EQ(r.signalId, &std::get<kRuleSignalId>(table.at(*r.name))) << c.what;
        }
    }
}

// The readings are shared by the tables of one evaluation; every name must
// still give its own value, however many there are.
TEST(DecideThresholdTable, ManyNamesAcrossTablesEachGetTheirOwnReading)
{
    constexpr int kNames = 60;
    Json::Value snapshot(Json::objectValue);
    ThresholdTable up;
    ThresholdTable low;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "n" + std::to_string(100 + i);
        snapshot[name] = number(static_cast<float>(i));
        up[name] = ThresholdRule{"U" + std::to_string(i), 30.0F, 29.0F, false, 1};
        low[name] = ThresholdRule{"L" + std::to_string(i), 10.0F, 11.0F, false, 1};
    }
    SnapshotReadings readings;
    readings.begin(snapshot);
    RuleMemos upMemos;
    RuleMemos lowMemos;
    std::vector<ThresholdReport> reports;
    alarms::decideThresholdTable(up, true, readings, upMemos, reports);
    alarms::decideThresholdTable(low, false, readings, lowMemos, reports);
    ASSERT_EQ(reports.size(), 2u * kNames);
    for (int i = 0; i < 2 * kNames; ++i) {
        const int n = i % kNames;
        const bool upper = i < kNames;
        const ThresholdReport& r = reports[static_cast<std::size_t>(i)];
        EXPECT_EQ(*r.name, "n" + std::to_string(100 + n));
        EXPECT_EQ(*r.valueText, std::to_string(n)) << *r.name;
        EXPECT_EQ(r.active, upper ? n >= 30 : n <= 10) << *r.name << (upper ? " up" : " low");
    }
}

// What is kept of each rule follows the table and the snapshot from one
// evaluation to the next: a changed threshold, a rule added ahead of others
// in key order, a value changed and changed back, a rule gone. The readings
// and memos are those of one device, evaluation after evaluation, by name
// and through placed members alike.
TEST(DecideThresholdTable, WhatIsKeptFollowsTheTableAndTheSnapshot)
{
    for (const bool placed : {false, true}) {
        const std::string_view names[] = {"A相电压", "B相电压"};
        Json::Value snapshot =
            snapshotOf({{"A相电压", number(250.0F)}, {"B相电压", number(250.0F)}});
        const Json::Value* members[] = {&snapshot["A相电压"], &snapshot["B相电压"]};
        const PlacedMembers placedMembers{names, members, placed ? 2u : 0u};
        ThresholdTable table{{"B相电压", {"S2", 240.0F, 230.0F, false, 1}}};
        SnapshotReadings readings;
        RuleMemos memos;
        const auto messages = [&] {
            readings.begin(snapshot, placedMembers);
            std::vector<ThresholdReport> reports;
            alarms::decideThresholdTable(table, true, readings, memos, reports);
            std::vector<std::string> out;
            for (const ThresholdReport& r : reports) {
                out.push_back(*r.valueText + " " + *r.message);
            }
            return out;
        };
        const char* how = placed ? "placed" : "by name";
        EXPECT_EQ(messages(), std::vector<std::string>{"250 当前值250高于阈值:240"}) << how;
        std::get<kRuleThreshold>(table.at("B相电压")) = 245.5F;
        EXPECT_EQ(messages(), std::vector<std::string>{"250 当前值250高于阈值:245.5"}) << how;
        // A rule added ahead of it in key order: each keeps its own texts.
        table["A相电压"] = ThresholdRule{"S1", 220.1F, 210.0F, false, 1};
        EXPECT_EQ(messages(), (std::vector<std::string>{"250 当前值250高于阈值:220.100006",
                                                        "250 当前值250高于阈值:245.5"}))
            << how;
        EXPECT_EQ(memos.size(), 2u) << how;
        snapshot["B相电压"] = number(246.25F);
        EXPECT_EQ(messages(), (std::vector<std::string>{"250 当前值250高于阈值:220.100006",
                                                        "246.25 当前值246.25高于阈值:245.5"}))
            << how;
        snapshot["B相电压"] = number(250.0F);
        EXPECT_EQ(messages(), (std::vector<std::string>{"250 当前值250高于阈值:220.100006",
                                                        "250 当前值250高于阈值:245.5"}))
            << how;
        // Below its recovery value: cleared, with no message.
        snapshot["A相电压"] = number(200.0F);
        EXPECT_EQ(messages(), (std::vector<std::string>{"200 ", "250 当前值250高于阈值:245.5"}))
            << how;
        // The first rule gone: the second takes its place.
        table.erase("A相电压");
        EXPECT_EQ(messages(), std::vector<std::string>{"250 当前值250高于阈值:245.5"}) << how;
        EXPECT_EQ(memos.size(), 1u) << how;
    }
}

// Placed members are read without a search, and only under their own names:
// any other name is looked up in the snapshot, and a name whose member is
// not placed (a null member a reader added) gives nothing to report.
TEST(DecideThresholdTable, PlacedMembersAndNamesBesideThem)
{
    Json::Value snapshot = snapshotOf(
        {{"A相电压", number(231.5F)}, {"外来名", number(7.0F)}, {"B相电压", number(220.1F)}});
    const std::string_view names[] = {"A相电压", "B相电压"};
    const Json::Value* members[] = {&snapshot["A相电压"], &snapshot["B相电压"]};
    ThresholdTable table{{"A相电压", {"S1", 230.0F, 225.0F, false, 2}},
                         {"B相电压", {"S2", 220.0F, 215.0F, false, 1}},
                         {"外来名", {"S3", 5.0F, 4.0F, false, 3}},
                         {"没有", {"S4", 0.0F, 0.0F, false, 3}}};
    SnapshotReadings readings;
    readings.begin(snapshot, {names, members, 2});
    RuleMemos memos;
    std::vector<ThresholdReport> reports;
    alarms::decideThresholdTable(table, true, readings, memos, reports);
    EXPECT_EQ(describe(reports),
              (std::vector<std::vector<std::string>>{
                  {"2", "A相电压", "S1", "231.5", "当前值231.5高于阈值:230", "raised"},
                  {"1", "B相电压", "S2", "220.100006", "当前值220.100006高于阈值:220", "raised"},
                  {"3", "外来名", "S3", "7", "当前值7高于阈值:5", "raised"}}));
    // Two rules of one name share its reading.
    ThresholdTable low{{"A相电压", {"L1", 240.0F, 245.0F, false, 4}}};
    RuleMemos lowMemos;
    alarms::decideThresholdTable(low, false, readings, lowMemos, reports);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].valueText, reports[0].valueText);
    EXPECT_EQ(*reports[3].message, "当前值231.5低于阈值:240");
}

TEST(ClearValueText, IsTheTextOfANumberOnly)
{
    const Json::Value snapshot =
        snapshotOf({{"A相电压", number(220.1F)}, {"A相过压报警", Json::Value("过压报警")}});
    const std::pair<std::string, const char*> cases[] = {
        {"A相电压", "220.100006"}, {"A相过压报警", ""}, {"没有", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(alarms::clearValueText(c.first, snapshot), c.second) << c.first;
    }
}

TEST(DecideRuleFileChecks, ReportsNumbersAndAddsANullMemberForAMissingName)
{
    Json::Value snapshot =
        snapshotOf({{"A相电压", number(231.5F)}, {"A相过压报警", Json::Value("过压报警")}});
    const SignalIdMap signals = {{"A相电压", {"0123456789", "A相电压告警"}},
                                 {"A相过压报警", {"0123456788", "过压"}},
                                 {"没有", {"0123456787", "无"}}};
    std::vector<RuleFileReport> reports;
    alarms::decideRuleFileChecks(signals, snapshot, reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(*reports[0].name, "A相电压告警");
    EXPECT_EQ(*reports[0].signalId, "0123456789");
    EXPECT_EQ(reports[0].templateId, "0126456719");
    EXPECT_EQ(reports[0].value, 231.5F);
    ASSERT_TRUE(snapshot.isMember("没有"));
    EXPECT_TRUE(snapshot["没有"].isNull());
    EXPECT_EQ(snapshot.size(), 3u);
}

// The fields of the host's analog-report setting.
struct Setting {
    bool absEnable;
    float absDelta;
    bool percentEnable;
    float percentDelta;
    bool periodEnable;
    float periodMinutes;
    std::uint32_t lastReportTime;
    float lastReportValue;
};

TEST(DecideAnalogReport, ASignalIdTakesItsTemplatesSettingsOnceAndRecordsItsReports)
{
    constexpr std::int64_t kNow = 1'700'000'000;
    int clockReads = 0;
    const auto now = [&clockReads] {
        ++clockReads;
        return kNow;
    };
    std::map<std::string, Setting> settings;
    EXPECT_FALSE(alarms::decideAnalogReport(settings, "T", "S", 100.0F, now));
    EXPECT_TRUE(settings.empty());

    settings["T"] = Setting{true, 5.0F, false, 0.0F, false, 0.0F, 42, 220.0F};
    EXPECT_FALSE(alarms::decideAnalogReport(settings, "X", "S", 300.0F, now))
        << "neither its own entry nor its template";
    EXPECT_EQ(settings.count("S"), 0u);
    EXPECT_EQ(clockReads, 0) << "the clock is read only once a setting applies";

    // Within the template's band: copied, not reported, last report kept.
    EXPECT_FALSE(alarms::decideAnalogReport(settings, "T", "S", 225.0F, now));
    ASSERT_EQ(settings.count("S"), 1u);
    EXPECT_EQ(settings["S"].lastReportTime, 42u);
    EXPECT_EQ(settings["S"].lastReportValue, 220.0F);

    // The copy is made once: the template's later change does not reach it.
    settings["T"].absDelta = 1.0F;
    EXPECT_FALSE(alarms::decideAnalogReport(settings, "T", "S", 224.0F, now));

    EXPECT_TRUE(alarms::decideAnalogReport(settings, "T", "S", 225.5F, now));
    EXPECT_EQ(settings["S"].lastReportValue, 225.5F);
    EXPECT_EQ(settings["S"].lastReportTime, static_cast<std::uint32_t>(kNow));
    EXPECT_EQ(settings["T"].lastReportValue, 220.0F) << "the template's own last report";
}

}  // namespace
