// Alarm state across a reconfiguration: a threshold rule that the new
// configuration repeats keeps its state; one that was raised and is removed,
// changed or left behind by a switch away from mode 5 gets one clear, the
// same host call a round clears it with, before the new definitions apply.
#include "tests/config/config_fixture.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

constexpr std::uint16_t kAbove = 23500;   // 235 V: meets the threshold 230
constexpr std::uint16_t kBelow = 22000;   // 220 V: at or under the recovery 225
constexpr std::uint16_t kInBand = 22800;  // 228 V: between recovery and threshold

std::string upperRule(const char* id, const char* threshold, const char* recovery,
                      const char* level)
{
    return std::string(R"({"ID":")") + id + R"(","SignalName":"A相电压","UpValue":")" + threshold +
           R"(","UpReconverValue":")" + recovery + R"(","UpAlarmLevel":")" + level + R"("})";
}

std::string mode5(const std::string& entries)
{
    return R"({"appSetting":{"b_mode":"5"},"thresholdSetting":{)" + entries + "}}";
}

const std::string kBase = mode5(R"("a":)" + upperRule("SIG", "230", "225", "2"));

struct ReconfigCase {
    const char* name;
    std::string config;   // the configuration sent while the rule stands as it does
    bool changesTheRule;  // the rule is removed or no longer the same
    Args nextRound;       // when it does: each report of the round after, id and state
};

void PrintTo(const ReconfigCase& c, std::ostream* os)
{
    *os << c.name;
}

class Reconfiguration : public ConfigTest,
                        public testing::WithParamInterface<std::tuple<ReconfigCase, bool>> {
protected:
    void round(std::uint16_t phaseAVoltage)
    {
        StdoutCapture out;
        fx_.runRound(
            [phaseAVoltage](int reg) { return reg == 0x0100 ? phaseAVoltage : std::uint16_t{0}; });
        out.lines();
    }
    Args reports() const
    {
        Args out;
        for (const auto& c : fx_.host->callsNamed("checkThresholdBool")) {
            out.push_back(c.args.at(2) + " " + c.args.at(5));
        }
        return out;
    }
};

TEST_P(Reconfiguration, KeepsOrClearsTheRuleOnce)
{
    const ReconfigCase& c = std::get<0>(GetParam());
    const bool raised = std::get<1>(GetParam());
    init(kBase);
    round(raised ? kAbove : kBelow);
    round(kInBand);  // in the band the rule keeps whatever state it has
    ASSERT_EQ(reports(), (Args{raised ? "SIG001 true" : "SIG001 false",
                               raised ? "SIG001 true" : "SIG001 false"}));

    host().clear();
    init(c.config);
    const auto clears = host().callsNamed("checkThresholdBool");
    if (raised && c.changesTheRule) {
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].args, (Args{"2", "A相电压", "SIG001", "228", "", "false", "1"}));
        const auto names = host().names();
        EXPECT_LT(std::find(names.begin(), names.end(), "checkThresholdBool"),
                  std::find(names.begin(), names.end(), "initSetting"))
            << "cleared before the host's own setting runs";
    } else {
        EXPECT_TRUE(clears.empty());
    }

    // What the tables hold now: the kept rule in its state, nothing else raised.
    for (ThresholdTable* t : {&dev().upThresholdMap_, &dev().up2ThresholdMap_,
                              &dev().lowThresholdMap_, &dev().low2ThresholdMap_}) {
        for (const auto& rule : *t) {
            const bool kept = !c.changesTheRule && t == &dev().upThresholdMap_;
            EXPECT_EQ(std::get<kRuleActive>(rule.second), kept && raised)
                << std::get<kRuleSignalId>(rule.second);
        }
    }

    host().clear();
    round(kInBand);
    const Args expected =
        c.changesTheRule ? c.nextRound : Args{raised ? "SIG001 true" : "SIG001 false"};
    EXPECT_EQ(reports(), expected);
}

const ReconfigCase kCases[] = {
    {"Unchanged", kBase, false, {}},
    {"UnchangedWithoutNamingTheMode",
     R"({"thresholdSetting":{"a":)" + upperRule("SIG", "230", "225", "2") + "}}",
     false,
     {}},
    {"ChangedThreshold",
     mode5(R"("a":)" + upperRule("SIG", "240", "225", "2")),
     true,
     {"SIG001 false"}},
    {"ChangedRecovery",
     mode5(R"("a":)" + upperRule("SIG", "230", "220", "2")),
     true,
     {"SIG001 false"}},
    {"ChangedLevel",
     mode5(R"("a":)" + upperRule("SIG", "230", "225", "3")),
     true,
     {"SIG001 false"}},
    {"ChangedId", mode5(R"("a":)" + upperRule("NEW", "230", "225", "2")), true, {"NEW001 false"}},
    {"Removed", mode5(""), true, {}},
    {"MovedToTheLowerTable",
     mode5(R"("a":{"ID":"SIG","SignalName":"A相电压","LowValue":"230","LowReconverValue":"225",)"
           R"("LowAlarmLevel":"2"})"),
     true,
     {"SIG003 true"}},
    {"ModeFiveToThree", R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{}})", true, {}},
    {"ModeFiveToOne", R"({"appSetting":{"b_mode":"1"}})", true, {}},
};

INSTANTIATE_TEST_SUITE_P(Configs, Reconfiguration,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ReconfigCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_WhileRaised" : "_WhileClear");
                         });

// Back in mode 5 after a switch away, a rule that was cleared then starts
// clear, and the host hears of it only through the next round.
TEST_F(ConfigTest, ARuleClearedByASwitchAwayStartsClearWhenModeFiveReturns)
{
    init(kBase);
    StdoutCapture out;
    fx_.runRound([](int reg) { return reg == 0x0100 ? kAbove : std::uint16_t{0}; });
    out.lines();
    init(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{}})");
    host().clear();
    init(kBase);
    EXPECT_TRUE(host().callsNamed("checkThresholdBool").empty());
    EXPECT_FALSE(std::get<kRuleActive>(dev().upThresholdMap_.at("A相电压")));
}

}  // namespace
