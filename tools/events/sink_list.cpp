#include "tools/events/sink_list.h"

namespace velko_events {

void SinkList::open()
{
    for (Sink* s : sinks_) {
        s->open();
    }
}

void SinkList::write(const Event& event)
{
    for (Sink* s : sinks_) {
        s->write(event);
    }
}

void SinkList::take(Event&& event)
{
    for (std::size_t i = 0; i + 1 < sinks_.size(); ++i) {
        sinks_[i]->write(event);
    }
    if (!sinks_.empty()) {
        sinks_.back()->take(std::move(event));
    }
}

bool SinkList::broken() const
{
    for (const Sink* s : sinks_) {
        if (s->broken()) {
            return true;
        }
    }
    return false;
}

// Last opened, first closed: a sink added later may report through an
// earlier one (the network outputs through the stream) while it drains.
void SinkList::close()
{
    for (auto it = sinks_.rbegin(); it != sinks_.rend(); ++it) {
        (*it)->close();
    }
}

}  // namespace velko_events
