// The trend cache and the thread that keeps it level with the history:
// points at the true times of their rounds, buckets that keep the extremes,
// gaps where rounds are missing, the range's tier, and reading the history
// once, in batches, from where the cache left it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "tests/sinks/out_fixture.h"
#include "tests/support/iso_utc.h"
#include "tools/sinks/trend_cache.h"
#include "tools/sinks/trend_feed.h"

using namespace velko_sinks;
using velko_store::HistoryRow;

namespace {

constexpr std::int64_t kNow = 1797584400;  // 2026-12-18T09:00:00Z


// Row `id` of device 1 at time t with phase A at voltsX100 / 100 V.
HistoryRow row(std::int64_t id, std::int64_t t, int voltsX100, std::uint32_t dataId = 1)
{
    return {id, dataId, isoUtc(t), out_test::record(dataId, voltsX100, 1000, 0, 0)};
}

const std::string kVolts = "A相电压";
const std::string kAmps = "A相电流";

TEST(TrendCache, PointsSitAtTheirRoundsTimesWithGapsWhereRoundsAreMissing)
{
    // Three rounds a second apart, then two 30 s apart: the 10-minute range
    // keeps each in a bucket of its own at its own time.
    TrendCache cache({kVolts});
    const std::int64_t offsets[] = {-62, -61, -60, -30, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        cache.add(row(static_cast<std::int64_t>(i + 1), kNow + offsets[i],
                      23001 + static_cast<int>(i)));
    }
    const TrendSeries s = cache.series(1, kVolts, 600, kNow);
    EXPECT_EQ(s.start, kNow - 600);
    EXPECT_EQ(s.end, kNow);
    EXPECT_EQ(s.bucketS, 1);
    ASSERT_EQ(s.points.size(), 5u);
    const bool gaps[] = {false, false, false, true, true};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s.points[i].time, kNow + offsets[i]) << i;
        EXPECT_NEAR(s.points[i].last, 230.0 + static_cast<double>(i + 1) / 100, 1e-4) << i;
        EXPECT_EQ(s.points[i].gapBefore, gaps[i]) << i;
    }
}

TEST(TrendCache, ABucketKeepsItsLowestLastAndHighestAtItsLastRoundsTime)
{
    TrendCache cache({kVolts, kAmps});
    // One round a second for a minute; the 1 h range has 6 s buckets. The
    // values within each bucket go 0, 5, 1, 4, 2, 3 (hundredths of a volt).
    const int wiggle[] = {0, 5, 1, 4, 2, 3};
    const std::int64_t first = kNow - 120;  // a bucket boundary: kNow is a whole minute
    for (int i = 0; i < 60; ++i) {
        cache.add(row(i + 1, first + i, 22000 + 100 * (i / 6) + wiggle[i % 6]));
    }
    const TrendSeries s = cache.series(1, kVolts, 3600, kNow);
    EXPECT_EQ(s.bucketS, 6);
    ASSERT_EQ(s.points.size(), 10u);
    for (std::size_t b = 0; b < 10; ++b) {
        const auto& p = s.points[b];
        const double base = 220.0 + static_cast<double>(b);
        EXPECT_EQ(p.time, first + static_cast<std::int64_t>(6 * b + 5)) << b;
        EXPECT_NEAR(p.low, base, 1e-4) << b;
        EXPECT_NEAR(p.high, base + 0.05, 1e-4) << b;
        EXPECT_NEAR(p.last, base + 0.03, 1e-4) << b;
        EXPECT_FALSE(p.gapBefore) << b;
    }
    // The other reading, kept beside it: phase A current is 10 A throughout.
    const TrendSeries amps = cache.series(1, kAmps, 3600, kNow);
    ASSERT_EQ(amps.points.size(), 10u);
    EXPECT_NEAR(amps.points[3].low, 10.0, 1e-4);
    EXPECT_NEAR(amps.points[3].high, 10.0, 1e-4);
}

TEST(TrendCache, EachRangeReadsTheFinestTierThatReachesAndOnlyItsWindow)
{
    TrendCache cache({kVolts});
    // A round every 1008 s (a bucket of every tier's boundary) over eight
    // days up to `now`.
    const std::int64_t now = kNow / 1008 * 1008;
    std::int64_t id = 0;
    for (std::int64_t t = now - 8 * 86400 / 1008 * 1008; t <= now; t += 1008) {
        cache.add(row(++id, t, 23000));
    }
    const struct {
        std::int64_t seconds;
        std::int64_t bucketS;
        std::size_t points;  // rounds in [now - seconds, now]: one per bucket
    } cases[] = {
        {60, 1, 1},           {600, 1, 1},         {601, 6, 1},
        {3600, 6, 4},         {86400, 144, 86},    {86401, 1008, 86},
        {604800, 1008, 601},  {10 * 86400, 1008, 601},  // at most the longest range
    };
    for (const auto& c : cases) {
        const TrendSeries s = cache.series(1, kVolts, c.seconds, now);
        EXPECT_EQ(s.bucketS, c.bucketS) << c.seconds;
        EXPECT_EQ(s.points.size(), c.points) << c.seconds;
        for (const auto& p : s.points) {
            EXPECT_GE(p.time, s.start) << c.seconds;
            EXPECT_LE(p.time, now) << c.seconds;
            EXPECT_FALSE(p.gapBefore) << c.seconds;
        }
    }
}

TEST(TrendCache, AClockSetBackShowsTheNewRoundsAndPassesOverRowsItCannotUse)
{
    TrendCache cache({kVolts});
    cache.add(row(1, kNow, 23000));
    cache.add(row(2, kNow - 3 * 86400, 23100));  // the clock went back three days
    TrendSeries s = cache.series(1, kVolts, 600, kNow - 3 * 86400 + 5);
    ASSERT_EQ(s.points.size(), 1u) << "the round before the clock went back lies ahead";
    EXPECT_NEAR(s.points[0].last, 231.0, 1e-4);

    // Damaged rows and times: nothing drawn, but the row is read past.
    HistoryRow shortRow = row(3, kNow, 23000);
    shortRow.record.resize(100);
    cache.add(shortRow);
    cache.add({4, 1, "not a time", out_test::record(1, 23000, 1000, 0, 0)});
    EXPECT_EQ(cache.lastRow(1), 4);
    s = cache.series(1, kVolts, 600, kNow);
    ASSERT_EQ(s.points.size(), 1u);
    EXPECT_NEAR(s.points[0].last, 230.0, 1e-4);

    EXPECT_TRUE(cache.series(2, kVolts, 600, kNow).points.empty()) << "a device never seen";
    EXPECT_TRUE(cache.series(1, kAmps, 600, kNow).points.empty()) << "a reading not kept";
    cache.forget(1);
    EXPECT_EQ(cache.lastRow(1), 0);
    EXPECT_TRUE(cache.series(1, kVolts, 600, kNow).points.empty());
}

TEST(TrendCache, OnlyNumericReadingsCanBeKept)
{
    for (const char* key : {"更新时间", "A相过压报警", "通讯格式", "no such reading", ""}) {
        EXPECT_THROW(TrendCache({key}), std::invalid_argument) << key;
    }
    const TrendCache cache({kVolts, "三相有功总电能", kVolts, "型号1"});
    EXPECT_EQ(cache.readings().size(), 3u) << "a key named twice is kept once";
    EXPECT_TRUE(cache.tracks("三相有功总电能"));
    EXPECT_FALSE(cache.tracks(kAmps));
}

// A history in memory that counts its reads; after() can be held at a gate.
class FakeHistory : public velko_store::HistoryRows {
public:
    std::vector<HistoryRow> after(std::uint32_t dataId, std::int64_t afterId,
                                  std::size_t limit) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++reads;
        entered.notify_all();
        gate.wait(lock, [this] { return open; });
        std::vector<HistoryRow> out;
        for (const auto& r : rows) {
            if (r.dataId == dataId && r.id > afterId && out.size() < limit) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<HistoryRow> newest(std::uint32_t, std::size_t) override { return {}; }
    std::size_t count(std::uint32_t, std::int64_t, std::int64_t) override { return 0; }

    void add(HistoryRow r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        rows.push_back(std::move(r));
    }

    std::mutex mutex;
    std::condition_variable entered, gate;
    std::vector<HistoryRow> rows;
    int reads = 0;
    bool open = true;
};

constexpr auto kSettle = std::chrono::seconds(20);

TEST(TrendFeed, SeedsTheLastWeekInBatchesThenReadsOnlyWhatEachRoundStored)
{
    FakeHistory history;
    // 4500 rows three minutes apart up to now: the older ones lie beyond a week.
    const int count = 4500;
    for (int i = 0; i < count; ++i) {
        history.add(row(i + 1, kNow - 180LL * (count - 1 - i), 23000));
    }
    TrendCache cache({kVolts});
    TrendFeed feed(cache, [] { return kNow; }, std::chrono::milliseconds(0));
    feed.setHistory(&history);
    feed.start();
    feed.stored(1);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(cache.lastRow(1), count);
    EXPECT_EQ(history.reads, 3) << "2000 + 2000 + 500 rows";
    const TrendSeries week = cache.series(1, kVolts, 604800, kNow);
    // A round every three minutes fills every 1008 s bucket of the week.
    EXPECT_EQ(week.points.size(), 601u);
    EXPECT_GE(week.points.front().time, kNow - 604800);

    history.add(row(count + 1, kNow, 24000));
    feed.stored(1);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(history.reads, 4);
    EXPECT_EQ(cache.lastRow(1), count + 1);
    EXPECT_NEAR(cache.series(1, kVolts, 60, kNow).points.back().last, 240.0, 1e-4);
}

TEST(TrendFeed, ANewHistoryFileOrHistoryStartsTheTrendsAnewAndAForgottenDeviceStaysGone)
{
    FakeHistory history;
    history.add(row(1, kNow - 10, 23000));
    history.add(row(2, kNow - 5, 23100));
    TrendCache cache({kVolts});
    TrendFeed feed(cache, [] { return kNow; }, std::chrono::milliseconds(0));
    feed.setHistory(&history);
    feed.start();
    feed.stored(1, 7);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(cache.series(1, kVolts, 600, kNow).points.size(), 2u);

    // The history file was replaced: its row ids start again at 1.
    FakeHistory fresh;
    fresh.add(row(1, kNow - 1, 24000));
    {
        std::lock_guard<std::mutex> lock(history.mutex);
        history.rows = fresh.rows;
    }
    feed.stored(1, 8);
    ASSERT_TRUE(feed.settle(kSettle));
    auto s = cache.series(1, kVolts, 600, kNow);
    ASSERT_EQ(s.points.size(), 1u);
    EXPECT_NEAR(s.points[0].last, 240.0, 1e-4);

    // Another history altogether: read from its start.
    fresh.add(row(2, kNow, 24100));
    feed.setHistory(&fresh);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(cache.series(1, kVolts, 600, kNow).points.size(), 2u);

    feed.forget(1);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(cache.lastRow(1), 0);
    EXPECT_TRUE(cache.series(1, kVolts, 600, kNow).points.empty());
    feed.setHistory(nullptr);
}

// A device removed while its rows are being read: whichever comes first,
// once both are done the cache holds nothing of it and reads it no more.
TEST(TrendFeed, ADeviceForgottenDuringItsReadIsNotBroughtBack)
{
    FakeHistory history;
    history.add(row(1, kNow - 1, 23000));
    TrendCache cache({kVolts});
    TrendFeed feed(cache, [] { return kNow; }, std::chrono::milliseconds(0));
    feed.setHistory(&history);
    {
        std::lock_guard<std::mutex> lock(history.mutex);
        history.open = false;
    }
    feed.start();
    feed.stored(1);
    {
        std::unique_lock<std::mutex> lock(history.mutex);
        ASSERT_TRUE(history.entered.wait_for(lock, kSettle, [&] { return history.reads == 1; }));
    }
    std::atomic<bool> forgotten{false};
    std::thread remover([&] {
        feed.forget(1);
        forgotten = true;
    });
    {
        std::lock_guard<std::mutex> lock(history.mutex);
        history.open = true;
    }
    history.gate.notify_all();
    remover.join();
    ASSERT_TRUE(forgotten);
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(cache.lastRow(1), 0);
    EXPECT_TRUE(cache.series(1, kVolts, 600, kNow).points.empty());
    const int reads = history.reads;
    history.add(row(2, kNow, 23000));
    ASSERT_TRUE(feed.settle(kSettle));
    EXPECT_EQ(history.reads, reads) << "nothing announced it again";
}

}  // namespace
