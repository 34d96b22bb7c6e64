// The events velko-host's outputs are fed, and the interface every output
// implements. The line threads produce the events; the runner hands each one
// to every sink in order. A sink must not block a line thread: one that
// talks to the network takes events through a bounded queue of its own and
// says when it drops.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/device_state.h"

namespace velko_events {

using velko_common::DeviceState;
using velko_common::stateText;

// One completed round of one device.
struct RoundEvent {
    std::uint32_t dataId = 0;
    unsigned long number = 0;  // completed rounds of the device since start, this one included
    std::string snapshot;  // the device's snapshot text, exactly as control code 801 hands it out
    std::string time;      // the round time, ISO 8601 with the zone offset
    double roundMs = 0.0;  // how long the round took on the line
    DeviceState state = DeviceState::Online;
    std::int64_t historyId = 0;  // the history row of the round's record; 0: not saved
    bool replayed = false;       // taken from the history, not from the meter just now
};

// A device that went online or offline.
struct StateEvent {
    std::uint32_t dataId = 0;
    DeviceState state = DeviceState::Unknown;
    std::string time;          // ISO 8601 with the zone offset
    unsigned long failed = 0;  // failed rounds in a row when it went offline
    std::string reason;        // the last error, when offline
};

// A threshold rule raised or cleared through the host's alarm service.
struct AlarmEvent {
    std::uint32_t dataId = 0;
    bool raised = false;
    std::string signalId;
    std::string name;
    int level = 0;
    std::string valueText;
    std::string message;
    std::string time;  // ISO 8601 with the zone offset
};

// An analog value the driver decided to report.
struct ReportEvent {
    std::uint32_t dataId = 0;
    std::string signalId;
    double value = 0.0;
    std::string time;  // ISO 8601 with the zone offset
};

// The outcome of a register write.
struct WriteEvent {
    std::uint32_t dataId = 0;
    std::string what;       // "write 37=1"
    std::string outcome;    // "acknowledged", "failed", "exception", "no reply"
    int exceptionCode = 0;  // the Modbus exception code when outcome is "exception"
    std::string time;       // ISO 8601 with the zone offset
};

// A round given up: a request failed or the device ended the round early.
struct FailedRoundEvent {
    std::uint32_t dataId = 0;
    std::string kind;   // "timeout", "crc", "exception", "reply" (malformed), "device", "line"
    std::string error;  // the failure as the log line gives it
    std::string time;   // ISO 8601 with the zone offset
};

// "timeout", "crc", "exception", "reply" or "line": the kind of a failed
// request from the serial line's error text and exception code.
std::string requestErrorKind(const std::string& error, int exceptionCode);

class Sink {
public:
    virtual ~Sink() = default;
    // Checks the sink's own settings and connects; throws std::runtime_error
    // with one clear line when it cannot start.
    virtual void open() {}
    virtual void round(const RoundEvent&) {}
    virtual void state(const StateEvent&) {}
    virtual void alarm(const AlarmEvent&) {}
    virtual void report(const ReportEvent&) {}
    virtual void write(const WriteEvent&) {}
    virtual void failed(const FailedRoundEvent&) {}
    // A free-form line about the host itself (restores, commands, notices).
    virtual void event(const std::string&) {}
    virtual void warning(const std::string&) {}
    // True once the sink can take nothing more and the host should stop
    // (stdout a closed pipe). Network sinks never say so: they reconnect.
    virtual bool broken() const { return false; }
    // Flushes what is queued and disconnects.
    virtual void close() {}
};

}  // namespace velko_events
