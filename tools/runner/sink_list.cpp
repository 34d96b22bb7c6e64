/*
 * Passes a call on to the sinks in list order, on the caller's thread, so a slow sink holds up
 * those behind it. Nothing is caught here: an exception from one sink would keep the call from the
 * later ones. With an empty list a call does nothing.
 */
#include "tools/runner/sink_list.h"

namespace velko_runner {

void SinkList::open()
{
    for (Sink* s : sinks_) {
        s->open();
    }
}

void SinkList::round(const RoundEvent& e)
{
    for (Sink* s : sinks_) {
        s->round(e);
    }
}

void SinkList::state(const StateEvent& e)
{
    for (Sink* s : sinks_) {
        s->state(e);
    }
}

void SinkList::alarm(const AlarmEvent& e)
{
    for (Sink* s : sinks_) {
        s->alarm(e);
    }
}

void SinkList::report(const ReportEvent& e)
{
    for (Sink* s : sinks_) {
        s->report(e);
    }
}

void SinkList::write(const WriteEvent& e)
{
    for (Sink* s : sinks_) {
        s->write(e);
    }
}

void SinkList::event(const std::string& line)
{
    for (Sink* s : sinks_) {
        s->event(line);
    }
}

void SinkList::warning(const std::string& line)
{
    for (Sink* s : sinks_) {
        s->warning(line);
    }
}

bool SinkList::broken() const
{
    // One broken sink is enough; an empty list is not broken.
    for (const Sink* s : sinks_) {
        if (s->broken()) {
            return true;
        }
    }
    return false;
}

void SinkList::close()
{
    for (Sink* s : sinks_) {
        s->close();
    }
}

}  // namespace velko_runner
