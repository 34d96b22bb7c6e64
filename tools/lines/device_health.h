// What the rounds of one device have shown so far: its state and the counts
// behind it, as a value. Each transition gives the health after one more
// round and touches nothing else, so the owner decides what a change means
// (an event, a log line) and guards the value as it needs.
#pragma once

#include "tools/common/device_state.h"

namespace velko_lines {

using velko_common::DeviceState;

struct DeviceHealth {
    DeviceState state = DeviceState::Unknown;
    unsigned long completed = 0;    // rounds completed since start
    unsigned long failed = 0;       // rounds failed since start
    unsigned long failedInRow = 0;  // failed rounds since the last completed one
    unsigned long offlineRounds =
        0;  // rounds polled while offline, the one that made it so included

    // After a completed round: online, the failures in a row forgotten.
    [[nodiscard]] DeviceHealth afterCompleted() const;
    // After a failed round: offline once `offlineAfter` rounds in a row have
    // failed (a setting below 1 counts as 1), else the state it had.
    [[nodiscard]] DeviceHealth afterFailed(int offlineAfter) const;
    // Offline and polled while offline for at least `rounds` rounds: a dead
    // device that should not hold up a run of that many rounds.
    bool offlineFor(unsigned long rounds) const
    {
        return state == DeviceState::Offline && offlineRounds >= rounds;
    }

    bool operator==(const DeviceHealth& o) const
    {
        return state == o.state && completed == o.completed && failed == o.failed &&
               failedInRow == o.failedInRow && offlineRounds == o.offlineRounds;
    }
    bool operator!=(const DeviceHealth& o) const { return !(*this == o); }
};

}  // namespace velko_lines
