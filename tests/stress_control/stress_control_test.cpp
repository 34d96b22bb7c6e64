// Control commands, value queries and reconfiguration on other threads while
// the line thread polls round after round. Built with ThreadSanitizer this
// proves the shared state is accessed safely; in every build it checks that
// no thread ever sees a torn or impossible value.
//
// A write from a control thread replaces the poll step mid-cycle and so
// abandons that cycle; the line thread copes as a host does: the next
// RefreshStatus starts a new cycle, and every queued request is answered.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::milliseconds(2500);
constexpr auto kGiveUpAfter = std::chrono::seconds(120);
constexpr int kWriteRegister = 0x0020;  // over-voltage threshold, a setting
constexpr int kReadBackCode = 1000;     // passed on to the host

// Every register of the meter holds the same value during one cycle; the
// cycles walk through these (phase A voltage 229.9, 230, 227, 225 V).
const std::uint16_t kCycleValues[] = {22990, 23000, 22700, 22500};

// Raw register values a snapshot may show: a cycle's value, a written value
// (the same set) echoed into a block by an abandoned cycle, or the zero fill
// of a shorter reply.
bool isMeterValue(double raw)
{
    if (raw == 0.0) {
        return true;
    }
    for (std::uint16_t v : kCycleValues) {
        if (raw == static_cast<double>(v)) {
            return true;
        }
    }
    return false;
}

// The phase A voltage as the snapshot shows a register: divided as a float.
bool isPhaseAVoltage(double shown)
{
    if (shown == 0.0) {
        return true;
    }
    for (std::uint16_t v : kCycleValues) {
        if (shown == static_cast<double>(static_cast<float>(v) / 100.0F)) {
            return true;
        }
    }
    return false;
}

// Host services that many threads call at once: counts, and checks every
// threshold report against the two configured rules.
class StressHost : public HostServices {
public:
    int sendSP(SMDVDevice&, int, const unsigned char*, unsigned int length, bool) override
    {
        if (length != 141) {
            fail("sendSP length " + std::to_string(length));
        }
        ++rounds;
        return 0;
    }
    int initSetting(SPModbus&, const Json::Value&) override
    {
        ++initSettings;
        return 0;
    }
    int checkThresholdBool(SMDVDevice&, int level, const std::string& name,
                           const std::string& signalId, const std::string& valueText,
                           const std::string& message, bool active, unsigned short flag) override
    {
        ++reports;
        const bool upper = name == "A相电压";
        const bool knownRule = (upper && signalId == "SIGA001" && level == 2) ||
                               (name == "B相电压" && signalId == "SIGB003" && level == 3);
        const std::string expected =
            active ? "当前值" + valueText + (upper ? "高于阈值:230" : "低于阈值:180") : "";
        if (!knownRule || message != expected || flag != 1 || valueText.empty()) {
            fail("report " + name + " " + signalId + " " + valueText + " " + message);
        }
        return 0;
    }
    int deviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) override { return 0; }

    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failures.push_back(what);
    }
    std::vector<std::string> failuresSeen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures;
    }

    std::atomic<int> rounds{0};
    std::atomic<int> initSettings{0};
    std::atomic<int> reports{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> failures;
};

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(text, v)) {
        throw std::invalid_argument("not JSON: " + text.substr(0, 80));
    }
    return v;
}

const char* const kConfig = R"({
    "appSetting": {"b_mode": "5"},
    "thresholdSetting": {
        "phaseA": {"ID": "SIGA", "SignalName": "A相电压", "UpValue": "230",
                   "UpReconverValue": "225", "UpAlarmLevel": "2"},
        "phaseB": {"ID": "SIGB", "SignalName": "B相电压", "LowValue": "180",
                   "LowReconverValue": "185", "LowAlarmLevel": "3"}
    }
})";

TEST(StressControl, ControlQueriesAndReconfigurationWhileRoundsComplete)
{
    auto host = std::make_shared<StressHost>();
    auto controller = std::make_shared<SMDController>(host);
    velko dev;
    dev.Init(controller, 17, Json::Value());
    const Json::Value config = parse(kConfig);

    StdoutCapture quiet;  // thousands of log lines
    ASSERT_EQ(dev.InitSetting(config), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> snapshotsSeen{0}, mixedSnapshots{0}, addressChecks{0}, writes{0}, readBacks{0},
        queries{0}, reconfigurations{0};
    auto fail = [&](const std::string& what) { host->fail(what); };
    // Runs body until stop, turning any exception into a failure.
    auto loop = [&](std::function<void()> body) {
        return std::thread([&stop, &fail, body] {
            try {
                while (!stop.load()) {
                    body();
                }
            } catch (const std::exception& e) {
                fail(std::string("exception: ") + e.what());
            }
        });
    };

    std::vector<std::thread> threads;

    // The host's line thread: one poll cycle after another, every queued
    // request answered, writes from other threads included.
    std::uint16_t cycleValue = kCycleValues[0];
    unsigned cycle = 0;
    threads.push_back(loop([&] {
        cycleValue = kCycleValues[cycle++ % std::size(kCycleValues)];
        const RegisterValue meter = [&](int) { return cycleValue; };
        dev.RefreshStatus();
        while (dev.HasPendingRequest()) {
            const SPModbus::Request r = dev.TakeRequest();
            dev.DeliverReply(DeviceFixture::replyFor(r, meter));
        }
    }));

    // 801: every text is JSON; once a round is in, it holds all 84 keys.
    threads.push_back(loop([&] {
        std::vector<char> out(16384);
        int used = 0;
        if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used) !=
            0) {
            fail("801 did not fit: " + std::to_string(used));
            return;
        }
        const Json::Value v = parse(std::string(out.data(), static_cast<std::size_t>(used)));
        if (v.isNull()) {
            if (snapshotsSeen.load() > 0) {
                fail("801 null after a snapshot");
            }
            return;
        }
        ++snapshotsSeen;
        static const std::regex stamp(R"(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2})");
        if (!v.isObject() || v.size() != 84 || !isPhaseAVoltage(v["A相电压"].asDouble()) ||
            !isMeterValue(v["型号1"].asDouble()) ||
            !std::regex_match(v["更新时间"].asString(), stamp)) {
            fail("801 snapshot " + v.toStyledString().substr(0, 200));
        }
        if (std::lround(v["A相电压"].asDouble() * 100.0) != std::lround(v["型号1"].asDouble())) {
            ++mixedSnapshots;
        }
    }));

    // 803: always the one live snapshot, read under its lock.
    threads.push_back(loop([&] {
        const Json::Value* address = nullptr;
        int used = 0;
        if (dev.DeviceIoControl(803, nullptr, 0, &address, sizeof address, used) != 0 ||
            address != &dev.valueJson_ || used != static_cast<int>(sizeof address)) {
            fail("803 address");
            return;
        }
        std::lock_guard<std::mutex> lock(dev.recordMutex_);
        if (!address->isNull() && address->size() != 84) {
            fail("803 snapshot size " + std::to_string(address->size()));
        }
        ++addressChecks;
    }));

    // 206 writes, each abandoning whatever cycle is under way.
    threads.push_back(loop([&] {
        const std::uint16_t words[] = {kWriteRegister,
                                       kCycleValues[writes.load() % std::size(kCycleValues)]};
        int used = 0;
        if (dev.DeviceIoControl(206, words, sizeof words, nullptr, 0, used) != 0) {
            fail("206 refused");
        }
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }));

    // Pass-through: the write outcome is always one of its three values.
    threads.push_back(loop([&] {
        std::int32_t outcome = 0;
        int used = 0;
        dev.DeviceIoControl(kReadBackCode, nullptr, 0, &outcome, sizeof outcome, used);
        const int result = dev.WriteResult();
        if (used != 4 || (outcome != -1 && outcome != 1 && outcome != 3) ||
            (result != -1 && result != 1 && result != 3)) {
            fail("write outcome " + std::to_string(outcome));
        }
        ++readBacks;
    }));

    // Value queries: once a round time is in, the data is current.
    threads.push_back(loop([&] {
        const boost::posix_time::ptime round = dev.RoundTime();
        std::string message;
        try {
            dev.Get_Value(0, "A相电压");
            fail("Get_Value returned");
        } catch (const std::out_of_range& e) {
            message = e.what();
        }
        const bool known =
            message == "数据未就绪" || message == "数据已超时" || message == "不支持变量";
        if (!known || (!round.is_not_a_date_time() && message != "不支持变量")) {
            fail("Get_Value: " + message);
        }
        ++queries;
    }));

    // The host configures the device again now and then.
    threads.push_back(loop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (dev.InitSetting(config) != 0) {
            fail("InitSetting result");
        }
        ++reconfigurations;
    }));

    // At least kRunTime, and on until every thread has done enough to show
    // something, however slowly a loaded machine schedules them (kGiveUpAfter
    // bounds it; the counts below then say which thread fell short).
    const auto start = Clock::now();
    const auto enough = [&] {
        return host->rounds.load() >= 10 && host->reports.load() > 0 && snapshotsSeen.load() > 0 &&
               addressChecks.load() > 0 && writes.load() > 10 && readBacks.load() > 0 &&
               queries.load() > 0 && reconfigurations.load() >= 5;
    };
    std::this_thread::sleep_for(kRunTime);
    while (!enough() && Clock::now() - start < kGiveUpAfter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    quiet.lines();

    EXPECT_EQ(host->failuresSeen(), std::vector<std::string>{});
    EXPECT_GE(host->rounds.load(), 10);
    EXPECT_GT(host->reports.load(), 0);
    EXPECT_GT(snapshotsSeen.load(), 0);
    EXPECT_GT(addressChecks.load(), 0);
    EXPECT_GT(writes.load(), 10);
    EXPECT_GT(readBacks.load(), 0);
    EXPECT_GT(queries.load(), 0);
    EXPECT_GE(reconfigurations.load(), 5);
    EXPECT_EQ(host->initSettings.load(), reconfigurations.load() + 1);
    {
        std::lock_guard<std::mutex> lock(dev.recordMutex_);
        EXPECT_EQ(dev.upThresholdMap_.size(), 1u);
        EXPECT_EQ(dev.lowThresholdMap_.size(), 1u);
    }
    std::printf(
        "rounds %d, snapshots %d (%d mixing blocks of two cycles), writes %d, "
        "reconfigurations %d\n",
        host->rounds.load(), snapshotsSeen.load(), mixedSnapshots.load(), writes.load(),
        reconfigurations.load());
}

}  // namespace
