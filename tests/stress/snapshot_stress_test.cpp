// Rounds completing on the polling thread while another thread rebuilds and
// reads the snapshot, as control codes 801/803 do from host threads. Every
// register of round r holds r, so a snapshot that mixes two cycles shows two
// different numbers. Meant for the ThreadSanitizer build. Runs at least
// kMinRounds rounds and kMinDuration, cut short by kTimeCap on a machine too
// loaded to get that far.
#include "tests/stress/tagged_rounds.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int kMinRounds = 300;
constexpr auto kMinDuration = std::chrono::milliseconds(300);
constexpr auto kTimeCap = std::chrono::seconds(3);
using stress_test::kRawKeys;

TEST(SnapshotStress, EveryReadShowsTheRegistersOfOneRound)
{
    DeviceFixture f;
    stress_test::setUpTaggedDevice(f);
    StdoutCapture out;

    std::atomic<bool> polling{true};
    std::atomic<int> rounds{0};
    std::thread poller([&] {
        const auto start = std::chrono::steady_clock::now();
        stress_test::runTaggedRounds(f, rounds, [&](int r) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            return (r >= kMinRounds && elapsed >= kMinDuration) || elapsed >= kTimeCap;
        });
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
        if (const char* key = stress_test::mixedKey(snap)) {
            ++mixed;
            ADD_FAILURE() << key << " shows " << snap[key].asInt() << ", 型号1 shows " << first;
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
