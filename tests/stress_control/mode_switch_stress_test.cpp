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
    // At least this many rounds, and rounds go on until at least this many
    // configurations were made while they ran, however the threads are
    // scheduled.
    constexpr int kMinRounds = 400;
    constexpr int kMinConfigurations = 200;

    std::atomic<bool> configuring{false};
    std::atomic<bool> polling{true};
    std::atomic<int> configurations{0};
    std::thread configurer([&] {
        configuring = true;
        for (int i = 0; polling; ++i) {
            f.dev->InitSetting(i % 2 == 0 ? five : seven);
            ++configurations;
            std::this_thread::yield();
        }
    });
    while (!configuring) {
        std::this_thread::yield();
    }
    std::size_t saved = 0;
    int rounds = 0;
    while (rounds < kMinRounds || configurations < kMinConfigurations) {
        ++rounds;
        f.runRound([rounds](int) { return static_cast<std::uint16_t>(rounds); });
        if (rounds % 64 == 0) {
            // Keep the recording small, but count what matters first.
            saved += f.host->callsNamed("saveDeviceHistory").size();
            f.host->clear();
        }
    }
    polling = false;
    configurer.join();
    saved += f.host->callsNamed("saveDeviceHistory").size();
    out.lines();
    EXPECT_EQ(saved, static_cast<std::size_t>(rounds));
    // The mode the last configuration set; never the default 1 nor a torn value.
    const int mode = f.dev->b_mode_;
    EXPECT_TRUE(mode == 5 || mode == 7) << mode;
}

}  // namespace
