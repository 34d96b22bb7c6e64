/*
 * Compares each counter in a snapshot with the last register value accepted for it and flags what
 * cannot be a plausible next count. One index runs through kReadings, kSnapshotKeys, last_ and the
 * flags, so these must keep the same order. last_ carries over between calls, so a guard needs one
 * device's snapshots in time order.
 */
#include "tools/wire/counter_check.h"

#include <algorithm>
#include <cmath>

#include "presentation/snapshot.h"

namespace velko_wire {

namespace {

constexpr std::uint16_t kNoValue = 0xFFFF;

// The register behind a scaled number: the driver divides it as a float,
// which keeps every 16-bit register apart, so the nearest whole number of
// value × divisor is the register again.
std::optional<std::uint16_t> registerOf(std::size_t index, const Json::Value& v)
{
    if (!v.isNumeric() || v.isBool()) {
        return std::nullopt;
    }
    // With a divisor of 10, 23.4 becomes 234.
    const double raw = std::round(v.asDouble() * presentation::kSnapshotKeys[index].divisor);
    // Written as a negated range so that NaN is rejected too.
    if (!(raw >= 0.0 && raw <= 65535.0)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(raw);
}

}  // namespace

const char* invalidText(Invalid why)
{
    switch (why) {
    case Invalid::None:
        return "";
    case Invalid::NoValue:
        return "no_value";
    case Invalid::Decreased:
        return "decreased";
    }
    return "";
}

bool ReadingFlags::any() const
{
    return std::any_of(of.begin(), of.end(), [](Invalid i) { return i != Invalid::None; });
}

ReadingFlags CounterGuard::check(const Json::Value& snapshot)
{
    ReadingFlags flags;
    for (std::size_t i = 0; i < kReadingCount; ++i) {
        const Reading& r = kReadings[i];
        if (r.kind != ReadingKind::Counter) {
            continue;
        }
        const Json::Value* v = snapshot.find(r.key, r.key + std::char_traits<char>::length(r.key));
        const auto now = v != nullptr ? registerOf(i, *v) : std::nullopt;
        if (!now) {
            continue;
        }
        std::optional<std::uint16_t>& last = last_[i];
        // With a margin of 100, say, 65500 followed by 20 counts as running over, not as a
        // decrease.
        const bool ranOver = last && *last >= kNoValue - kRunOverMargin && *now < kRunOverMargin;
        if (*now == kNoValue) {
            flags.of[i] = Invalid::NoValue;
        } else if (last && *now < *last && !ranOver) {
            // The last accepted value stays: after 500, both 480 and 490 are flagged, and 500
            // passes again.
            flags.of[i] = Invalid::Decreased;
        } else {
            last = now;
        }
    }
    return flags;
}

}  // namespace velko_wire
