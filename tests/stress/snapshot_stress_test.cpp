// Rounds completing on the polling thread while another thread rebuilds and
// reads the snapshot, as control codes 801/803 do from host threads. Every
// register of round r holds r, so a snapshot that mixes two cycles shows two
// different numbers. Meant for the ThreadSanitizer build. Runs at least
// kMinRounds rounds and kMinDuration, cut short by kTimeCap on a machine too
// loaded to get that far.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int kMinRounds = 300;
constexpr auto kMinDuration = std::chrono::milliseconds(300);
constexpr auto kTimeCap = std::chrono::seconds(3);
constexpr int kMaxRounds = 60000;        // round numbers stay below 65536, one register
constexpr int kRoundsPerHostClear = 64;  // keeps the recorded calls small

// Unscaled keys, one from each block that has one, so each shows a register
// of the round as it is.
const char* const kRawKeys[] = {"型号1",       "过压阀值",           "空开检测判断电压",
                                "A相有功功率", "第一路温度（保留）", "A相有功功率（0x013A）"};

TEST(SnapshotStress, EveryReadShowsTheRegistersOfOneRound)
{
    DeviceFixture f;
    f.dev->b_mode_ = 5;
    f.dev->upThresholdMap_["A相有功功率"] = ThresholdRule{"SIG001", 5000.0F, 4000.0F, false, 2};
    StdoutCapture out;

    std::atomic<bool> polling{true};
    std::atomic<int> rounds{0};
    std::thread poller([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 1; r <= kMaxRounds; ++r) {
            const auto value = static_cast<std::uint16_t>(r);
            f.runRound([value](int) { return value; });
            rounds = r;
            if (r % kRoundsPerHostClear == 0) {
                f.host->clear();
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if ((r >= kMinRounds && elapsed >= kMinDuration) || elapsed >= kTimeCap) {
                break;
            }
        }
        polling = false;
    });

    int reads = 0;
    int mixed = 0;
    int lastSeen = 0;
    int backwards = 0;
    // Reads go on while rounds complete, and once more after the last.
    for (bool more = true; more;) {
        more = polling.load();
        // Let the poller have recordMutex_ between two reads.
        std::this_thread::yield();
        // Forget which round the snapshot shows so that every call rebuilds.
        {
            std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
            f.dev->snapshotRound_ = 0;
        }
        f.dev->GenJsonData();
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        const Json::Value& snap = f.dev->valueJson_;
        if (snap.isNull()) {
            continue;
        }
        const int first = snap[kRawKeys[0]].asInt();
        for (const char* key : kRawKeys) {
            if (snap[key].asInt() != first) {
                ++mixed;
                ADD_FAILURE() << key << " shows " << snap[key].asInt() << ", 型号1 shows " << first;
                break;
            }
        }
        backwards += first < lastSeen ? 1 : 0;
        lastSeen = first;
        ++reads;
    }
    poller.join();
    out.lines();

    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(backwards, 0) << "a rebuild showed an older round than one already seen";
    EXPECT_GT(rounds.load(), 0);
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(f.dev->DataReady());
    RecordProperty("rounds", rounds.load());
    RecordProperty("reads", reads);
}

}  // namespace
