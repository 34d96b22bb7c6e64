// What the rounds of one device have shown so far: its state, the counts
// behind it and, while it is offline, when it is probed next, as a value.
// Each transition gives the health after one more round and touches nothing
// else, so the owner decides what a change means (an event, a log line) and
// guards the value as it needs.
#pragma once

#include <chrono>

#include "tools/common/device_state.h"

namespace velko_lines {

using velko_common::DeviceState;

struct DeviceHealth {
    DeviceState state = DeviceState::Unknown;
    unsigned long completed = 0;    // rounds completed since start
    unsigned long failed = 0;       // rounds failed since start
    unsigned long failedInRow = 0;  // failed rounds since the last completed one
    unsigned long offlineRounds =
        0;  // rounds due while offline (probed or skipped), the one that made it so included
    // While offline, a dead device costs its line a time-out only now and
    // then: it is probed every `probeEvery` rounds (2, 4, 8 ... up to the
    // limit given), and the rounds between are skipped.
    unsigned long probeEvery = 0;  // rounds from one probe to the next; 0 while not offline
    unsigned long probeIn = 0;     // rounds to skip before the next probe

    // After a completed round: online, the failures in a row and the
    // probes forgotten.
    [[nodiscard]] DeviceHealth afterCompleted() const;
    // After a failed round: offline once `offlineAfter` rounds in a row have
    // failed (a setting below 1 counts as 1), else the state it had. Offline,
    // the next probe comes twice as many rounds after this one as the last
    // did (2 after the round that made it offline), at most `maxProbeEvery`
    // (below 1 counts as 1: every round).
    [[nodiscard]] DeviceHealth afterFailed(int offlineAfter, unsigned long maxProbeEvery) const;
    // After a round due but not polled, between two probes.
    [[nodiscard]] DeviceHealth afterSkipped() const;
    // Offline now, whatever the rounds said (its line cannot be opened), and
    // probed at the next round.
    [[nodiscard]] DeviceHealth offlineNow() const;
    // The next round is a probe, and the schedule starts again from there
    // (its line is back: what kept it offline may be gone).
    [[nodiscard]] DeviceHealth probeNow() const;

    // Whether the round due now is polled: always, unless offline between
    // two probes.
    bool pollDue() const { return state != DeviceState::Offline || probeIn == 0; }
    // Offline and due while offline for at least `rounds` rounds: a dead
    // device that should not hold up a run of that many rounds.
    bool offlineFor(unsigned long rounds) const
    {
        return state == DeviceState::Offline && offlineRounds >= rounds;
    }

    // The most rounds between two probes at `interval`: about a minute's
    // worth, at least every round.
    static unsigned long maxProbeEvery(std::chrono::milliseconds interval);

    bool operator==(const DeviceHealth& o) const
    {
        return state == o.state && completed == o.completed && failed == o.failed &&
               failedInRow == o.failedInRow && offlineRounds == o.offlineRounds &&
               probeEvery == o.probeEvery && probeIn == o.probeIn;
    }
    bool operator!=(const DeviceHealth& o) const { return !(*this == o); }
};

}  // namespace velko_lines
