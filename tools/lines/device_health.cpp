#include "tools/lines/device_health.h"

namespace velko_lines {

DeviceHealth DeviceHealth::afterCompleted() const
{
    DeviceHealth next = *this;
    ++next.completed;
    next.failedInRow = 0;
    next.offlineRounds = 0;
    next.state = DeviceState::Online;
    return next;
}

DeviceHealth DeviceHealth::afterFailed(int offlineAfter) const
{
    DeviceHealth next = *this;
    ++next.failed;
    ++next.failedInRow;
    const unsigned long limit = offlineAfter < 1 ? 1UL : static_cast<unsigned long>(offlineAfter);
    if (next.failedInRow >= limit) {
        next.state = DeviceState::Offline;
    }
    if (next.state == DeviceState::Offline) {
        ++next.offlineRounds;
    }
    return next;
}

}  // namespace velko_lines
