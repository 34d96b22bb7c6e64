// The device health after each round of a sequence: its state, the failures
// in a row, the rounds polled while offline, and the totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/lines/device_health.h"

namespace {

using velko_lines::DeviceHealth;
using velko_lines::DeviceState;

constexpr DeviceState U = DeviceState::Unknown;
constexpr DeviceState On = DeviceState::Online;
constexpr DeviceState Off = DeviceState::Offline;
constexpr unsigned long kNoCap = 1000000;  // probes as far apart as the schedule makes them

struct Step {
    char round;  // 'c' completed, 'f' failed
    DeviceState state;
    unsigned long failedInRow;
    unsigned long offlineRounds;
};

struct Case {
    const char* name;
    int offlineAfter;
    std::vector<Step> steps;
    unsigned long completed;  // after the last step
    unsigned long failed;
};

TEST(DeviceHealth, EachRoundMovesTheStateAndTheCounts)
{
    const Case cases[] = {
        {"offline at the third failure in a row",
         3,
         {{'f', U, 1, 0}, {'f', U, 2, 0}, {'f', Off, 3, 1}, {'f', Off, 4, 2}},
         0,
         4},
        {"a completed round brings it back and forgets the failures",
         2,
         {{'f', U, 1, 0}, {'f', Off, 2, 1}, {'c', On, 0, 0}, {'f', On, 1, 0}, {'f', Off, 2, 1}},
         1,
         4},
        {"failures short of the limit leave an online device online",
         3,
         {{'c', On, 0, 0}, {'f', On, 1, 0}, {'f', On, 2, 0}, {'c', On, 0, 0}},
         2,
         2},
        {"a limit of 1 makes the first failure offline", 1, {{'f', Off, 1, 1}}, 0, 1},
        {"a limit below 1 counts as 1", 0, {{'f', Off, 1, 1}, {'f', Off, 2, 2}}, 0, 2},
        {"a negative limit too", -4, {{'c', On, 0, 0}, {'f', Off, 1, 1}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHealth h;
        EXPECT_EQ(h.state, U);
        int n = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE("round " + std::to_string(++n));
            const DeviceHealth before = h;
            h = s.round == 'c' ? h.afterCompleted() : h.afterFailed(c.offlineAfter, kNoCap);
            EXPECT_EQ(h.state, s.state);
            EXPECT_EQ(h.failedInRow, s.failedInRow);
            EXPECT_EQ(h.offlineRounds, s.offlineRounds);
            EXPECT_NE(h, before) << "every round counts";
        }
        EXPECT_EQ(h.completed, c.completed);
        EXPECT_EQ(h.failed, c.failed);
    }
}

TEST(DeviceHealth, OfflineForAsManyRoundsAsAsked)
{
    struct Case {
        DeviceHealth health;
        unsigned long rounds;
        bool offlineFor;
    };
    DeviceHealth offline2 = DeviceHealth{}.afterFailed(1, 1).afterFailed(1, 1);
    DeviceHealth online;
    online = online.afterCompleted();
    const Case cases[] = {
        {offline2, 2, true}, {offline2, 1, true},        {offline2, 3, false},
        {online, 0, false},  {DeviceHealth{}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.health.offlineFor(c.rounds), c.offlineFor)
            << velko_common::stateText(c.health.state) << " after " << c.health.offlineRounds
            << " offline rounds, asked " << c.rounds;
    }
}

// The rounds a device is polled in, as a line worker takes them: an offline
// device only at its probes, every 2, 4, 8 ... rounds up to the cap; back
// online at its first good round; probed at once when its line is back.
TEST(DeviceHealth, AnOfflineDeviceIsProbedOnAGrowingSchedule)
{
    struct Case {
        const char* name;
        int offlineAfter;
        unsigned long maxProbeEvery;
        int rounds;
        int aliveFrom;  // the first round the meter answers; 0: never
        int lineBackAt;  // before this round its line is back; 0: never
        std::vector<int> polled;
    };
    const Case cases[] = {
        {"a dead meter: offline at the third failure, then 2, 4, 8, 16 rounds apart", 3, kNoCap,
         40, 0, 0, {1, 2, 3, 5, 9, 17, 33}},
        {"the gap stops growing at the cap", 3, 5, 30, 0, 0, {1, 2, 3, 5, 9, 14, 19, 24, 29}},
        {"a cap of 1 polls every round", 1, 1, 5, 0, 0, {1, 2, 3, 4, 5}},
        {"a cap below 1 counts as 1", 1, 0, 4, 0, 0, {1, 2, 3, 4}},
        {"the first good probe brings it back, and every round is polled again", 3, kNoCap, 20, 6,
         0, {1, 2, 3, 5, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"offline at the first failure: the next round is skipped", 1, kNoCap, 8, 0, 0,
         {1, 3, 7}},
        {"its line back: probed at once, then 2, 4 ... apart again", 1, kNoCap, 20, 0, 10,
         {1, 3, 7, 10, 12, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHealth h;
        std::vector<int> polled;
        for (int r = 1; r <= c.rounds; ++r) {
            if (r == c.lineBackAt) {
                h = h.probeNow();
            }
            if (!h.pollDue()) {
                h = h.afterSkipped();
                EXPECT_EQ(h.state, Off) << "only an offline device is skipped, round " << r;
                continue;
            }
            polled.push_back(r);
            const bool answers = c.aliveFrom != 0 && r >= c.aliveFrom;
            h = answers ? h.afterCompleted() : h.afterFailed(c.offlineAfter, c.maxProbeEvery);
        }
        EXPECT_EQ(polled, c.polled);
        // Skipped rounds count as rounds offline, so a dead device does not
        // hold up a run's end; a device back online has none.
        if (c.aliveFrom == 0) {
            EXPECT_EQ(h.offlineRounds,
                      static_cast<unsigned long>(c.rounds - c.offlineAfter + 1));
        } else {
            EXPECT_EQ(h.offlineRounds, 0u);
        }
    }
}

// An adapter absent at start: offline before any round, with nothing
// counted, and probed at the first round.
TEST(DeviceHealth, OfflineNowCountsNothingAndPollsAtOnce)
{
    const DeviceHealth fresh;
    const DeviceHealth h = fresh.offlineNow();
    EXPECT_EQ(h.state, Off);
    EXPECT_EQ(h.failed, 0u);
    EXPECT_EQ(h.failedInRow, 0u);
    EXPECT_TRUE(h.pollDue());
    // Its first failed round waits 2 rounds for the next, as any other.
    const DeviceHealth after = h.afterFailed(3, kNoCap);
    EXPECT_EQ(after.probeEvery, 2u);
    EXPECT_FALSE(after.pollDue());
    // Online devices are not moved by a line coming back.
    const DeviceHealth online = fresh.afterCompleted();
    EXPECT_EQ(online.probeNow(), online);
}

TEST(DeviceHealth, TheLongestGapIsAboutAMinute)
{
    struct Case {
        long long intervalMs;
        unsigned long maxProbeEvery;
    };
    const Case cases[] = {{1000, 60}, {100, 600}, {7000, 8}, {60000, 1}, {120000, 1}, {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceHealth::maxProbeEvery(std::chrono::milliseconds(c.intervalMs)),
                  c.maxProbeEvery)
            << c.intervalMs << " ms";
    }
}

}  // namespace
