// JSON lines on the main stream, one object per line in the wire format
// (tools/wire/event_json.h): every round (the driver's snapshot text byte
// for byte inside it), every state change, alarm change, report, write
// outcome, device added or removed, health and delivery problem. Free-form
// notices and warnings go to the diagnostic stream, and so does a delivery
// problem, as a warning beside its line.
#pragma once

#include "tools/sinks/stream_sink.h"

namespace velko_sinks {

class JsonSink : public StreamSink {
public:
    using StreamSink::StreamSink;
    void write(const velko_events::Event& event) override;

private:
    void round(const velko_events::RoundEvent& e);
    void line(std::string text);
};

}  // namespace velko_sinks
