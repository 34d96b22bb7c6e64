/*
 * Compares two device lists by data id and turns the differences into work for the lines. Devices
 * that were added, removed or changed mark their ports as touched, and only touched ports get a
 * line action, so the other lines never appear in the plan. Ports are compared as text, so one
 * line needs the same name in both lists.
 */
#include "tools/runner/reload_plan.h"

#include <map>
#include <set>

namespace velko_runner {

namespace {

// The line settings of each port, from the first device on it.
std::map<std::string, const LineSettings*> linesOf(const std::vector<DeviceConfig>& devices)
{
    std::map<std::string, const LineSettings*> lines;
    for (const auto& d : devices) {
        // emplace keeps the entry already there, so the first device on a port supplies its
        // settings.
        lines.emplace(d.line.port, &d.line);
    }
    return lines;
}

}  // namespace

bool sameDevice(const DeviceConfig& a, const DeviceConfig& b)
{
    return a.plugin == b.plugin && a.dataId == b.dataId && a.line.port == b.line.port &&
           a.line.sameLine(b.line) && a.slave == b.slave && a.timeoutMs == b.timeoutMs &&
           a.intervalMs == b.intervalMs && a.offlineAfter == b.offlineAfter &&
           a.setting == b.setting && a.name == b.name && a.tags == b.tags;
}

ReloadPlan planReload(const std::vector<DeviceConfig>& running,
                      const std::vector<DeviceConfig>& next)
{
    ReloadPlan plan;
    std::map<std::uint32_t, const DeviceConfig*> before;
    for (const auto& d : running) {
        before.emplace(d.dataId, &d);
    }
    std::map<std::uint32_t, const DeviceConfig*> after;
    for (const auto& d : next) {
        after.emplace(d.dataId, &d);
    }

    std::set<std::string> touched;  // ports whose devices change
    for (const auto& d : running) {
        if (after.count(d.dataId) == 0) {
            plan.removed.push_back(d.dataId);
            touched.insert(d.line.port);
        }
    }
    for (const auto& d : next) {
        const auto was = before.find(d.dataId);
        if (was == before.end()) {
            plan.added.push_back(d.dataId);
            touched.insert(d.line.port);
        } else if (!sameDevice(*was->second, d)) {
            plan.changed.push_back(d.dataId);
            // A device moved from port A to port B touches both, since A loses a device and B
            // gains one.
            touched.insert(was->second->line.port);
            touched.insert(d.line.port);
        } else {
            plan.unchanged.push_back(d.dataId);
        }
    }

    const auto runningLines = linesOf(running);
    const auto nextLines = linesOf(next);
    // The set is sorted, which gives the three port lists their name order.
    for (const auto& port : touched) {
        const auto now = runningLines.find(port);
        const auto then = nextLines.find(port);
        const bool runs = now != runningLines.end();
        if (then == nextLines.end()) {
            plan.close.push_back(port);
        } else if (runs && now->second->sameLine(*then->second)) {
            plan.pause.push_back(port);
        } else {
            // A running port with new line settings lands in both open and close: a new worker
            // replaces the old one.
            plan.open.push_back(port);
            if (runs) {
                plan.close.push_back(port);
            }
        }
    }
    return plan;
}

}  // namespace velko_runner
