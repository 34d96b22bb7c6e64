// A sink that hands every event on the same way: Derived::forward gets the
// Sink method and its argument, and calls it on the sinks it stands for.
#pragma once

#include <string>

#include "tools/events/events.h"

namespace velko_events {

template <typename Derived>
class ForwardingSink : public Sink {
public:
    void round(const RoundEvent& e) override { self().forward(&Sink::round, e); }
    void state(const StateEvent& e) override { self().forward(&Sink::state, e); }
    void alarm(const AlarmEvent& e) override { self().forward(&Sink::alarm, e); }
    void report(const ReportEvent& e) override { self().forward(&Sink::report, e); }
    void write(const WriteEvent& e) override { self().forward(&Sink::write, e); }
    void failed(const FailedRoundEvent& e) override { self().forward(&Sink::failed, e); }
    void event(const std::string& line) override { self().forward(&Sink::event, line); }
    void warning(const std::string& line) override { self().forward(&Sink::warning, line); }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace velko_events
