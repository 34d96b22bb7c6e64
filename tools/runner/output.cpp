/*
 * Turns times and run events into one-line texts and writes lines to two C streams. The text
 * functions only build strings and share no state, so they can run on more than one thread at
 * once. StreamSink keeps two FILE pointers, one mutex and a flag that stays set once a main-stream
 * write has failed. Its event and warning calls take the mutex and pass through putDiag, which
 * does not lock.
 */
#include "tools/runner/output.h"

#include <ctime>

#include "tools/common/local_time.h"

namespace velko_runner {

std::string isoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[40];
    // %z gives "+0100"; ISO 8601's extended form wants "+01:00".
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out(buf, n);
    // Guards the subtraction below: an empty strftime result would make size() - 2 wrap around.
    if (out.size() >= 5) {
        out.insert(out.size() - 2, ":");
    }
    return out;
}

std::string isoFromStamp(const std::string& stamp)
{
    std::tm tm{};
    char rest = 0;
    // The final %c must find nothing: six conversions mean the text ended after the seconds.
    // "2024-05-01 10:20:30.5" gives seven and comes back unchanged.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) != 6) {
        return stamp;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value marks daylight saving as unknown, which the date alone can't tell.
    tm.tm_isdst = -1;
    const std::time_t t = velko_common::localToTime(tm);
    if (t == static_cast<std::time_t>(-1)) {
        return stamp;
    }
    return isoTime(std::chrono::system_clock::from_time_t(t));
}

std::string stateText(const StateEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + velko_runner::stateText(e.state);
    if (e.state == DeviceState::Offline) {
        out += " after " + std::to_string(e.failed) + " failed round" + (e.failed == 1 ? "" : "s");
        if (!e.reason.empty()) {
            out += ": " + e.reason;
        }
    }
    return out;
}

std::string alarmText(const AlarmEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) +
                      (e.raised ? " ALARM RAISE" : " ALARM CLEAR") + " level " +
                      std::to_string(e.level) + " " + e.signalId + " " + e.name + " value " +
                      e.valueText;
    if (e.raised) {
        out += ": " + e.message;
    }
    return out;
}

std::string reportText(const ReportEvent& e)
{
    char buf[48];
    // %g keeps six significant digits: 230.456789 prints as 230.457.
    std::snprintf(buf, sizeof buf, "%g", e.value);
    return "device " + std::to_string(e.dataId) + " REPORT " + e.signalId + " " + buf;
}

std::string writeText(const WriteEvent& e)
{
    std::string out = "device " + std::to_string(e.dataId) + " " + e.what + ": " + e.outcome;
    if (e.outcome == "exception") {
        out += " " + std::to_string(e.exceptionCode);
    }
    return out;
}

std::string replayText(const RoundEvent& e)
{
    return "device " + std::to_string(e.dataId) + " restored the record of " + e.time +
           " from the history";
}

StreamSink::StreamSink(std::FILE* main, std::FILE* diagnostics) : main_(main), diag_(diagnostics) {}

void StreamSink::putMain(const std::string& text)
{
    if (broken_) {
        return;
    }
    // The flush belongs to the test, since stdio buffers text and a closed pipe may show only
    // there. The caller must hold mutex_, because broken_ is used here without locking.
    if (std::fwrite(text.data(), 1, text.size(), main_) != text.size() || std::fflush(main_) != 0) {
        broken_ = true;
    }
}

void StreamSink::putDiag(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), diag_);
    std::fflush(diag_);
}

void StreamSink::event(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag(line + "\n");
}

void StreamSink::warning(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    putDiag("velko-host: " + line + "\n");
}

bool StreamSink::broken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

}  // namespace velko_runner
