// What velko-host's stream outputs share: the text form of every event, the
// host's own time stamps, and writing to the main stream (the original
// standard output) and the diagnostic stream without dying on a closed pipe.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/runner/sink.h"

namespace velko_runner {

// "2026-03-07T09:05:02+01:00": local time, zero-padded, with the zone offset.
std::string isoTime(std::chrono::system_clock::time_point when);
inline std::string isoTimeNow()
{
    return isoTime(std::chrono::system_clock::now());
}
// A record's "YYYY-MM-DD HH:MM:SS" local stamp in the same form; the text as
// it is when it is not such a stamp.
std::string isoFromStamp(const std::string& stamp);

// One line each, naming the device, without the line end.
std::string stateText(const StateEvent& e);    // "device 17 offline after 3 failed rounds: ..."
std::string alarmText(const AlarmEvent& e);    // "device 17 ALARM RAISE level 2 SIG001 ..."
std::string reportText(const ReportEvent& e);  // "device 17 REPORT SIG001 231.5"
std::string writeText(const WriteEvent& e);    // "device 17 write 37=1: acknowledged"
// The notice that a device got its last record back from the history.
std::string replayText(const RoundEvent& e);

// A sink writing to the main and the diagnostic stream; calls from several
// line threads are serialised. Warnings and free-form events go to the
// diagnostic stream, "velko-host: " in front of warnings.
class StreamSink : public Sink {
public:
    StreamSink(std::FILE* main, std::FILE* diagnostics);
    void event(const std::string& line) override;
    void warning(const std::string& line) override;
    bool broken() const override;

protected:
    void putMain(const std::string& text);
    void putDiag(const std::string& text);
    std::mutex& mutex() const { return mutex_; }

private:
    std::FILE* main_;
    std::FILE* diag_;
    mutable std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace velko_runner
