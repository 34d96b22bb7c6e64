// A host whose alarm services call back into the device on the polling
// thread, as one that attaches the current readings to an alarm notice does:
// each call back from each service is answered, none waits for the round that
// is calling, and a reconfiguration or cache reload from there is refused
// without changing anything.
#include "presentation/value_query.h"
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kPhaseAVoltage = 0x0100;  // 1/100 V
constexpr std::uint16_t kRaised = 23500;

RegisterValue volts(std::uint16_t v)
{
    return [v](int reg) { return reg == kPhaseAVoltage ? v : std::uint16_t{0}; };
}

enum class CallBack { SnapshotText, SnapshotAddress, ValueQuery, Reconfigure, CacheReload };

struct CallBackCase {
    const char* name;
    int mode;
    const char* service;  // the host service that calls back
    CallBack callBack;
};

void PrintTo(const CallBackCase& c, std::ostream* os)
{
    *os << c.name;
}

// Mode 5: one upper rule that the reading raises. Mode 1: one rule-file
// entry whose template has an absolute band, so that the analog report is
// due in the first round.
void configure(velko& dev, int mode)
{
    dev.b_mode_ = mode;
    dev.upThresholdMap_["A相电压"] = ThresholdRule{"SIG001", 230.0F, 225.0F, false, 2};
    dev.alarmSignalIdMap_["A相电压"] = {"0123456789", "A相电压告警"};
    SMDVDevice::BAOSetting tmpl{};
    tmpl.absEnable = true;
    tmpl.absDelta = 1.0F;
    dev.aoSettingMap_["0126456719"] = tmpl;
}

Json::Value modeThreeConfig()
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = "3";
    return config;
}

class CallBackFromService : public testing::TestWithParam<CallBackCase> {};

TEST_P(CallBackFromService, IsAnsweredAndTheRoundCompletes)
{
    const CallBackCase& c = GetParam();
    DeviceFixture f;
    configure(*f.dev, c.mode);
    velko& dev = *f.dev;
    int calledBack = 0;
    std::string failure;  // what the call back saw that it should not have
    f.host->onCall = [&](const std::string& service) {
        if (service != c.service || calledBack++ > 0) {
            return;
        }
        switch (c.callBack) {
        case CallBack::SnapshotText: {
            std::vector<char> buf(16384);
            int used = 0;
            const int rc = dev.DeviceIoControl(801, nullptr, 0, buf.data(),
                                               static_cast<int>(buf.size()), used);
            Json::Value snap;
            Json::Reader().parse(buf.data(), buf.data() + std::max(used, 0), snap);
            if (rc != 0 || snap["A相电压"].asDouble() != 235.0) {
                failure = "801 gave " + std::to_string(rc) + " and " + snap.toStyledString();
            }
            break;
        }
        case CallBack::SnapshotAddress: {
            const Json::Value* address = nullptr;
            int used = 0;
            const int rc = dev.DeviceIoControl(803, nullptr, 0, &address, sizeof address, used);
            if (rc != 0 || address != &dev.valueJson_) {
                failure = "803 gave " + std::to_string(rc);
            }
            break;
        }
        case CallBack::ValueQuery:
            try {
                dev.Get_Value(0, "A相电压");
                failure = "Get_Value returned";
            } catch (const std::out_of_range& e) {
                if (std::string(e.what()) != presentation::kValueNotOffered) {
                    failure = std::string("Get_Value said ") + e.what();
                }
            }
            break;
        case CallBack::Reconfigure:
            if (dev.InitSetting(modeThreeConfig()) != -1) {
                failure = "InitSetting was not refused";
            }
            break;
        case CallBack::CacheReload: {
            const std::vector<unsigned char> cached(141, 0x11);
            if (dev.LoadFromCache(cached.data(), 141)) {
                failure = "LoadFromCache was not refused";
            }
            break;
        }
        }
    };

    StdoutCapture out;
    f.runRound(volts(kRaised));
    const auto lines = out.lines();

    EXPECT_EQ(calledBack, 1) << c.service << " was not called";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(f.host->callsNamed("sendSP").size(), 1u);
    EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").size(), 1u) << "the round completed";
    EXPECT_TRUE(f.host->callsNamed("initSetting").empty());
    EXPECT_EQ(dev.b_mode_, c.mode) << "a refused reconfiguration changes nothing";
    EXPECT_EQ(dev.upThresholdMap_.count("A相电压"), 1u);
    EXPECT_EQ(dev.alarmSignalIdMap_.count("A相电压"), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rvSize is 0"), 1);
    if (c.callBack == CallBack::Reconfigure) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "InitSetting 17 refused: called from inside the device's alarm "
                             "evaluation"),
                  1);
    }

    // Nothing is left held: the next round runs and reports again.
    f.host->onCall = nullptr;
    f.host->clear();
    StdoutCapture again;
    f.runRound(volts(kRaised));
    again.lines();
    EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").size(), 1u);
    EXPECT_FALSE(f.host->callsNamed(c.mode == 5 ? "checkThresholdBool" : "checkThreshold").empty());
}

std::vector<CallBackCase> callBackCases()
{
    const std::pair<int, const char*> services[] = {
        {5, "checkThresholdBool"}, {1, "checkThreshold"}, {1, "checkAOReport"}};
    const std::pair<CallBack, const char*> callBacks[] = {
        {CallBack::SnapshotText, "SnapshotText"},
        {CallBack::SnapshotAddress, "SnapshotAddress"},
        {CallBack::ValueQuery, "ValueQuery"},
        {CallBack::Reconfigure, "Reconfigure"},
        {CallBack::CacheReload, "CacheReload"}};
    // Names live as long as the test program: the cases are built once.
    static std::vector<std::string> names;
    std::vector<CallBackCase> cases;
    for (const auto& s : services) {
        for (const auto& cb : callBacks) {
            names.push_back(std::string(s.second) + "_" + cb.second);
        }
    }
    std::size_t i = 0;
    for (const auto& s : services) {
        for (const auto& cb : callBacks) {
            cases.push_back(CallBackCase{names[i++].c_str(), s.first, s.second, cb.first});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Services, CallBackFromService, testing::ValuesIn(callBackCases()),
                         [](const testing::TestParamInfo<CallBackCase>& info) {
                             return std::string(info.param.name);
                         });

// Outside the alarm evaluation a reconfiguration from a service is taken at
// once, and the round evaluates the configuration it installed.
TEST(CallBackFromService, AReconfigurationFromSendSPIsTakenBeforeTheEvaluation)
{
    DeviceFixture f;
    configure(*f.dev, 1);
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = "5";
    Json::Value& rule = config["thresholdSetting"]["a"];
    rule["ID"] = "SIGB";
    rule["SignalName"] = "A相电压";
    rule["UpValue"] = "230";
    rule["UpReconverValue"] = "225";
    rule["UpAlarmLevel"] = "3";
    int result = 1;
    f.host->onCall = [&](const std::string& service) {
        if (service == "sendSP") {
            result = f.dev->InitSetting(config);
        }
    };
    StdoutCapture out;
    f.runRound(volts(kRaised));
    out.lines();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f.dev->b_mode_, 5);
    EXPECT_TRUE(f.host->callsNamed("checkThreshold").empty());
    const auto checks = f.host->callsNamed("checkThresholdBool");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].args, (std::vector<std::string>{"3", "A相电压", "SIGB001", "235",
                                                        "当前值235高于阈值:230", "true", "1"}));
}

}  // namespace
