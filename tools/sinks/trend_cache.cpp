/*
 * Keeps recent history in memory as fixed rings of time buckets, at several bucket widths, so that
 * a plot needs no read of the stored rows. add() decodes a row and folds its values into one
 * bucket of each tier, as lowest, last and highest; series() picks a tier for the range asked for
 * and walks its buckets in time order. The devices are guarded by one mutex, which device() and
 * pace() expect to be held, while the list of readings is fixed by the constructor and read
 * without it.
 */
#include "tools/sinks/trend_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"

namespace velko_sinks {

bool numericReading(const velko_wire::Reading& r)
{
    const auto kind = presentation::kSnapshotKeys[velko_wire::readingIndex(r)].kind;
    return kind == presentation::KeyKind::Raw || kind == presentation::KeyKind::Scaled;
}

namespace {

// Division rounding down, where C++ rounds towards zero: -7 by 5 gives -1 with a remainder of -2,
// and the correction makes it -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// A range's buckets and the one the range's start falls in.
constexpr std::size_t kSlots = kTrendBuckets + 1;

// Maps a bucket number to its place in the ring; the second modulo keeps it in range for negative
// numbers, so -1 lands in the last slot.
std::size_t slotOf(std::int64_t bucket)
{
    const auto n = static_cast<std::int64_t>(kSlots);
    return static_cast<std::size_t>(((bucket % n) + n) % n);
}

}  // namespace

// Seconds since 1970 for a time written with a space or a "T" between date and clock, or -1 when
// it cannot be read. Without an offset the clock is taken as UTC.
std::int64_t isoSeconds(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    char sep = 0;
    // %n is not counted in the result, so seven fields are a full match; requiring 19 characters
    // turns away shortened forms such as a one-digit month.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                    &used) != 7 ||
        used != 19 || (sep != ' ' && sep != 'T') || mo < 1 || mo > 12 || d < 1 || d > 31 ||
        h > 23 || mi > 59 || s > 60) {
        return -1;
    }
    std::int64_t offset = 0;
    const char* rest = text.c_str() + used;
    if (*rest == '.') {  // fractions of a second: the time is what the second says
        ++rest;
        while (*rest >= '0' && *rest <= '9') {
            ++rest;
        }
    }
    // An offset is accepted after "T" only; behind the space form it is left over and the text is
    // refused below. 10:00:00+02:00 gives an offset of 7200, which is subtracted at the end to
    // make 08:00 UTC.
    if (sep == 'T') {
        int oh = 0, om = 0, n = 0;
        if (std::strcmp(rest, "Z") == 0) {
            rest += 1;
        } else if ((*rest == '+' || *rest == '-') &&
                   std::sscanf(rest + 1, "%2d:%2d%n", &oh, &om, &n) == 2 && n == 5 && oh <= 23 &&
                   om <= 59) {
            offset = (*rest == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
            rest += 1 + n;
        }
    }
    if (*rest != '\0') {
        return -1;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

TrendCache::TrendCache(const std::vector<std::string>& keys)
{
    for (const auto& key : keys) {
        const velko_wire::Reading* r = velko_wire::readingByKey(key);
        if (r == nullptr || !numericReading(*r)) {
            throw std::invalid_argument("\"" + key + "\" is not a numeric reading");
        }
        // A key named twice is kept once. A reading's position in this list is also its place in
        // the tiers' value arrays, so the order must not change later.
        if (std::find(readings_.begin(), readings_.end(), r) == readings_.end()) {
            readings_.push_back(r);
        }
    }
}

bool TrendCache::tracks(const std::string& key) const
{
    return std::any_of(readings_.begin(), readings_.end(),
                       [&key](const velko_wire::Reading* r) { return key == r->key; });
}

// Finds a device or creates it with empty tiers. Values lie reading by reading, kSlots for each:
// slot 5 of the second reading is at kSlots + 5. Bucket -1 marks an unused slot, which no row can
// match because add() turns negative times away.
TrendCache::Device& TrendCache::device(std::uint32_t dataId)
{
    auto it = devices_.find(dataId);
    if (it != devices_.end()) {
        return it->second;
    }
    Device& d = devices_[dataId];
    const std::size_t values = readings_.size() * kSlots;
    for (Tier& t : d.tiers) {
        t.bucket.assign(kSlots, -1);
        t.lastTime.assign(kSlots, 0);
        t.low.assign(values, 0.0f);
        t.last.assign(values, 0.0f);
        t.high.assign(values, 0.0f);
    }
    return d;
}

void TrendCache::add(const velko_store::HistoryRow& row)
{
    const std::int64_t time = isoSeconds(row.time);
    std::lock_guard<std::mutex> lock(mutex_);
    Device& d = device(row.dataId);
    // Raised before the row is judged, so a row that cannot be used still counts as seen. The
    // maximum keeps an older row arriving late from moving it back.
    d.lastRow = std::max(d.lastRow, row.id);
    if (time < 0 || row.record.size() != acquisition::kSize) {
        return;
    }
    velko_Data_t record;
    // Copied instead of cast, since the row's bytes need not be aligned for the struct; the size
    // check above makes the copy exact.
    std::memcpy(&record, row.record.data(), sizeof record);
    float values[std::size(velko_wire::kReadings)];
    for (std::size_t r = 0; r < readings_.size(); ++r) {
        const auto& key = presentation::kSnapshotKeys[velko_wire::readingIndex(*readings_[r])];
        // The driver divides as float and widens: the float holds the value exactly.
        values[r] = static_cast<float>(presentation::keyValue(key, record).real);
    }
    // Only steps forward are kept, in a ring that overwrites the oldest. After the clock goes back
    // no step is recorded, but later ones are measured from the new time.
    if (d.lastTime >= 0 && time > d.lastTime) {
        d.steps[d.stepCount++ % d.steps.size()] = time - d.lastTime;
    }
    d.lastTime = time;
    for (std::size_t t = 0; t < kTrendTiers.size(); ++t) {
        Tier& tier = d.tiers[t];
        const std::int64_t bucket = floorDiv(time, kTrendTiers[t].bucketS);
        const std::size_t slot = slotOf(bucket);
        // A slot is direct-mapped by bucket number: one of another number is
        // an old round's (or, after the clock went back, a later one's).
        const bool fresh = tier.bucket[slot] != bucket;
        tier.bucket[slot] = bucket;
        tier.lastTime[slot] = fresh ? time : std::max(tier.lastTime[slot], time);
        // A row older than the bucket's latest still widens lowest and highest but leaves the last
        // value alone: after times 100 and 98 in one bucket, the value of 100 stays. On equal
        // times the row added later wins.
        const bool newest = tier.lastTime[slot] == time;
        for (std::size_t r = 0; r < readings_.size(); ++r) {
            const std::size_t i = r * kSlots + slot;
            const float v = values[r];
            if (fresh) {
                tier.low[i] = tier.last[i] = tier.high[i] = v;
                continue;
            }
            tier.low[i] = std::min(tier.low[i], v);
            tier.high[i] = std::max(tier.high[i], v);
            if (newest) {
                tier.last[i] = v;
            }
        }
    }
}

// Marks a row as seen without taking its values.
void TrendCache::skip(const velko_store::HistoryRow& row)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device& d = device(row.dataId);
    d.lastRow = std::max(d.lastRow, row.id);
}

// The highest row id seen for the device, or 0 when it is not known.
std::int64_t TrendCache::lastRow(std::uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(dataId);
    return it == devices_.end() ? 0 : it->second.lastRow;
}

void TrendCache::forget(std::uint32_t dataId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(dataId);
}

// The usual number of seconds between rounds, from the latest steps; 1 while there are none yet.
// The steps are copied because nth_element reorders them.
std::int64_t TrendCache::pace(const Device& d)
{
    const std::size_t n = std::min(d.stepCount, d.steps.size());
    if (n == 0) {
        return 1;
    }
    std::array<std::int64_t, 16> s = d.steps;
    // The lower median: of a few steps, half of them long, the short ones
    // are the pace and the long ones the gaps.
    const std::size_t mid = (n - 1) / 2;
    // Steps of 5, 5, 60 and 60 give n = 4 and mid = 1, so the pace is 5.
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid),
                     s.begin() + static_cast<std::ptrdiff_t>(n));
    return std::max<std::int64_t>(1, s[mid]);
}

TrendSeries TrendCache::series(std::uint32_t dataId, const std::string& key, std::int64_t seconds,
                               std::int64_t now) const
{
    // A range of zero or less becomes one second. The upper bound is also what ends the search
    // below, which relies on some tier reaching kMaxTrendSeconds.
    seconds = std::clamp<std::int64_t>(seconds, 1, kMaxTrendSeconds);
    std::size_t t = 0;
    while (kTrendTiers[t].rangeS < seconds) {
        ++t;
    }
    const std::int64_t w = kTrendTiers[t].bucketS;
    TrendSeries out;
    out.start = now - seconds;
    out.end = now;
    out.bucketS = w;
    std::size_t r = 0;
    while (r < readings_.size() && key != readings_[r]->key) {
        // An unknown key leaves r at the list's size, and the result is then the range without
        // points.
        ++r;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(dataId);
    if (r == readings_.size() || it == devices_.end()) {
        return out;
    }
    const Device& d = it->second;
    const Tier& tier = d.tiers[t];
    // Points of buckets in a row lie less than a bucket and a round apart;
    // a longer step is rounds missing.
    const std::int64_t gap = w + 3 * pace(d);
    const std::int64_t last = floorDiv(now, w);
    // With w = 10, now = 1005 and a range of 100, the start 905 lies in bucket 90 and the end in
    // bucket 100: 11 buckets for a range of 10 widths. The limit holds the walk to kSlots buckets,
    // so no slot is visited twice.
    const std::int64_t first =
        std::max(floorDiv(out.start, w), last - static_cast<std::int64_t>(kTrendBuckets));
    out.points.reserve(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t b = first; b <= last; ++b) {
        const std::size_t slot = slotOf(b);
        const std::int64_t time = tier.lastTime[slot];
        // The slot may hold a round from another turn of the ring. In the buckets at either end,
        // the latest round can also lie outside the range, and the point is then left out.
        if (tier.bucket[slot] != b || time < out.start || time > now) {
            continue;
        }
        const std::size_t i = r * kSlots + slot;
        TrendPoint p{time, tier.low[i], tier.last[i], tier.high[i], false};
        // With w = 10 and a pace of 2 the limit is 16, so points 17 seconds apart are marked as a
        // gap. The first point has nothing before it and is not marked.
        p.gapBefore = !out.points.empty() && time - out.points.back().time > gap;
        out.points.push_back(p);
    }
    return out;
}

}  // namespace velko_sinks
