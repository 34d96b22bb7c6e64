// Sets the local time zone (TZ) for one test and puts the old one back, and
// tells the host's conversions (velko_common::readTimeZone).
#pragma once

#include <stdlib.h>

#include <ctime>
#include <string>

#include "tools/common/local_time.h"

class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        velko_common::readTimeZone();
    }
    ~ZoneGuard()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        velko_common::readTimeZone();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    bool had_ = false;
    std::string old_;
};
