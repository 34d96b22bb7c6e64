// The bounded queue every output queues through, and the tables of raised
// alarms the services decide against and the page reads.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/events/alarm_table.h"
#include "tools/events/bounded_queue.h"

namespace {

using velko_events::ActiveAlarm;
using velko_events::AlarmEvent;
using velko_events::AlarmTable;
using velko_events::BoundedQueue;
using velko_events::DeviceAlarms;

std::vector<int> contents(BoundedQueue<int>& q)
{
    const std::deque<int> all = q.takeAll();
    return {all.begin(), all.end()};
}

TEST(BoundedQueue, WhatFindsItFullIsDroppedAndCountedAndTheCountToldOnce)
{
    const struct {
        std::size_t capacity;
        int pushes;
        std::vector<int> kept;
        std::size_t dropped;
    } cases[] = {
        {3, 2, {0, 1}, 0},
        {3, 3, {0, 1, 2}, 0},
        {3, 5, {0, 1, 2}, 2},
        {0, 2, {0}, 1},  // no capacity is room for one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        BoundedQueue<int> q(c.capacity);
        for (int i = 0; i < c.pushes; ++i) {
            EXPECT_EQ(q.push(i), i < static_cast<int>(c.kept.size())) << i;
        }
        EXPECT_EQ(q.dropped(), c.dropped);
        EXPECT_EQ(q.takeUntold(), c.dropped);
        EXPECT_EQ(q.takeUntold(), 0u) << "told once";
        EXPECT_EQ(contents(q), c.kept);
        EXPECT_EQ(q.dropped(), c.dropped) << "the total stays";
    }
}

TEST(BoundedQueue, ItemsPutBackGoAheadOfNewerOnesAndNoneIsLostToTheCapacity)
{
    BoundedQueue<int> q(3);
    q.push(1);
    q.push(2);
    q.push(3);
    std::deque<int> taken = q.takeAll();
    taken.pop_front();  // 1 was handed on; 2 and 3 were not
    EXPECT_TRUE(q.push(4));
    EXPECT_TRUE(q.push(5));
    q.putBack(taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.push(6));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(contents(q), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(q.dropped(), 1u);
}

AlarmEvent event(const std::string& signal, bool raised, const std::string& value,
                 const std::string& time)
{
    AlarmEvent e;
    e.dataId = 7;
    e.raised = raised;
    e.signalId = signal;
    e.name = "A相电压";
    e.level = 2;
    e.valueText = value;
    e.message = raised ? "over " + value : "";
    e.time = time;
    return e;
}

// One rule result after another, as the services hand them in: a change is
// recorded with its event, as the services do.
TEST(DeviceAlarms, RaiseAndClearAreChangesAndARaisedAlarmKeepsItsRaiseAndItsLatestValue)
{
    struct Step {
        const char* signal;
        bool active;
        const char* value;
        bool change;
    };
    const Step steps[] = {
        {"S1", false, "250", false},  // clear and not raised
        {"S1", true, "254", true},    // raised
        {"S2", true, "9", true},      // raised after S1
        {"S1", true, "255", false},   // stays raised, a new value
        {"S2", false, "1", true},     // cleared
        {"S2", false, "0", false},    // stays clear
        {"S3", true, "70", true},    {"S1", true, "256", false},
    };
    DeviceAlarms alarms;
    int clock = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.signal) + " " + s.value);
        const std::string message = s.active ? std::string("over ") + s.value : "";
        const bool change = alarms.changes(s.signal, s.active, s.value, message);
        EXPECT_EQ(change, s.change);
        if (change) {
            alarms.record(event(s.signal, s.active, s.value, "T" + std::to_string(++clock)));
        }
    }
    const std::vector<ActiveAlarm> active = alarms.active();
    ASSERT_EQ(active.size(), 2u);
    // Oldest raise first.
    EXPECT_EQ(active[0].raised.signalId, "S1");
    EXPECT_EQ(active[0].raised.valueText, "254");
    EXPECT_EQ(active[0].raised.message, "over 254");
    EXPECT_EQ(active[0].raised.time, "T1");
    EXPECT_EQ(active[0].valueText, "256");
    EXPECT_EQ(active[0].message, "over 256");
    EXPECT_EQ(active[1].raised.signalId, "S3");
    EXPECT_EQ(active[1].valueText, "70");
}

TEST(AlarmTable, ShowsTheTableInstalledLastForEachDevice)
{
    AlarmTable table;
    EXPECT_TRUE(table.active(7).empty()) << "a device not installed has none";
    auto first = std::make_shared<DeviceAlarms>();
    first->record(event("S1", true, "254", "T1"));
    table.install(7, first);
    ASSERT_EQ(table.active(7).size(), 1u);
    EXPECT_TRUE(table.active(8).empty());

    // The device set up anew (a reload) brings a table of its own.
    auto second = std::make_shared<DeviceAlarms>();
    table.install(7, second);
    EXPECT_TRUE(table.active(7).empty());
    second->record(event("S2", true, "9", "T2"));
    ASSERT_EQ(table.active(7).size(), 1u);
    EXPECT_EQ(table.active(7)[0].raised.signalId, "S2");

    // The table stays readable after its device let go of it.
    second.reset();
    EXPECT_EQ(table.active(7).size(), 1u);
}

}  // namespace
