// The readings table on the main stream: a few lines per round with the
// main readings, the device's state and the round time, and one line per
// alarm change, report, state change and write outcome.
#pragma once

#include <json/value.h>

#include "tools/sinks/stream_sink.h"

namespace velko_sinks {

// The table of one round, built from the snapshot's keys.
std::string formatRound(const velko_events::RoundEvent& round, const Json::Value& snapshot);

class TableSink : public StreamSink {
public:
    using StreamSink::StreamSink;
    void round(const velko_events::RoundEvent& e) override;
    void state(const velko_events::StateEvent& e) override;
    void alarm(const velko_events::AlarmEvent& e) override;
    void report(const velko_events::ReportEvent& e) override;
    void write(const velko_events::WriteEvent& e) override;
    void event(const std::string& line) override;

private:
    void line(const std::string& text);
};

}  // namespace velko_sinks
