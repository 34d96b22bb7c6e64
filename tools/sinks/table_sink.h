// The readings table on the main stream: a few lines per round with the
// main readings, the device's state and the round time, and one line per
// alarm change, report, state change and write outcome; the rounds and the
// reports at the info level, the changes at notice, the problems at warning.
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
    // Only what it shows at its level: a round below it is not even queued.
    bool wants(const velko_events::Event& event) const override;

private:
    void round(const velko_events::RoundEvent& e);
};

}  // namespace velko_sinks
