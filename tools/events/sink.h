// The interface every output implements: events in, through one write,
// beside the output's lifecycle. A sink must not block a line thread: a slow
// one takes events through a bounded queue (QueuedSink, or one of its own)
// and says when it drops.
#pragma once

#include <string>

#include "tools/events/events.h"

namespace velko_events {

class Sink {
public:
    virtual ~Sink() = default;
    // Checks the sink's own settings and connects; throws std::runtime_error
    // with one clear line when it cannot start.
    virtual void open() {}
    // Takes one event; an output leaves alone what it does not show. Called
    // from several line threads at once.
    virtual void write(const Event& event) = 0;
    // The same, from a caller that has no more use for the event: a sink
    // that keeps it (a queue) may take it over instead of copying it.
    virtual void take(Event&& event) { write(event); }
    // False for an event the sink would leave alone (one below its log
    // level): a queue in front of it does not copy it. From any thread.
    virtual bool wants(const Event& /*event*/) const { return true; }
    // True once the sink can take nothing more and the host should stop
    // (stdout a closed pipe). Network sinks never say so: they reconnect.
    virtual bool broken() const { return false; }
    // Flushes what is queued and disconnects.
    virtual void close() {}

    // The host's own lines, as events.
    void notice(const std::string& text) { write(NoticeEvent{text}); }
    void warning(const std::string& text) { write(WarningEvent{text}); }
};

}  // namespace velko_events
