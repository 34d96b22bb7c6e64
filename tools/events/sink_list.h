// The sinks the runner feeds: every event goes to each of them in order.
// The list does not own them; whoever builds it keeps them alive while the
// runner runs.
#pragma once

#include <initializer_list>
#include <vector>

#include "tools/events/sink.h"

namespace velko_events {

class SinkList : public Sink {
public:
    SinkList() = default;
    SinkList(std::initializer_list<Sink*> sinks) : sinks_(sinks) {}
    explicit SinkList(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}
    void add(Sink& sink) { sinks_.push_back(&sink); }

    void open() override;
    void write(const Event& event) override;
    // Every sink but the last is written a copy; the last one takes it.
    void take(Event&& event) override;
    // True when any sink says it can take nothing more.
    bool broken() const override;
    // In the reverse order of the list.
    void close() override;

private:
    std::vector<Sink*> sinks_;
};

}  // namespace velko_events
