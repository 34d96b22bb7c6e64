// JSON lines on the main stream, one object per line, each naming its
// device: every round (the data id, the time and the state beside the
// device's snapshot, whose text stays byte for byte as the device handed it
// out), and every state change, alarm change, report and write outcome.
// Free-form notices and warnings go to the diagnostic stream.
#pragma once

#include <json/value.h>

#include "tools/runner/output.h"

namespace velko_runner {

// The line of one round, without the line end.
std::string roundJson(const RoundEvent& e);
// The line of an event, without the line end.
std::string eventJson(const StateEvent& e);
std::string eventJson(const AlarmEvent& e);
std::string eventJson(const ReportEvent& e);
std::string eventJson(const WriteEvent& e);

class JsonSink : public StreamSink {
public:
    using StreamSink::StreamSink;
    void round(const RoundEvent& e) override;
    void state(const StateEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void report(const ReportEvent& e) override;
    void write(const WriteEvent& e) override;

private:
    void line(std::string text);
};

}  // namespace velko_runner
