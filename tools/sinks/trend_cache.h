// Trend points kept ready for the page, so that drawing a week costs no
// history read. Per device and trended reading, one ring of time buckets
// per range the page offers (10 min in 1 s buckets, 1 h in 6 s, 24 h in
// 144 s, 7 days in 1008 s; 600 each, about a pixel each on a wide plot).
// A bucket keeps the lowest, the last and the highest value of its rounds
// and the time of its last round, which is where the point is drawn: the
// x axis is true time. A round costs a few comparisons per reading; a
// trend is a walk over at most 600 buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/store/history_reader.h"
#include "tools/wire/readings.h"

namespace velko_sinks {

struct TrendTier {
    std::int64_t rangeS;   // how far back it reaches
    std::int64_t bucketS;  // the time one bucket covers
};
inline constexpr std::size_t kTrendBuckets = 600;
inline constexpr std::array<TrendTier, 4> kTrendTiers{
    {{600, 1}, {3600, 6}, {86400, 144}, {604800, 1008}}};
inline constexpr std::int64_t kMaxTrendSeconds = 604800;  // the longest range
static_assert(kTrendTiers[0].rangeS == kTrendTiers[0].bucketS * kTrendBuckets &&
                  kTrendTiers[1].rangeS == kTrendTiers[1].bucketS * kTrendBuckets &&
                  kTrendTiers[2].rangeS == kTrendTiers[2].bucketS * kTrendBuckets &&
                  kTrendTiers[3].rangeS == kTrendTiers[3].bucketS * kTrendBuckets,
              "each range is its buckets");
static_assert(kTrendTiers.back().rangeS == kMaxTrendSeconds, "the longest range is the last");

struct TrendPoint {
    std::int64_t time = 0;  // seconds since 1970: the bucket's last round
    float low = 0.0f;
    float last = 0.0f;
    float high = 0.0f;
    bool gapBefore = false;  // no round for longer than the rounds' pace since the point before
};

struct TrendSeries {
    std::int64_t start = 0;  // seconds since 1970: the range asked for
    std::int64_t end = 0;
    std::int64_t bucketS = 0;
    std::vector<TrendPoint> points;  // oldest first, within [start, end]
};

// Seconds since 1970 of an ISO 8601 time "YYYY-MM-DDThh:mm:ss" with "Z" or
// a "+hh:mm" offset, or of the history's older "YYYY-MM-DD hh:mm:ss" (read
// as UTC); -1 when it is none of these.
std::int64_t isoSeconds(const std::string& text);

// A reading whose snapshot value is a number (not a text, not the time).
bool numericReading(const velko_wire::Reading& r);

// Thread-safe: rounds go in on the thread that follows the history, trends
// come out on the server's.
class TrendCache {
public:
    // The readings kept, by display name; throws std::invalid_argument for
    // one that is not a numeric reading of the snapshot.
    explicit TrendCache(const std::vector<std::string>& keys);

    bool tracks(const std::string& key) const;
    const std::vector<const velko_wire::Reading*>& readings() const { return readings_; }

    // One stored round of a device: its history row. A row that is not a
    // whole record or has no readable time is passed over. Rows may come in
    // any time order (a clock set back); a bucket then takes what is newest
    // to the present clock.
    void add(const velko_store::HistoryRow& row);
    // A row read but not kept (older than any trend): only its id is noted.
    void skip(const velko_store::HistoryRow& row);
    // The history row last added or skipped for the device; 0 for none.
    std::int64_t lastRow(std::uint32_t dataId) const;
    // Forgets everything of the device (removed, or its history replaced).
    void forget(std::uint32_t dataId);

    // The key's points of the last `seconds` (1 to kMaxTrendSeconds) before
    // `now`, from the finest tier that reaches that far. Empty for a device
    // or key not kept.
    TrendSeries series(std::uint32_t dataId, const std::string& key, std::int64_t seconds,
                       std::int64_t now) const;

private:
    struct Tier {
        std::vector<std::int64_t> bucket;  // the bucket number each slot holds; -1: none
        std::vector<std::int64_t> lastTime;
        std::vector<float> low, last, high;  // reading r's slot s at r * slots + s
    };
    struct Device {
        std::array<Tier, kTrendTiers.size()> tiers;
        std::int64_t lastRow = 0;
        std::int64_t lastTime = -1;
        std::array<std::int64_t, 16> steps{};  // the latest times between rounds, for the pace
        std::size_t stepCount = 0;
    };
    Device& device(std::uint32_t dataId);
    // The usual time between the device's rounds: the median of the latest steps.
    static std::int64_t pace(const Device& d);

    std::vector<const velko_wire::Reading*> readings_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Device> devices_;
};

}  // namespace velko_sinks
