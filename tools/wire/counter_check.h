// Readings that cannot be true of a counter, found before they are handed
// on as its value. An energy dashboard (Home Assistant's total_increasing)
// takes a value lower than the last one as a new meter cycle and books the
// next true value in full again: one bad read would count the meter's whole
// total twice. So a counter whose register holds 0xFFFF (what a meter gives
// for no value), or whose value is lower than the last good one, is flagged
// and not given as its value. The counters are single 16-bit registers
// (÷ 800: 81.92 kWh a turn), so a counter that runs over from the top of
// the register to its bottom is counting on, not going back: that is a good
// value, the start of the next turn.
//
// The guard judges the rounds in the order they are handed on, live and
// replayed alike: that is the order a subscriber sees them in. The driver's
// record and snapshot are not touched.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <optional>

#include "tools/wire/readings.h"

namespace velko_wire {

enum class Invalid : std::uint8_t {
    None,
    NoValue,    // the register holds 0xFFFF
    Decreased,  // lower than the last good value, and no run-over
};
// "no_value", "decreased"; "" for None.
const char* invalidText(Invalid why);

// A round's flags, one per reading of the table (kReadings' order).
struct ReadingFlags {
    std::array<Invalid, kReadingCount> of{};
    bool any() const;
};

// The last good value of each counter of one device.
class CounterGuard {
public:
    // A register this close to its top before, and this close to its bottom
    // now, has run over: 1/16 of the register, 5.12 kWh of energy, far more
    // than a meter counts between two rounds and far less than the way back.
    static constexpr std::uint16_t kRunOverMargin = 0x1000;

    // Flags the counters of a round's parsed snapshot that cannot be true;
    // the others become the last good values. A counter the snapshot does
    // not hold as a number is not judged.
    ReadingFlags check(const Json::Value& snapshot);

private:
    std::array<std::optional<std::uint16_t>, kReadingCount> last_{};
};

}  // namespace velko_wire
