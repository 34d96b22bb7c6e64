// Which device a unit id of the Modbus TCP face reaches: by the site file's
// "units" (unit id to data id) when it has them, else the device whose slave
// the unit id is, the first of the site file when several lines have a
// device with that slave. The runner hands over the devices polled now at
// start and after every reload; the face looks up each request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/lines/served_queue.h"

namespace velko_serve {

class ServeDirectory {
public:
    // `units` empty: by slave.
    explicit ServeDirectory(std::map<int, std::uint32_t> units);

    // The devices polled now, in the site file's order. Returns a line for
    // each unit id that reaches no device, and for each device no unit id
    // reaches (a slave that an earlier device on another line has).
    std::vector<std::string> update(const std::vector<velko_lines::ServedDevice>& devices);
    std::optional<velko_lines::ServedDevice> find(int unit) const;

private:
    const std::map<int, std::uint32_t> units_;
    mutable std::mutex mutex_;
    std::map<int, velko_lines::ServedDevice> byUnit_;
};

}  // namespace velko_serve
