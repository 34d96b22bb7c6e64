// The answer of the per-signal value query. The device offers no single
// values: every query is answered with a message saying why.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace presentation {

extern const char* const kDataNotReady;     // "数据未就绪": no round completed yet
extern const char* const kDataTimedOut;     // "数据已超时": the last round is stale
extern const char* const kValueNotOffered;  // "不支持变量": data current, no single values

// Rounds older than this count as stale; ages are whole seconds.
constexpr long long kStaleAfterMicroseconds = 60'999'999;

// The message for data that is ready, its last round completed at lastRound
// and the local time now (an ordinary time, from second_clock). A round time
// in the future counts as current.
const char* valueQueryMessage(const boost::posix_time::ptime& lastRound,
                              const boost::posix_time::ptime& now);

}  // namespace presentation
