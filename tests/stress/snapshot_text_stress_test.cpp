// Control code 801 on a host thread while rounds complete on the polling
// thread, each of which rebuilds the snapshot. Every register of round r
// holds r, so a text made from a snapshot that mixes two rounds, or one that
// is not FastWriter's text of a whole snapshot, shows. The reader starts once
// the first round is done and reads until the poller has finished at least
// kMinRounds rounds and it has made kMinReads reads; then once more.
#include "tests/stress/tagged_rounds.h"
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
constexpr auto kTimeCap = std::chrono::seconds(5);

using stress_test::kRawKeys;

// Mode 5 keeps the 84 keys alone, whose text is made from the round's
// record; mode 1 with a name the snapshot lacks adds a null member, and the
// text is written from the object under its lock.
enum class Members { KeysOnly, WithNullMember };

class SnapshotTextStress : public testing::TestWithParam<Members> {};

TEST_P(SnapshotTextStress, EveryTextIsOneWholeRound)
{
    DeviceFixture f;
    stress_test::setUpTaggedDevice(f);
    if (GetParam() == Members::WithNullMember) {
        f.dev->b_mode_ = 1;
        f.dev->alarmSignalIdMap_["没有这个名字"] = {"SIG002", "none"};
    }
    StdoutCapture out;

    std::atomic<int> rounds{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};  // the reader gave up: the poller stops too
    std::thread poller([&] {
        const auto start = std::chrono::steady_clock::now();
        stress_test::runTaggedRounds(f, rounds, [&](int r) {
            const bool enough = r >= kMinRounds && reads.load() >= kMinReads;
            return enough || failed.load() || std::chrono::steady_clock::now() - start >= kTimeCap;
        });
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
        mixed += stress_test::mixedKey(snap) != nullptr ? 1 : 0;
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

INSTANTIATE_TEST_SUITE_P(BothKindsOfSnapshot, SnapshotTextStress,
                         testing::Values(Members::KeysOnly, Members::WithNullMember));

}  // namespace
