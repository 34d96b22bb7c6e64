// The value query: the device offers no single values, and answers every
// query with why.
#include "driver/velko.h"
#include "presentation/value_query.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <stdexcept>

// Reads the ready flag and the round time together under stateMutex_: the
// 64-bit time is not written atomically on the 32-bit target.
double velko::Get_Value(unsigned int, const std::string&) const
{
    bool ready = false;
    boost::posix_time::ptime lastRound;
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        ready = dataReady_;
        lastRound = lastRoundTime_;
    }
    if (!ready) {
        throw std::out_of_range(presentation::kDataNotReady);
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    throw std::out_of_range(presentation::valueQueryMessage(lastRound, now));
}
