// The readings table on the main stream: a few lines per round with the
// main readings, the device's state and the round time, and one line per
// alarm change, report, state change and write outcome.
#pragma once

#include <json/value.h>

#include "tools/runner/output.h"

namespace velko_runner {

// The table of one round, built from the snapshot's keys.
std::string formatRound(const RoundEvent& round, const Json::Value& snapshot);

class TableSink : public StreamSink {
public:
    using StreamSink::StreamSink;
    void round(const RoundEvent& e) override;
    void state(const StateEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void report(const ReportEvent& e) override;
    void write(const WriteEvent& e) override;
    void event(const std::string& line) override;

private:
    void line(const std::string& text);
};

}  // namespace velko_runner
