// Where a forwarding output keeps what its receiver acknowledged: its
// delivery positions in the history file, per device, written with the
// rows (see HistoryStore). One piece for every output that forwards rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/sinks/mqtt_replay.h"
#include "tools/store/history_store.h"

namespace velko_sinks {

class DeliveryPositions {
public:
    // Adds the output to the history: one new to it owes the rows saved
    // from now on. Throws velko_store::HistoryError.
    DeliveryPositions(velko_store::HistoryStore& store, std::string output);

    const std::string& output() const { return output_; }
    // The history file written now; another one when it was deleted or
    // replaced, whose positions are its own.
    velko_store::HistoryIdentity file() const;
    // What the device's receiver holds, as kept in the file written now.
    Delivered load(std::uint32_t dataId) const;
    // The receiver holds this now; written with the next save. False when
    // the file is no longer `file`.
    bool record(velko_store::HistoryIdentity file, std::uint32_t dataId, const Delivered& d);
    // Rows of the device that retention dropped before they were delivered,
    // in all of this history file.
    std::uint64_t trimmed(std::uint32_t dataId) const;
    // Those dropped since the last call, by device.
    std::map<std::uint32_t, std::uint64_t> takeTrimmed();

private:
    velko_store::HistoryStore& store_;
    std::string output_;
};

}  // namespace velko_sinks
