// What velko-host's stream outputs share: writing to the main stream (the
// original standard output) and the diagnostic stream without dying on a
// closed pipe.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "tools/common/log_level.h"
#include "tools/events/sink.h"

namespace velko_sinks {

// A sink writing to the main and the diagnostic stream; calls from several
// line threads are serialised. The lines for people are shown at `log`'s
// level: one below it is neither formatted nor written; under the journal
// each goes to the diagnostic stream with its priority in front.
class StreamSink : public velko_events::Sink {
public:
    StreamSink(std::FILE* main, std::FILE* diagnostics, velko_common::LogSettings log = {});
    bool broken() const override;

protected:
    using Priority = velko_common::Priority;
    const velko_common::LogSettings& log() const { return log_; }
    // The host's own lines on the diagnostic stream, "velko-host: " in front
    // of a warning.
    void noticeLine(const std::string& text, Priority priority = Priority::Notice);
    void warningLine(const std::string& text);
    // A line of an event: on the main stream, or under the journal on the
    // diagnostic one.
    void eventLine(Priority priority, const std::string& text);
    void putMain(const std::string& text);
    void putDiag(const std::string& text);
    std::mutex& mutex() const { return mutex_; }

private:
    std::FILE* main_;
    std::FILE* diag_;
    const velko_common::LogSettings log_;
    mutable std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace velko_sinks
