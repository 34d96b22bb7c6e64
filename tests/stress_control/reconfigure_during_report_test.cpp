// A host thread reconfigures the device while the polling thread is inside
// the alarm report of a round: the reconfiguration waits until the round's
// last report is made, so the round reports one set of rules whole, and the
// next round reports the new set. Meant for the ThreadSanitizer build too.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

Json::Value ruleConfig(const char* id)
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = "5";
    for (const char* name : {"A相电压", "B相电压"}) {
        Json::Value& rule = config["thresholdSetting"][name];
        rule["ID"] = id;
        rule["SignalName"] = name;
        rule["UpValue"] = "230";
        rule["UpReconverValue"] = "225";
        rule["UpAlarmLevel"] = "2";
    }
    return config;
}

RegisterValue phaseVolts(std::uint16_t v)
{
    // Phases A and B at 0x0100 and 0x0101.
    return [v](int reg) { return reg == 0x0100 || reg == 0x0101 ? v : std::uint16_t{0}; };
}

TEST(ReconfigureDuringReport, WaitsForTheRoundsLastReport)
{
    DeviceFixture f;
    StdoutCapture out;
    ASSERT_EQ(f.dev->InitSetting(ruleConfig("OLD")), 0);

    std::atomic<bool> go{false};
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<int> result{1};
    std::thread configurer([&] {
        while (!go) {
            std::this_thread::yield();
        }
        calling = true;
        result = f.dev->InitSetting(ruleConfig("NEW"));
        returned = true;
    });

    int reports = 0;
    bool returnedDuringReport = false;
    f.host->onCall = [&](const std::string& service) {
        if (service != "checkThresholdBool" || std::this_thread::get_id() == configurer.get_id()) {
            return;
        }
        if (++reports == 1) {
            go = true;
            while (!calling) {
                std::this_thread::yield();
            }
            // Time for the configurer to get as far as it can.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        returnedDuringReport = returnedDuringReport || returned;
    };
    f.runRound(phaseVolts(23500));
    configurer.join();
    f.host->onCall = nullptr;

    EXPECT_EQ(reports, 2);
    EXPECT_FALSE(returnedDuringReport) << "the tables were replaced while the round reported";
    EXPECT_EQ(result.load(), 0);
    // The round's two reports raise the old rules; the reconfiguration, which
    // drops them, clears each once.
    int raisedReports = 0;
    int clears = 0;
    for (const auto& call : f.host->callsNamed("checkThresholdBool")) {
        EXPECT_EQ(call.args.at(2), "OLD001") << "before the next round only the old rules";
        (call.args.at(5) == "true" ? raisedReports : clears) += 1;
    }
    EXPECT_EQ(raisedReports, 2);
    EXPECT_EQ(clears, 2);

    f.host->clear();
    f.runRound(phaseVolts(23500));
    out.lines();
    const auto checks = f.host->callsNamed("checkThresholdBool");
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& call : checks) {
        EXPECT_EQ(call.args.at(2), "NEW001");
        EXPECT_EQ(call.args.at(5), "true");
    }
}

}  // namespace
