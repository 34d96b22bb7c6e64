// The unit's Modbus TCP face: other masters reach the meters it polls
// without a second master on their bus. One thread of its own accepts the
// connections and reads every request without blocking; a checked request
// for a unit id goes on the queue of its device's line, and the meter's
// reply goes back with the client's transaction id, to that client alone.
// Whatever cannot be served gets an exception, never silence: 0x01 for a
// function not passed (writes unless allowed), 0x02 and 0x03 for a
// malformed request, 0x0A for a unit id that reaches no device, 0x0B when
// the device did not answer within the time-out. Connections are bounded in
// total and per client address (a new one takes the place of the
// longest-idle connection of the busiest client, as on the HTTP face), idle
// ones are closed, and an allowlist of client addresses may bound who is
// served at all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/events/events.h"
#include "tools/serve/serve_directory.h"
#include "tools/serve/serve_settings.h"

namespace velko_serve {

class ModbusServer {
public:
    using Say = std::function<void(const std::string&)>;

    // `say` hears of every write passed, with the client's address; it is
    // called on the face's thread. Throws velko_common::UsageError for an
    // allowlist entry that is no address.
    ModbusServer(ServeSettings settings, std::shared_ptr<const ServeDirectory> directory, Say say);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds the settings' address (port 0: any free one) and serves; the
    // port bound. Throws std::runtime_error naming the address.
    int listen();
    // Stops serving and closes every connection; requests under way are
    // given up.
    void stop();

    // The counts so far, into the unit's health.
    void counts(velko_events::UnitHealthEvent& e) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace velko_serve
