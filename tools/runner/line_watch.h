// Whether the service's watchdog may be fed: only while every line's worker
// shows signs of life (a worker blocked for good stops the feeding, and
// systemd restarts the service). A line that falls silent is said once, as
// is its worker going on again.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "tools/events/sink.h"

namespace velko_runner {

class LineWatch {
public:
    using Silent = std::map<std::string, std::chrono::steady_clock::duration>;

    // `silent`: the lines silent for the watchdog's interval or longer now
    // (Runner::silentLines), by port. Says what changed since the last look
    // on `output`; true when no line is silent.
    bool look(const Silent& silent, velko_events::Sink& output);

private:
    std::set<std::string> said_;
};

}  // namespace velko_runner
