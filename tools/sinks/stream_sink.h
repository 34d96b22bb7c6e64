// What velko-host's stream outputs share: writing to the main stream (the
// original standard output) and the diagnostic stream without dying on a
// closed pipe.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "tools/events/events.h"

namespace velko_sinks {

// A sink writing to the main and the diagnostic stream; calls from several
// line threads are serialised. Warnings and free-form events go to the
// diagnostic stream, "velko-host: " in front of warnings.
class StreamSink : public velko_events::Sink {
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

}  // namespace velko_sinks
