#include "tools/events/sink_list.h"

#include <string>

namespace velko_events {

std::string requestErrorKind(const std::string& error, int exceptionCode)
{
    const auto has = [&error](const char* part) { return error.find(part) != std::string::npos; };
    if (exceptionCode != 0) {
        return "exception";
    }
    if (has("timed out")) {
        return "timeout";
    }
    if (has("CRC")) {
        return "crc";
    }
    // libmodbus's texts of the Modbus exception codes
    for (const char* part : {"Illegal", "Slave device", "Acknowledge", "Negative acknowledge",
                             "Memory parity", "Gateway", "Target device"}) {
        if (has(part)) {
            return "exception";
        }
    }
    for (const char* part :
         {"short reply", "another slave", "Invalid data", "Too many data", "does not match",
          "not from requested slave", "reply from slave", "reply of ", "cut short", "more bytes",
          "late reply", "unexpected bytes", "reply echoes"}) {
        if (has(part)) {
            return "reply";
        }
    }
    return "line";
}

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
