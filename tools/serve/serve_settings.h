// Settings of the unit's Modbus TCP face, through which other masters (a
// SCADA, a building-management system, mbpoll) read the meters the unit
// polls, on the same line queues. Off unless configured; on loopback unless
// another address is given; read-only unless writes are allowed here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velko_serve {

// Registers first..last of one device that served masters may write.
struct WriteRange {
    std::uint32_t dataId = 0;
    int first = 0;
    int last = 0;
};

struct ServeSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    int port = 1502;
    // Unit id to data id. Empty: a unit id is the device whose slave it is
    // (the first in the site file when several lines have one).
    std::map<int, std::uint32_t> units;
    // A request not answered by then gets exception 0x0B, ms.
    int timeoutMs = 1000;
    // The share of each line's time that served requests may take.
    double busShare = 0.25;
    // Reads answered from the device's last completed round when it is at
    // most this old, ms; 0: every read goes to the meter.
    int roundMaxAgeMs = 0;
    std::vector<WriteRange> writes;
    // Client addresses served, each an address or ADDRESS/PREFIX; empty: any.
    std::vector<std::string> clients;
    int maxConnections = 16;       // open at once, every client together
    int maxClientConnections = 4;  // open at once from one client address
    int idleTimeoutS = 60;         // a connection with no request for so long is closed

    bool operator==(const ServeSettings& o) const;
};

// The bounds of the settings, for the site file and the command line.
constexpr int kMinServeTimeoutMs = 50;
constexpr int kMaxServeTimeoutMs = 60000;
constexpr int kMaxServeRoundAgeMs = 3600000;
constexpr int kMaxServeConnections = 256;
constexpr int kMaxServeIdleS = 86400;
constexpr double kMinBusShare = 0.01;
constexpr double kMaxBusShare = 0.9;

inline bool operator==(const WriteRange& a, const WriteRange& b)
{
    return a.dataId == b.dataId && a.first == b.first && a.last == b.last;
}

inline bool ServeSettings::operator==(const ServeSettings& o) const
{
    return enabled == o.enabled && address == o.address && port == o.port && units == o.units &&
           timeoutMs == o.timeoutMs && busShare == o.busShare && roundMaxAgeMs == o.roundMaxAgeMs &&
           writes == o.writes && clients == o.clients && maxConnections == o.maxConnections &&
           maxClientConnections == o.maxClientConnections && idleTimeoutS == o.idleTimeoutS;
}

}  // namespace velko_serve
