// Sets the wall clock of a test program. A program that links
// wall_clock.cpp has its own time(), which every caller in the program gets
// (the driver, Boost's second_clock): the real time until a test sets one.
// On a 32-bit target built with a 64-bit time_t, glibc's headers name the
// function __time64, and the definition takes that name with them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace wall_clock {

// time() reports `secondsSinceEpoch` from now on, until reset().
void set(std::int64_t secondsSinceEpoch);
// Moves the set time on (or back, for a negative count).
void advance(std::int64_t seconds);
// time() reports the real time again.
void reset();

// Sets a clock and a time zone (a POSIX TZ text) for a test's scope; the real
// clock and the previous zone afterwards.
class Scoped {
public:
    Scoped(std::int64_t secondsSinceEpoch, const std::string& zone)
    {
        const char* previous = std::getenv("TZ");
        hadZone_ = previous != nullptr;
        previousZone_ = hadZone_ ? previous : "";
        setZone(zone.c_str());
        set(secondsSinceEpoch);
    }
    ~Scoped()
    {
        reset();
        setZone(hadZone_ ? previousZone_.c_str() : nullptr);
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    static void setZone(const char* zone)
    {
        if (zone == nullptr) {
            unsetenv("TZ");
        } else {
            setenv("TZ", zone, 1);
        }
        tzset();
    }
    bool hadZone_ = false;
    std::string previousZone_;
};

}  // namespace wall_clock
