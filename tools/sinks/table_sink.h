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
    void write(const velko_events::Event& event) override;

private:
    void round(const velko_events::RoundEvent& e);
    void line(const std::string& text);
};

}  // namespace velko_sinks
