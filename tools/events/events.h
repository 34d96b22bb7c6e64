// The events velko-host's outputs are fed: one `Event` for all of them. The
// line threads produce them; the runner hands each one to every sink in
// order (tools/events/sink.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tools/common/device_state.h"

namespace velko_events {

using velko_common::DeviceState;
using velko_common::stateText;

// What people call a device beside its data id, from the site file: shared
// by every event of the device, and the same for all of them until the
// device is set up anew.
struct DeviceLabel {
    std::string name;                         // empty: none given
    std::map<std::string, std::string> tags;  // ASCII snake_case keys, text values
};
using Label = std::shared_ptr<const DeviceLabel>;

// One completed round of one device.
struct RoundEvent {
    std::uint32_t dataId = 0;
    unsigned long number = 0;  // completed rounds of the device since start, this one included
    std::string snapshot;  // the device's snapshot text, exactly as control code 801 hands it out
    std::string time;      // the round time, ISO 8601 with the zone offset
    double roundMs = 0.0;  // how long the round took on the line
    DeviceState state = DeviceState::Online;
    std::int64_t historyId = 0;  // the history row of the round's record; 0: not saved
    std::uint64_t historyFile = 0;  // the identity of the history file that row is in
    bool replayed = false;       // taken from the history, not from the meter just now
    Label label = nullptr;  // the device's name and tags; null: none known
    // What the round cost on the line: its requests answered and their time
    // from request to reply added up, the reads tried again, and the time
    // between the starts of the device's last turns on its line (below 0:
    // not known yet).
    unsigned requests = 0;
    double responseMs = 0.0;
    unsigned retries = 0;
    double periodMs = -1.0;
};

// The reason of the offline state every device takes when the host stops.
inline constexpr const char* kStoppedReason = "velko-host stopped";

// A device that went online or offline.
struct StateEvent {
    std::uint32_t dataId = 0;
    DeviceState state = DeviceState::Unknown;
    std::string time;          // ISO 8601 with the zone offset
    unsigned long failed = 0;  // failed rounds in a row when it went offline
    std::string reason;        // the last error, when offline
    Label label = nullptr;  // the device's name and tags; null: none known
};

// A threshold rule raised or cleared through the host's alarm service.
struct AlarmEvent {
    std::uint32_t dataId = 0;
    bool raised = false;
    std::string signalId;
    std::string name;
    int level = 0;
    std::string valueText;  // the value as the driver wrote it
    std::string message;
    std::string time;  // ISO 8601 with the zone offset
    // The value as the number the driver wrote, when the text is one: a
    // float's text reads back as that float.
    std::optional<float> value = std::nullopt;
    Label label = nullptr;  // the device's name and tags; null: none known
};

// An analog value the driver decided to report.
struct ReportEvent {
    std::uint32_t dataId = 0;
    std::string signalId;
    float value = 0.0f;  // as the driver computed it, in single precision
    std::string time;    // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
};

// The outcome of a register write.
struct WriteEvent {
    std::uint32_t dataId = 0;
    std::string what;       // "write 37=1"
    std::string outcome;    // "acknowledged", "failed", "exception", "no reply"
    int exceptionCode = 0;  // the Modbus exception code when outcome is "exception"
    std::string time;       // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
};

// Why a round was given up, as FailedRoundEvent::kind says it: the request
// that failed (no reply, a bad CRC, an exception reply, a malformed reply,
// trouble on the line) or the device itself.
inline constexpr const char* kFailureKinds[] = {"timeout", "crc",  "exception",
                                                "reply",   "line", "device"};

// A round given up: a request failed or the device ended the round early.
struct FailedRoundEvent {
    std::uint32_t dataId = 0;
    std::string kind;   // one of kFailureKinds
    std::string error;  // the failure as the log line gives it
    std::string time;   // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
    unsigned retries = 0;    // reads of the round tried again
    double periodMs = -1.0;  // as RoundEvent::periodMs
};

// Why a device starts or stops being polled.
enum class DeviceChange {
    Start,   // configured when the host started
    Reload,  // the site file gained (or lost) it
    Change,  // its configuration changed: it is set up anew (the added event)
    Stop,    // the host stops (the removed event)
};
// "start", "reload", "change", "stop".
const char* changeText(DeviceChange change);

// A device the runner polls from now on, before any other event of it.
struct DeviceAddedEvent {
    std::uint32_t dataId = 0;
    DeviceChange why = DeviceChange::Start;
    std::string time;  // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
};

// A device the runner no longer polls, after every other event of it:
// gone from the site file (Reload), or the host stops (Stop), after the
// device was said to be offline.
struct DeviceRemovedEvent {
    std::uint32_t dataId = 0;
    DeviceChange why = DeviceChange::Reload;
    std::string time;  // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
};

// How a device has fared since the host started: sent now and then, and
// when it stops being polled.
struct HealthEvent {
    std::uint32_t dataId = 0;
    DeviceState state = DeviceState::Unknown;
    unsigned long completed = 0;    // rounds completed since start
    unsigned long failed = 0;       // rounds failed since start
    unsigned long failedInRow = 0;  // since the last completed one
    std::string lastRound;          // the last completed round's time; empty: none yet
    std::string time;               // ISO 8601 with the zone offset
    Label label = nullptr;  // the device's name and tags; null: none known
    // Rounds given up since start by why, every kind of kFailureKinds.
    std::map<std::string, unsigned long> errors{};
    unsigned long retries = 0;  // reads tried again since start
    // The mean time from request to reply of the last completed round's
    // requests; below 0: no round completed yet.
    double responseMs = -1.0;
    // The mean time between the starts of its last turns on its line, to
    // set beside the interval it is polled at; below 0: not known yet.
    double periodMs = -1.0;
    int intervalMs = 0;
};

// Requests of other masters through the unit's Modbus TCP face: answered
// with the meter's reply (or from its last round), refused by the face with
// an exception of its own (a function not passed, a write not allowed, a
// malformed request, an unknown unit id; for a client also its connections
// refused by the allowlist), and given up with exception 0x0B.
struct ServedCounts {
    unsigned long served = 0;
    unsigned long refused = 0;
    unsigned long timedOut = 0;
};

// How the unit itself fares: told at the start, then with the devices'
// health (as often) and when the host stops.
struct UnitHealthEvent {
    std::string time;  // ISO 8601 with the zone offset
    // The history: its rows, its files' bytes (the database and its
    // journal) and the space left to velko on its file system; below 0: not
    // known (no history, or it could not be asked).
    long long historyRows = -1;
    long long historyBytes = -1;
    long long freeBytes = -1;
    // By output that forwards the history's rows ("mqtt"): the age in
    // seconds of the oldest saved round its receiver does not have yet;
    // below 0: none owed.
    std::map<std::string, double> oldestUndeliveredSeconds{};
    // The SHA-256 of the site file as it was read for the configuration
    // running now, in hex; empty: no site file.
    std::string siteFileSha256;
    // The Modbus TCP face, when it serves: its counts by client address and
    // by the data id of the device reached.
    bool serving = false;
    std::map<std::string, ServedCounts> servedClients{};
    std::map<std::uint32_t, ServedCounts> servedDevices{};
};

// What an output could not deliver as it came.
enum class DeliveryProblem {
    Dropped,       // events lost: the output's queue was full
    Deferred,      // rounds left to the history: they are sent from there later
    ReplayFailed,  // the history could not be read to send what is owed from it
    Trimmed,       // saved rounds the history's retention dropped before they were delivered
    // The history itself ("history"): it cannot be written, and rounds wait
    // in memory (detail: why); then it is written again (count: rounds
    // saved meanwhile and stored; detail: how many the full queue dropped).
    StoreFailed,
    StoreRecovered,
};
// "dropped", "deferred", "replay_failed", "trimmed", "store_failed", "store_recovered".
const char* problemText(DeliveryProblem problem);

struct DeliveryEvent {
    std::string output;  // "mqtt", "json lines", "table"
    DeliveryProblem problem = DeliveryProblem::Dropped;
    std::size_t count = 0;  // events or rounds concerned; 0 when not counted
    std::string detail;     // the cause, when known
    std::string time;       // ISO 8601 with the zone offset
    // The device concerned; 0: the output as a whole.
    std::uint32_t dataId = 0;
};

// A free-form line about the host itself (restores, commands, notices).
struct NoticeEvent {
    std::string text;
};

// Something went wrong and the host carries on; the line says what.
struct WarningEvent {
    std::string text;
};

using Event = std::variant<RoundEvent, StateEvent, AlarmEvent, ReportEvent, WriteEvent,
                           FailedRoundEvent, DeviceAddedEvent, DeviceRemovedEvent, HealthEvent,
                           UnitHealthEvent, DeliveryEvent, NoticeEvent, WarningEvent>;

// The visitor of an Event made of one lambda per type.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace velko_events
