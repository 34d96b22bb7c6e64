// The forwarding bookkeeping without a network: which rounds go live, which
// come from the history and in what order, what counts as delivered across
// outages and restarts, the failed reads' back-off and the replay's rate.
// Each case plays the line threads (offer), the publisher (take, the replay
// reads) and the broker (acknowledged) against a history of row ids.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

#include "tools/sinks/mqtt_replay.h"

using velko_sinks::Delivered;
using velko_sinks::RateLimit;
using velko_sinks::ReplayTracker;
using Clock = std::chrono::steady_clock;

namespace {

// The rows saved of each device, as the history holds them.
struct History {
    std::map<std::uint32_t, std::vector<std::int64_t>> rows;

    std::vector<std::int64_t> after(std::uint32_t dataId, std::int64_t afterId,
                                    std::size_t limit) const
    {
        std::vector<std::int64_t> out;
        const auto it = rows.find(dataId);
        if (it == rows.end()) {
            return out;
        }
        for (const std::int64_t id : it->second) {
            if (id > afterId && out.size() < limit) {
                out.push_back(id);
            }
        }
        return out;
    }
};

struct Sent {
    std::uint32_t dataId;
    std::int64_t row;
    bool operator==(const Sent& o) const { return dataId == o.dataId && row == o.row; }
};
std::ostream& operator<<(std::ostream& os, const Sent& s)
{
    return os << s.dataId << ":" << s.row;
}

// The publisher's replay until nothing is left to read now: the rows handed
// over, in order, each acknowledged at once unless `ack` is false.
std::vector<Sent> replay(ReplayTracker& t, const History& h, bool ack = true, std::size_t batch = 3)
{
    std::vector<Sent> out;
    const auto now = Clock::now();
    for (int pass = 0;; ++pass) {
        if (pass == 1000) {
            ADD_FAILURE() << "the replay reads on and on";
            break;
        }
        const auto read = t.nextRead(now);
        if (!read) {
            break;
        }
        const auto rows = h.after(read->dataId, read->after, batch);
        for (const std::int64_t row : rows) {
            const auto what = t.replayRow(read->dataId, row);
            if (what == ReplayTracker::Row::Done) {
                break;
            }
            if (what == ReplayTracker::Row::Publish) {
                out.push_back({read->dataId, row});
                if (ack) {
                    t.acknowledged(read->dataId, row, false);
                }
            }
        }
        t.readEnd(read->dataId, rows.size() == batch);
    }
    return out;
}

// A live round: saved, offered, taken and acknowledged. False when it was
// left to the history.
bool live(ReplayTracker& t, History& h, std::uint32_t dataId, std::int64_t row, bool ack = true)
{
    h.rows[dataId].push_back(row);
    if (!t.offer(dataId, row) || !t.take(dataId, row)) {
        return false;
    }
    if (ack) {
        t.acknowledged(dataId, row, true);
    }
    return true;
}

std::vector<Sent> rowsOf(std::uint32_t dataId, std::initializer_list<std::int64_t> rows)
{
    std::vector<Sent> out;
    for (const auto r : rows) {
        out.push_back({dataId, r});
    }
    return out;
}

TEST(ReplayTracker, AnOutageIsReplayedFromTheFirstUnacknowledgedRowBesideTheLiveRounds)
{
    ReplayTracker t;
    History h;
    t.restore(1, Delivered{9});
    t.connected();
    for (std::int64_t row = 10; row <= 11; ++row) {
        ASSERT_TRUE(live(t, h, 1, row));
    }
    for (std::int64_t row = 12; row <= 13; ++row) {
        ASSERT_TRUE(live(t, h, 1, row, false));  // in flight when the link dies
    }
    t.disconnected();
    EXPECT_EQ(t.delivered(1), (Delivered{11}));
    EXPECT_EQ(t.inFlight(), 0u);
    EXPECT_FALSE(live(t, h, 1, 14)) << "rounds of the outage are not queued";
    EXPECT_TRUE(t.offer(1, 0)) << "a round without a row can only go live";
    t.connected();
    // The first live round after the reconnect goes at once; the replay
    // sends what it owes before it, and stops there.
    ASSERT_TRUE(live(t, h, 1, 15));
    EXPECT_EQ(t.delivered(1), (Delivered{11, 15, 15}));
    EXPECT_EQ(replay(t, h), rowsOf(1, {12, 13, 14}));
    EXPECT_EQ(t.delivered(1), (Delivered{15}));
    EXPECT_FALSE(t.replaying(1));
    ASSERT_TRUE(live(t, h, 1, 16));
    EXPECT_EQ(t.delivered(1), (Delivered{16}));
}

// A queued round of a connection that died is not sent on the next one:
// it comes from the history with its outage.
TEST(ReplayTracker, RoundsQueuedBeforeADisconnectComeFromTheHistoryOnce)
{
    ReplayTracker t;
    History h;
    t.restore(1, Delivered{0});
    t.connected();
    h.rows[1] = {1, 2};
    ASSERT_TRUE(t.offer(1, 1));
    ASSERT_TRUE(t.offer(1, 2));  // both queued, none taken yet
    t.disconnected();
    t.connected();
    EXPECT_FALSE(t.take(1, 1));
    EXPECT_FALSE(t.take(1, 2));
    EXPECT_EQ(replay(t, h), rowsOf(1, {1, 2}));
    ASSERT_TRUE(live(t, h, 1, 3));
    EXPECT_EQ(t.delivered(1), (Delivered{3}));
}

// After a restart the position kept in the history holds: the rows after
// it are replayed, the stretch acknowledged ahead of it is skipped.
TEST(ReplayTracker, ARestartGoesOnFromThePositionAndSkipsTheStretchAhead)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    t.restore(1, Delivered{3, 5, 9});  // a stretch longer than a read
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 13));
    EXPECT_EQ(replay(t, h), rowsOf(1, {4, 10, 11, 12}));
    EXPECT_EQ(t.delivered(1), (Delivered{13}));
    // The same with nothing acknowledged yet: the stretch is skipped all the same.
    ReplayTracker slow;
    slow.restore(1, Delivered{3, 5, 9});
    slow.connected();
    ASSERT_TRUE(slow.offer(1, 14));
    EXPECT_EQ(replay(slow, h, false), rowsOf(1, {4, 10, 11, 12, 13}));
    EXPECT_EQ(slow.inFlight(), 5u);
}

// The live rounds acknowledged while the replay is under way are kept as
// the stretch ahead: a restart in the middle neither loses the rest of the
// replay nor sends those live rounds again.
TEST(ReplayTracker, LiveRoundsDuringAReplayAreKeptAheadOfThePosition)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 2, 3, 4, 5, 6, 7, 8};
    t.restore(1, Delivered{2});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 9));
    ASSERT_TRUE(live(t, h, 1, 10));
    // Three rows of the replay, acknowledged; then the process is killed.
    const auto now = Clock::now();
    const auto read = t.nextRead(now);
    ASSERT_TRUE(read);
    for (const std::int64_t row : h.after(1, read->after, 3)) {
        ASSERT_EQ(t.replayRow(1, row), ReplayTracker::Row::Publish);
        t.acknowledged(1, row, false);
    }
    const auto changed = t.takeChanged();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].second, (Delivered{5, 9, 10}));
    EXPECT_TRUE(t.takeChanged().empty()) << "nothing changed since";

    ReplayTracker restarted;
    restarted.restore(1, changed[0].second);
    restarted.connected();
    ASSERT_TRUE(live(restarted, h, 1, 11));
    EXPECT_EQ(replay(restarted, h), rowsOf(1, {6, 7, 8}));
    EXPECT_EQ(restarted.delivered(1), (Delivered{11}));
}

// The connection dies again in the middle of a replay: what was in flight
// of the replay and of the live rounds is owed again, the live stretch
// acknowledged on the first connection stays delivered.
TEST(ReplayTracker, ASecondOutageDuringAReplayOwesOnlyWhatWasNotAcknowledged)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 2, 3, 4, 5, 6};
    t.restore(1, Delivered{0});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 7));
    ASSERT_TRUE(live(t, h, 1, 8, false));  // in flight
    // The replay hands over 1..3, the broker acknowledges 1 and 2.
    const auto read = t.nextRead(Clock::now());
    ASSERT_TRUE(read);
    for (const std::int64_t row : h.after(1, 0, 3)) {
        ASSERT_EQ(t.replayRow(1, row), ReplayTracker::Row::Publish);
    }
    t.acknowledged(1, 1, false);
    t.acknowledged(1, 2, false);
    t.disconnected();
    EXPECT_EQ(t.delivered(1), (Delivered{2, 7, 7}));
    EXPECT_FALSE(live(t, h, 1, 9));
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 10));
    // Both gaps, in row order, the stretch between them skipped.
    EXPECT_EQ(replay(t, h), rowsOf(1, {3, 4, 5, 6, 8, 9}));
    EXPECT_EQ(t.delivered(1), (Delivered{10}));
}

// The replay reads rows that the line threads may offer live at the same
// moment: whichever is first takes the row, the other leaves it.
TEST(ReplayTracker, ARowReadByTheReplayAndOfferedLiveGoesOutOnce)
{
    const struct {
        const char* what;
        bool offerFirst;  // the live offer before the replay hands the row over
        bool live;
    } cases[] = {{"offered first: live", true, true}, {"replayed first", false, false}};
    for (const auto& c : cases) {
        ReplayTracker t;
        History h;
        h.rows[1] = {1, 2};
        t.restore(1, Delivered{0});
        t.connected();  // no round offered yet: the first one sets where live begins
        const auto read = t.nextRead(Clock::now());
        ASSERT_TRUE(read);
        const auto rows = h.after(1, read->after, 3);
        ASSERT_EQ(t.replayRow(1, rows[0]), ReplayTracker::Row::Publish);
        bool offered = false;
        if (c.offerFirst) {
            offered = t.offer(1, 2) && t.take(1, 2);
        }
        const auto what = t.replayRow(1, rows[1]);
        if (!c.offerFirst) {
            offered = t.offer(1, 2) && t.take(1, 2);
        }
        EXPECT_EQ(offered, c.live) << c.what;
        EXPECT_EQ(what == ReplayTracker::Row::Publish, !c.live) << c.what;
        t.readEnd(1, false);
        t.acknowledged(1, 1, false);
        t.acknowledged(1, 2, c.live);
        EXPECT_EQ(t.delivered(1), (Delivered{2})) << c.what;
        EXPECT_TRUE(replay(t, h).empty()) << c.what;
    }
}

// A full queue leaves the round to the history, and with it those of the
// device queued before it and not taken yet; the next round that fits goes
// live again.
TEST(ReplayTracker, AFullQueueLeavesTheRoundsToTheHistoryUntilOneFitsAgain)
{
    ReplayTracker t;
    History h;
    t.restore(1, Delivered{0});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 1));
    h.rows[1] = {1, 2, 3, 4};
    ASSERT_TRUE(t.offer(1, 2));  // queued
    ASSERT_TRUE(t.offer(1, 3));
    t.overflow(1, 3);            // did not fit
    ASSERT_TRUE(t.offer(1, 4));  // fits again
    EXPECT_FALSE(t.take(1, 2)) << "queued before the overflow: from the history";
    ASSERT_TRUE(t.take(1, 4));
    t.acknowledged(1, 4, true);
    EXPECT_EQ(t.delivered(1), (Delivered{1, 4, 4}));
    EXPECT_EQ(replay(t, h), rowsOf(1, {2, 3}));
    EXPECT_EQ(t.delivered(1), (Delivered{4}));
}

// A read that began before the live rounds stopped and began again saw
// none of the rows saved meanwhile: they are read again, not taken as
// delivered.
TEST(ReplayTracker, AReadOlderThanTheLiveStretchConcludesNothing)
{
    ReplayTracker t;
    History h;
    t.restore(1, Delivered{0});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 1));
    h.rows[1].push_back(2);
    ASSERT_TRUE(t.offer(1, 2));
    t.overflow(1, 2);
    const auto read = t.nextRead(Clock::now());
    ASSERT_TRUE(read);
    const auto rows = h.after(1, read->after, 3);  // sees row 2 only
    h.rows[1].push_back(3);
    ASSERT_TRUE(t.offer(1, 3));
    t.overflow(1, 3);
    ASSERT_TRUE(live(t, h, 1, 4));
    for (const std::int64_t row : rows) {
        ASSERT_EQ(t.replayRow(1, row), ReplayTracker::Row::Publish);
        t.acknowledged(1, row, false);
    }
    t.readEnd(1, false);
    EXPECT_EQ(replay(t, h), rowsOf(1, {3}));
    EXPECT_EQ(t.delivered(1), (Delivered{4}));
}

// A restart with the broker up before any round: the replay reads to the
// end of the history; the first round offered after it goes live.
TEST(ReplayTracker, WithoutARoundYetTheReplayReadsToTheEndAndTheNextRoundGoesLive)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {4, 5, 6};
    t.restore(1, Delivered{3});
    t.connected();
    EXPECT_EQ(replay(t, h), rowsOf(1, {4, 5, 6}));
    EXPECT_TRUE(t.nextRead(Clock::now()) == std::nullopt) << "idle until a round comes";
    EXPECT_FALSE(t.offer(1, 6)) << "handed over by the replay already";
    ASSERT_TRUE(live(t, h, 1, 7));
    EXPECT_TRUE(replay(t, h).empty());
    EXPECT_EQ(t.delivered(1), (Delivered{7}));
}

TEST(ReplayTracker, DevicesAreReplayedInTurnAndKeptApart)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 3, 5, 7};
    h.rows[2] = {2, 4, 6, 8};
    t.restore(1, Delivered{0});
    t.restore(2, Delivered{4});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 9));
    ASSERT_TRUE(live(t, h, 2, 10));
    const auto sent = replay(t, h, true, 2);
    const std::vector<Sent> expected{{1, 1}, {1, 3}, {2, 6}, {2, 8}, {1, 5}, {1, 7}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(t.delivered(1), (Delivered{9}));
    EXPECT_EQ(t.delivered(2), (Delivered{10}));
}

TEST(ReplayTracker, TheRowsOwedAreTheGapsBetweenWhatWasDelivered)
{
    ReplayTracker t;
    History h;
    t.restore(1, Delivered{2, 6, 7});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 10));
    ASSERT_TRUE(live(t, h, 1, 11, false));
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(t.owedRanges(1), (Ranges{{2, 5}, {7, 9}, {10, INT64_MAX}}));
    EXPECT_TRUE(t.owedRanges(2).empty()) << "a device not seen";
}

TEST(ReplayTracker, AFailedReadWaitsWithADoublingBackOffAndOwesItsRowsStill)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 2};
    t.restore(1, Delivered{0});
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 3));
    auto now = Clock::now();
    const int waits[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        ASSERT_TRUE(t.nextRead(now)) << i;
        EXPECT_EQ(t.readFailed(1, now), i == 0) << "a line for the first failure only";
        EXPECT_FALSE(t.nextRead(now + std::chrono::milliseconds(waits[i] - 1))) << i;
        now += std::chrono::milliseconds(waits[i]);
    }
    EXPECT_TRUE(t.replaying(1)) << "a failed read is not the end of what is owed";
    EXPECT_TRUE(t.readWorked(1));
    EXPECT_FALSE(t.readWorked(1));
    EXPECT_EQ(replay(t, h), rowsOf(1, {1, 2}));
}

TEST(ReplayTracker, WithoutAKeptPositionADeviceIsOwedFromItsFirstRoundOn)
{
    ReplayTracker t;
    History h;
    h.rows[1] = {1, 2, 3};
    EXPECT_FALSE(live(t, h, 1, 4));  // the broker is away
    EXPECT_FALSE(live(t, h, 1, 5));
    ASSERT_EQ(t.unloaded(), std::vector<std::uint32_t>{1});
    t.startAtFirstOffered(1);
    EXPECT_TRUE(t.unloaded().empty());
    t.connected();
    ASSERT_TRUE(live(t, h, 1, 6));
    EXPECT_EQ(replay(t, h), rowsOf(1, {4, 5}));
}

TEST(RateLimit, AllowsItsRateWithABurstOfAFifthOfASecond)
{
    const struct {
        int perSecond;
        std::size_t burst;
        std::size_t afterHalfSecond;  // all spent, then half a second
    } cases[] = {{100, 20, 20}, {10, 2, 2}, {1, 1, 0}, {1000, 200, 200}};
    for (const auto& c : cases) {
        RateLimit r(c.perSecond);
        const auto start = Clock::now();
        EXPECT_EQ(r.available(start), c.burst) << c.perSecond;
        r.spend(c.burst);
        EXPECT_EQ(r.available(start), 0u) << c.perSecond;
        EXPECT_GT(r.wait().count(), 0) << c.perSecond;
        EXPECT_LE(r.wait().count(), 1000 / c.perSecond + 1) << c.perSecond;
        EXPECT_EQ(r.available(start + std::chrono::milliseconds(500)), c.afterHalfSecond)
            << c.perSecond;
    }
}

}  // namespace
