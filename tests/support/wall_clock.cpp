#include "tests/support/wall_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> fixed{false};
std::atomic<std::int64_t> fixedNow{0};
}  // namespace

namespace wall_clock {

void set(std::int64_t secondsSinceEpoch)
{
    fixedNow = secondsSinceEpoch;
    fixed = true;
}

void advance(std::int64_t seconds)
{
    fixedNow += seconds;
}

void reset()
{
    fixed = false;
}

}  // namespace wall_clock

// Replaces the C library's time() in this program. The set time is taken as
// it is: with a 32-bit time_t, times past 2038 are cut short here as they are
// by the real clock.
extern "C" std::time_t time(std::time_t* out) noexcept
{
    std::time_t now = 0;
    if (fixed) {
        now = static_cast<std::time_t>(fixedNow.load());
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}
