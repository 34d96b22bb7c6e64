// Control code 801 on a host thread while rounds complete on the polling
// thread, each of which rebuilds the snapshot. Every register of round r
// holds r, so a text made from a snapshot that mixes two rounds, or one that
// is not FastWriter's text of a whole snapshot, shows. The reader starts once
// the first round is done and reads until the poller has finished at least
// kMinRounds rounds and it has made kMinReads reads; then once more.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kMinRounds = 200;
constexpr int kMinReads = 200;
constexpr int kMaxRounds = 60000;  // round numbers stay below 65536, one register
constexpr auto kTimeCap = std::chrono::seconds(5);
constexpr int kRoundsPerHostClear = 64;

const char* const kRawKeys[] = {"型号1",       "过压阀值",           "空开检测判断电压",
                                "A相有功功率", "第一路温度（保留）", "A相有功功率（0x013A）"};

TEST(SnapshotTextStress, EveryTextIsOneWholeRound)
{
    DeviceFixture f;
    f.dev->b_mode_ = 5;
    f.dev->upThresholdMap_["A相有功功率"] = ThresholdRule{"SIG001", 5000.0F, 4000.0F, false, 2};
    StdoutCapture out;

    std::atomic<int> rounds{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};  // the reader gave up: the poller stops too
    std::thread poller([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 1; r <= kMaxRounds; ++r) {
            const auto value = static_cast<std::uint16_t>(r);
            f.runRound([value](int) { return value; });
            rounds = r;
            if (r % kRoundsPerHostClear == 0) {
                f.host->clear();
            }
            const bool enough = r >= kMinRounds && reads.load() >= kMinReads;
            if (enough || failed.load() || std::chrono::steady_clock::now() - start >= kTimeCap) {
                break;
            }
        }
        stop = true;
    });

    while (rounds.load() == 0) {
        std::this_thread::yield();
    }
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::vector<char> buffer(1 << 16);
    int mixed = 0;
    int notFastWriter = 0;
    int backwards = 0;
    int lastSeen = 0;
    for (bool more = true; more;) {
        more = !stop.load();
        int used = 0;
        const int rc = f.dev->DeviceIoControl(801, nullptr, 0, buffer.data(),
                                              static_cast<int>(buffer.size()), used);
        const std::string text(buffer.data(), rc == 0 ? static_cast<std::size_t>(used) : 0);
        Json::Value snap;
        std::string errors;
        if (rc != 0 || !reader->parse(text.data(), text.data() + text.size(), &snap, &errors)) {
            ADD_FAILURE() << "801 gave " << rc << ", " << errors;
            failed = true;
            break;
        }
        // Reals are written with 17 digits, so the parsed object writes back
        // to the same text.
        notFastWriter += Json::FastWriter().write(snap) == text ? 0 : 1;
        const int first = snap[kRawKeys[0]].asInt();
        for (const char* key : kRawKeys) {
            if (snap[key].asInt() != first) {
                ++mixed;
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
    EXPECT_EQ(notFastWriter, 0);
    EXPECT_EQ(backwards, 0) << "a text showed an older round than one already seen";
    EXPECT_GE(reads.load(), 1);
    RecordProperty("rounds", rounds.load());
    RecordProperty("reads", reads.load());
}

}  // namespace
