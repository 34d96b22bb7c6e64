// The sinks the runner feeds: every event goes to each of them in order.
// The list does not own them; whoever builds it keeps them alive while the
// runner runs.
#pragma once

#include <initializer_list>
#include <vector>

#include "tools/runner/sink.h"

namespace velko_runner {

class SinkList : public Sink {
public:
    SinkList() = default;
    SinkList(std::initializer_list<Sink*> sinks) : sinks_(sinks) {}
    explicit SinkList(std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}
    void add(Sink& sink) { sinks_.push_back(&sink); }

    void open() override;
    void round(const RoundEvent& e) override;
    void state(const StateEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void report(const ReportEvent& e) override;
    void write(const WriteEvent& e) override;
    void failed(const FailedRoundEvent& e) override;
    void event(const std::string& line) override;
    void warning(const std::string& line) override;
    // True when any sink says it can take nothing more.
    bool broken() const override;
    void close() override;

private:
    std::vector<Sink*> sinks_;
};

}  // namespace velko_runner
