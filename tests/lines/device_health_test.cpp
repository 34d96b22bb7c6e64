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
            h = s.round == 'c' ? h.afterCompleted() : h.afterFailed(c.offlineAfter);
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
    DeviceHealth offline2 = DeviceHealth{}.afterFailed(1).afterFailed(1);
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

}  // namespace
