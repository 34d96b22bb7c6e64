/*
 * Turns the last round's time into one of two fixed refusal texts, stale or current.
 */
#include "presentation/value_query.h"

namespace presentation {

const char* const kDataNotReady = "数据未就绪";
const char* const kDataTimedOut = "数据已超时";
const char* const kValueNotOffered = "不支持变量";

const char* valueQueryMessage(const boost::posix_time::ptime& lastRound,
                              const boost::posix_time::ptime& now)
{
    // Special times yield no usable microsecond count, so they are settled before the subtraction.
    if (lastRound.is_not_a_date_time() || lastRound.is_neg_infinity()) {
        return kDataTimedOut;
    }
    if (lastRound.is_pos_infinity()) {
        return kValueNotOffered;
    }
    const long long age = (now - lastRound).total_microseconds();
    // 60.5 s gives 60,500,000, still current; 61 s gives 61,000,000, stale.
    return age > kStaleAfterMicroseconds ? kDataTimedOut : kValueNotOffered;
}

}  // namespace presentation
