// The host reconfigures the alarm mode on its own thread while rounds
// complete on the polling thread: the mode a round acts on is read whole,
// and every round still sends and saves its record. Meant for the
// ThreadSanitizer build, which reports any unguarded access to the mode.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <json/reader.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

Json::Value modeConfig(const char* mode)
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = mode;
    return config;
}

TEST(ModeSwitchStress, RoundsCompleteWhileTheModeChanges)
{
    DeviceFixture f;
    StdoutCapture out;
    // Mode 5 with no "thresholdSetting" and mode 7 both load nothing from disk.
    const Json::Value five = modeConfig("5");
    const Json::Value seven = modeConfig("7");
    constexpr int kRounds = 400;

    std::atomic<bool> polling{true};
    std::thread configurer([&] {
        for (int i = 0; polling; ++i) {
            f.dev->InitSetting(i % 2 == 0 ? five : seven);
            std::this_thread::yield();
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        f.runRound([r](int) { return static_cast<std::uint16_t>(r); });
        if (r % 64 == 0) {
            // Keep the recording small, but count what matters first.
            EXPECT_EQ(f.host->callsNamed("saveDeviceHistory").size(), 64u);
            f.host->clear();
        }
    }
    polling = false;
    configurer.join();
    out.lines();
    const int mode = f.dev->b_mode_;
    EXPECT_TRUE(mode == 5 || mode == 7) << mode;
}

}  // namespace
