// Control code 801 on the device: its text is FastWriter's text of the live
// snapshot after every kind of round (the first, a mode-1 round that adds
// null members for names the snapshot lacks, a threshold-table round, a
// cache reload, two rounds within one second),
// and the kept text is handed out the same until the snapshot changes.
// Every completed round rebuilds the snapshot.
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSnapshotText = 801;

class SnapshotTextOnTheDevice : public testing::Test {
public:
    std::string text801()
    {
        std::vector<char> out(1 << 16);
        int used = 0;
        StdoutCapture capture;
        const int rc = f.dev->DeviceIoControl(kSnapshotText, nullptr, 0, out.data(),
                                              static_cast<int>(out.size()), used);
        capture.lines();
        EXPECT_EQ(rc, 0);
        return std::string(out.data(), static_cast<std::size_t>(used));
    }
    std::string fastWriterText()
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        return Json::FastWriter().write(f.dev->valueJson_);
    }
    void round(std::uint16_t base)
    {
        StdoutCapture capture;
        f.runRound([base](int reg) { return static_cast<std::uint16_t>(base + reg); });
        capture.lines();
    }
    std::size_t members()
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        return f.dev->valueJson_.size();
    }

    DeviceFixture f;
};

enum class Text { Changes, Same };

struct Step {
    const char* what;
    Text text;  // against the text before the step
    std::function<void(SnapshotTextOnTheDevice&)> run;
};

// Where two texts part, for a failure message shorter than two snapshots.
std::string firstDifference(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return "at byte " + std::to_string(i) + ": \"" + a.substr(i, 40) + "\" vs \"" +
           b.substr(i, 40) + "\"";
}

TEST_F(SnapshotTextOnTheDevice, IsFastWritersTextAfterEveryKindOfRound)
{
    const std::vector<Step> steps = {
        {"no round yet", Text::Changes, [](SnapshotTextOnTheDevice&) {}},
        {"first round", Text::Changes, [](SnapshotTextOnTheDevice& t) { t.round(100); }},
        {"again, nothing new", Text::Same, [](SnapshotTextOnTheDevice&) {}},
        {"a round in the same second", Text::Changes,
         [](SnapshotTextOnTheDevice& t) { t.round(200); }},
        {"the next round", Text::Changes, [](SnapshotTextOnTheDevice& t) { t.round(300); }},
        {"mode 1, names the snapshot lacks", Text::Changes,
         [](SnapshotTextOnTheDevice& t) {
             {
                 std::lock_guard<std::mutex> lock(t.f.dev->recordMutex_);
                 t.f.dev->b_mode_ = 1;
                 t.f.dev->alarmSignalIdMap_["A相电压"] = {"SIG001", "A相电压"};
                 t.f.dev->alarmSignalIdMap_["没有这个名字"] = {"SIG002", "none"};
                 t.f.dev->alarmSignalIdMap_["!first"] = {"SIG003", "none"};
             }
             const std::size_t before = t.members();
             t.round(400);
             EXPECT_EQ(t.members(), before + 2) << "two null members added";
         }},
        {"mode 1, a further round", Text::Changes,
         [](SnapshotTextOnTheDevice& t) { t.round(500); }},
        {"mode 5", Text::Changes,
         [](SnapshotTextOnTheDevice& t) {
             {
                 std::lock_guard<std::mutex> lock(t.f.dev->recordMutex_);
                 t.f.dev->b_mode_ = 5;
                 t.f.dev->upThresholdMap_["A相电压"] =
                     ThresholdRule{"SIG001", 1.0F, 0.5F, false, 2};
             }
             t.round(600);
         }},
        {"cache reload", Text::Changes,
         [](SnapshotTextOnTheDevice& t) {
             velko_Data_t r;
             std::memset(&r, 0, sizeof r);
             acquisition::setWord(r, 34, 23456);
             StdoutCapture capture;
             EXPECT_TRUE(t.f.dev->LoadFromCache(reinterpret_cast<const unsigned char*>(&r),
                                                static_cast<int>(sizeof r)));
             capture.lines();
         }},
        {"a round after the reload", Text::Changes,
         [](SnapshotTextOnTheDevice& t) { t.round(700); }},
    };
    std::string previous = "(none)";
    for (const Step& s : steps) {
        s.run(*this);
        const std::string text = text801();
        const std::string expected = fastWriterText();
        EXPECT_TRUE(text == expected)
            << "after: " << s.what << ", " << firstDifference(text, expected);
        EXPECT_TRUE(text801() == text) << "asked again after: " << s.what;
        if (s.text == Text::Changes) {
            EXPECT_FALSE(text == previous) << "unchanged after: " << s.what;
        } else {
            EXPECT_TRUE(text == previous) << "changed after: " << s.what;
        }
        previous = text;
    }
}

TEST_F(SnapshotTextOnTheDevice, NoRoundYetIsJsonNull)
{
    EXPECT_EQ(text801(), "null\n");
}

// A member added between two requests by a reader of the live object, as a
// mode-1 round does, shows in the next text.
TEST_F(SnapshotTextOnTheDevice, AMemberAddedSinceTheLastTextShows)
{
    round(100);
    const std::string first = text801();
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        f.dev->valueJson_["外来名"];
    }
    const std::string second = text801();
    EXPECT_FALSE(second == first);
    EXPECT_TRUE(second == fastWriterText()) << firstDifference(second, fastWriterText());
}

// What the polling thread holds in its alarm evaluation (recordMutex_) and
// what a thread writing a line holds (the stdout stream): neither keeps an
// 801 request or a round waiting. Each step runs on a second thread while
// this one holds the lock; a step that waited would never finish.
constexpr auto kNoWaitCap = std::chrono::seconds(10);

TEST_F(SnapshotTextOnTheDevice, A801DoesNotWaitForTheSnapshotLockOfAnotherThread)
{
    round(100);
    const std::string first = text801();
    round(200);  // rebuilt since the text was made
    std::string expected;
    std::future<std::string> text;
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        expected = Json::FastWriter().write(f.dev->valueJson_);
        text = std::async(std::launch::async, [this] { return text801(); });
        ASSERT_EQ(text.wait_for(kNoWaitCap), std::future_status::ready)
            << "801 waited for recordMutex_";
    }
    const std::string second = text.get();
    EXPECT_FALSE(second == first);
    EXPECT_TRUE(second == expected) << firstDifference(second, expected);

    // Asked again while the lock is held: the same text.
    std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
    text = std::async(std::launch::async, [this] { return text801(); });
    ASSERT_EQ(text.wait_for(kNoWaitCap), std::future_status::ready);
    EXPECT_TRUE(text.get() == second);
}

// A snapshot with members beyond the 84 keys is written from the object
// itself, so its text is made under recordMutex_, and is FastWriter's.
TEST_F(SnapshotTextOnTheDevice, ASnapshotWithOtherMembersIsWrittenUnderItsLock)
{
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        f.dev->b_mode_ = 1;
        f.dev->alarmSignalIdMap_["没有这个名字"] = {"SIG002", "none"};
    }
    round(100);
    const std::string first = text801();
    round(200);
    std::future<std::string> text;
    {
        std::lock_guard<std::mutex> lock(f.dev->recordMutex_);
        text = std::async(std::launch::async, [this] { return text801(); });
        EXPECT_EQ(text.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "the object was read without its lock";
    }
    const std::string second = text.get();
    EXPECT_FALSE(second == first);
    EXPECT_TRUE(second == fastWriterText()) << firstDifference(second, fastWriterText());
    EXPECT_NE(second.find("null"), std::string::npos);
}

TEST_F(SnapshotTextOnTheDevice, LinesAreWrittenWhileAnotherThreadHoldsTheStream)
{
    StdoutCapture capture;
    std::fflush(stdout);
    std::future<int> done;
    flockfile(stdout);
    done = std::async(std::launch::async, [this] {
        f.runRound([](int reg) { return static_cast<std::uint16_t>(reg); });
        std::vector<char> out(1 << 16);
        int used = 0;
        return f.dev->DeviceIoControl(kSnapshotText, nullptr, 0, out.data(),
                                      static_cast<int>(out.size()), used);
    });
    const std::future_status status = done.wait_for(kNoWaitCap);
    funlockfile(stdout);
    ASSERT_EQ(status, std::future_status::ready) << "a line waited for the stream's lock";
    EXPECT_EQ(done.get(), 0);
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"rvSize is 0", "velko::DeviceIoControl 801"}));
}

// Output this thread left in stdout's buffer goes before the line, and
// the line is out (on the descriptor) when the call returns.
TEST_F(SnapshotTextOnTheDevice, ALineFollowsWhatTheThreadBufferedBefore)
{
    StdoutCapture capture;
    std::fputs("buffered, ", stdout);
    std::vector<char> out(1 << 16);
    int used = 0;
    f.dev->DeviceIoControl(kSnapshotText, nullptr, 0, out.data(), static_cast<int>(out.size()),
                           used);
    std::fputs("after\n", stdout);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"buffered, velko::DeviceIoControl 801", "after"}));
}

}  // namespace
