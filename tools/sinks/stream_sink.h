// What velko-host's stream outputs share: writing to the main stream (the
// original standard output) and the diagnostic stream without dying on a
// closed pipe.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "tools/events/sink.h"

namespace velko_sinks {

// A sink writing to the main and the diagnostic stream; calls from several
// line threads are serialised.
class StreamSink : public velko_events::Sink {
public:
    StreamSink(std::FILE* main, std::FILE* diagnostics);
    bool broken() const override;

protected:
    // The host's own lines on the diagnostic stream, "velko-host: " in front
    // of a warning.
    void noticeLine(const std::string& text);
    void warningLine(const std::string& text);
    void putMain(const std::string& text);
    void putDiag(const std::string& text);
    std::mutex& mutex() const { return mutex_; }

private:
    std::FILE* main_;
    std::FILE* diag_;
    mutable std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace velko_sinks
