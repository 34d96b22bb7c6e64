// JSON lines on the main stream, one object per line, each naming its
// device: every round (the data id, the time and the state beside the
// device's snapshot, whose text stays byte for byte as the device handed it
// out), and every state change, alarm change, report and write outcome.
// Free-form notices and warnings go to the diagnostic stream.
#pragma once

#include <json/value.h>

#include "tools/sinks/stream_sink.h"

namespace velko_sinks {

// The line of one round, without the line end.
std::string roundJson(const velko_events::RoundEvent& e);
// The line of an event, without the line end.
std::string eventJson(const velko_events::StateEvent& e);
std::string eventJson(const velko_events::AlarmEvent& e);
std::string eventJson(const velko_events::ReportEvent& e);
std::string eventJson(const velko_events::WriteEvent& e);

class JsonSink : public StreamSink {
public:
    using StreamSink::StreamSink;
    void write(const velko_events::Event& event) override;

private:
    void round(const velko_events::RoundEvent& e);
    void line(std::string text);
};

}  // namespace velko_sinks
