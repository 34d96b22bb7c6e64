/*
 * Turns the outcome of a round into the next health value and spaces out the probes of an offline
 * device. Failures in a row take it offline and double the gap up to a limit, skipped rounds count
 * the gap down, and one completed round clears both. pollDue() tells whether a round is to be
 * polled or goes to afterSkipped().
 */
#include "tools/lines/device_health.h"

#include <algorithm>

namespace velko_lines {

namespace {
constexpr std::chrono::milliseconds kLongestProbeGap{60000};  // an offline device is probed at least this often
constexpr unsigned long kFirstProbeEvery = 2;                 // rounds, after the round that made it offline
}  // namespace

unsigned long DeviceHealth::maxProbeEvery(std::chrono::milliseconds interval)
{
    if (interval.count() <= 0) {
        return 1;
    }
    // At 5000 ms this gives 12. Above 60000 ms the division gives 0, raised to 1.
    return std::max(1UL, static_cast<unsigned long>(kLongestProbeGap / interval));
}

DeviceHealth DeviceHealth::afterCompleted() const
{
    DeviceHealth next = *this;
    ++next.completed;
    next.failedInRow = 0;
    next.offlineRounds = 0;
    next.probeEvery = 0;
    next.probeIn = 0;
    next.state = DeviceState::Online;
    return next;
}

DeviceHealth DeviceHealth::afterFailed(int offlineAfter, unsigned long maxProbeEvery) const
{
    DeviceHealth next = *this;
    ++next.failed;
    ++next.failedInRow;
    const unsigned long limit = offlineAfter < 1 ? 1UL : static_cast<unsigned long>(offlineAfter);
    if (next.failedInRow >= limit) {
        next.state = DeviceState::Offline;
    }
    // Also true when offlineNow() set the state after fewer failures than the limit.
    if (next.state == DeviceState::Offline) {
        ++next.offlineRounds;
        // Looks at the state before this round. With offlineAfter 3 and a limit of 12, the third
        // failure gives 2 and the failed probes after it 4, 8, 12, 12.
        const unsigned long every =
            state == DeviceState::Offline && probeEvery > 0 ? probeEvery * 2 : kFirstProbeEvery;
        next.probeEvery = std::min(every, std::max(1UL, maxProbeEvery));
        // The probe's own round is part of the gap: every 4 rounds means 3 skipped.
        next.probeIn = next.probeEvery - 1;
    }
    return next;
}

DeviceHealth DeviceHealth::afterSkipped() const
{
    DeviceHealth next = *this;
    if (next.probeIn > 0) {
        --next.probeIn;
    }
    ++next.offlineRounds;
    return next;
}

DeviceHealth DeviceHealth::offlineNow() const
{
    DeviceHealth next = *this;
    next.state = DeviceState::Offline;
    next.probeEvery = 1;
    next.probeIn = 0;
    return next;
}

DeviceHealth DeviceHealth::probeNow() const
{
    DeviceHealth next = *this;
    if (next.state == DeviceState::Offline) {
        // A failed probe from here waits 2 rounds again, not twice the last gap.
        next.probeEvery = 1;
        next.probeIn = 0;
    }
    return next;
}

}  // namespace velko_lines
