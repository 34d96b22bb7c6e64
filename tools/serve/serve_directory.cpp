/*
 * Builds a table from unit id to polled device and answers lookups from it. update() fills a new
 * table in a local map and swaps it in under the mutex at the end, so find() on another thread
 * meets the old table or the new one whole.
 */
#include "tools/serve/serve_directory.h"

namespace velko_serve {

ServeDirectory::ServeDirectory(std::map<int, std::uint32_t> units) : units_(std::move(units)) {}

std::vector<std::string> ServeDirectory::update(const std::vector<velko_lines::ServedDevice>& devices)
{
    std::vector<std::string> said;
    std::map<int, velko_lines::ServedDevice> byUnit;
    if (units_.empty()) {
        for (const auto& d : devices) {
            // emplace keeps the entry already there, so the first device with a slave wins: with
            // data ids 7 and 9 both at slave 3, unit 3 is 7 and a line is said about 9.
            const auto [at, fresh] = byUnit.emplace(d.slave, d);
            if (!fresh) {
                said.push_back("serve: device " + std::to_string(d.dataId) + " (slave " +
                               std::to_string(d.slave) + " on " + d.port +
                               ") is reached by no unit id: unit " + std::to_string(d.slave) +
                               " is device " + std::to_string(at->second.dataId) +
                               "; name it in \"units\"");
            }
        }
    } else {
        for (const auto& [unit, dataId] : units_) {
            bool found = false;
            for (const auto& d : devices) {
                if (d.dataId == dataId) {
                    byUnit.emplace(unit, d);
                    found = true;
                }
            }
            if (!found) {
                said.push_back("serve: unit " + std::to_string(unit) + " names data id " +
                               std::to_string(dataId) + ", which is not polled; it is answered 0x0A");
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    byUnit_ = std::move(byUnit);
    return said;
}

std::optional<velko_lines::ServedDevice> ServeDirectory::find(int unit) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byUnit_.find(unit);
    if (it == byUnit_.end()) {
        return std::nullopt;
    }
    // A copy taken under the lock, so it outlives the next update().
    return it->second;
}

}  // namespace velko_serve
