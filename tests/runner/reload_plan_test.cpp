// The reload plan from the running devices to the next ones: which devices
// are added, removed, changed or kept, and which lines pause, open or close.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/runner/reload_plan.h"

namespace {

using velko_runner::DeviceConfig;
using velko_runner::planReload;
using velko_runner::ReloadPlan;
using Ids = std::vector<std::uint32_t>;
using Ports = std::vector<std::string>;

// Fields not set here keep the defaults of DeviceConfig, so two calls with the same arguments give
// equal devices. The edit runs last and can therefore override the id, the port or the slave as
// well.
DeviceConfig dev(std::uint32_t id, const std::string& port, int slave,
                 const std::function<void(DeviceConfig&)>& edit = {})
{
    DeviceConfig d;
    d.dataId = id;
    d.line.port = port;
    d.slave = slave;
    // The default argument is an empty function, and calling that would throw.
    if (edit) {
        edit(d);
    }
    return d;
}

// The lists are compared element by element, so their order counts too: when only the order of the
// next devices changes, unchanged is expected as 3, 2, 1.
struct Case {
    const char* name;
    std::vector<DeviceConfig> running;
    std::vector<DeviceConfig> next;
    Ids added, removed, changed, unchanged;
    Ports pause, open, close;
};

TEST(ReloadPlan, DevicesAndLinesFromTheTwoConfigurations)
{
    const auto baud19200 = [](DeviceConfig& d) { d.line.baud = 19200; };
    const auto a1 = dev(1, "/dev/A", 1);
    const auto a2 = dev(2, "/dev/A", 2);
    const auto b3 = dev(3, "/dev/B", 1);
    // A line that stays open is paused when a device on it is added, removed or changed, and a
    // move between two running lines pauses both. A line without devices left is closed, and a
    // port not used before is opened. New line settings put the port in both open and close, not
    // in pause, and make its devices changed. Lines that nothing touches appear in no list.
    const Case cases[] = {
        {"nothing changes", {a1, a2, b3}, {a1, a2, b3}, {}, {}, {}, {1, 2, 3}, {}, {}, {}},
        {"the order alone changes", {a1, a2, b3}, {b3, a2, a1}, {}, {}, {}, {3, 2, 1}, {}, {}, {}},
        {"a device on a new line", {a1}, {a1, b3}, {3}, {}, {}, {1}, {}, {"/dev/B"}, {}},
        {"a device added to a running line",
         {a1, b3},
         {a1, a2, b3},
         {2},
         {},
         {},
         {1, 3},
         {"/dev/A"},
         {},
         {}},
        {"a device removed from a line that keeps another",
         {a1, a2, b3},
         {a1, b3},
         {},
         {2},
         {},
         {1, 3},
         {"/dev/A"},
         {},
         {}},
        {"the last device of a line removed", {a1, b3}, {a1}, {}, {3}, {}, {1}, {}, {}, {"/dev/B"}},
        {"a device's setting changes",
         {a1, b3},
         {dev(1, "/dev/A", 1, [](DeviceConfig& d) { d.setting["mode"] = 2; }), b3},
         {},
         {},
         {1},
         {3},
         {"/dev/A"},
         {},
         {}},
        {"a device moves to another running line",
         {a1, a2, b3},
         {a1, dev(2, "/dev/B", 2), b3},
         {},
         {},
         {2},
         {1, 3},
         {"/dev/A", "/dev/B"},
         {},
         {}},
        {"a device moves to a new line, leaving its old one empty",
         {a1, b3},
         {a1, dev(3, "/dev/C", 1)},
         {},
         {},
         {3},
         {1},
         {},
         {"/dev/C"},
         {"/dev/B"}},
        {"a line set up anew is reopened",
         {a1, a2, b3},
         {dev(1, "/dev/A", 1, baud19200), dev(2, "/dev/A", 2, baud19200), b3},
         {},
         {},
         {1, 2},
         {3},
         {},
         {"/dev/A"},
         {"/dev/A"}},
        {"one device replaced by another on its line",
         {a1, b3},
         {a1, dev(4, "/dev/B", 1)},
         {4},
         {3},
         {},
         {1},
         {"/dev/B"},
         {},
         {}},
        {"everything new",
         {a1, b3},
         {dev(5, "/dev/C", 1), dev(6, "/dev/D", 1)},
         {5, 6},
         {1, 3},
         {},
         {},
         {},
         {"/dev/C", "/dev/D"},
         {"/dev/A", "/dev/B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReloadPlan p = planReload(c.running, c.next);
        EXPECT_EQ(p.added, c.added);
        EXPECT_EQ(p.removed, c.removed);
        EXPECT_EQ(p.changed, c.changed);
        EXPECT_EQ(p.unchanged, c.unchanged);
        EXPECT_EQ(p.pause, c.pause);
        EXPECT_EQ(p.open, c.open);
        EXPECT_EQ(p.close, c.close);
        const auto s = p.summary();
        // Each next device is added, changed or unchanged, and each running one is removed,
        // changed or unchanged. Where device 3 is replaced by 4, that is 1 + 0 + 1 for the two
        // next devices and 1 + 0 + 1 for the two running ones.
        EXPECT_EQ(s.added + s.changed + s.unchanged, c.next.size());
        EXPECT_EQ(s.removed + s.changed + s.unchanged, c.running.size());
    }
}

// Any field that the device or its line is set up with makes it a change:
// it is set up anew, on a line set up anew when the line's settings differ.
TEST(ReloadPlan, EveryFieldOfADeviceIsAChange)
{
    struct Edit {
        const char* field;
        std::function<void(DeviceConfig&)> edit;
        // True for the fields under line, which cannot change while the port stays open as it is.
        bool lineAnew;
    };
    // Each edit has to set a value other than the one dev leaves in the field, or the two devices
    // would stay equal. The table cannot find fields by itself: a new field of DeviceConfig needs
    // its own row to be covered.
    const Edit edits[] = {
        {"plugin", [](DeviceConfig& d) { d.plugin = "other.so"; }, false},
        {"slave", [](DeviceConfig& d) { d.slave = 9; }, false},
        {"timeoutMs", [](DeviceConfig& d) { d.timeoutMs = 100; }, false},
        {"intervalMs", [](DeviceConfig& d) { d.intervalMs = 5000; }, false},
        {"offlineAfter", [](DeviceConfig& d) { d.offlineAfter = 7; }, false},
        {"setting", [](DeviceConfig& d) { d.setting["mode"] = 2; }, false},
        {"name", [](DeviceConfig& d) { d.name = "feeder 2"; }, false},
        {"tags", [](DeviceConfig& d) { d.tags["room"] = "B"; }, false},
        {"baud", [](DeviceConfig& d) { d.line.baud = 19200; }, true},
        {"parity", [](DeviceConfig& d) { d.line.parity = 'E'; }, true},
        {"dataBits", [](DeviceConfig& d) { d.line.dataBits = 7; }, true},
        {"stopBits", [](DeviceConfig& d) { d.line.stopBits = 2; }, true},
        {"retries", [](DeviceConfig& d) { d.line.retries = 2; }, true},
        {"pauseMs", [](DeviceConfig& d) { d.line.pauseMs = 20; }, true},
        {"rs485", [](DeviceConfig& d) { d.line.rs485 = true; }, true},
        {"rts", [](DeviceConfig& d) { d.line.rts = velko_runner::RtsMode::Up; }, true},
        {"rtsDelayUs", [](DeviceConfig& d) { d.line.rtsDelayUs = 100; }, true},
        {"pacedPeer", [](DeviceConfig& d) { d.line.pacedPeer = true; }, true},
    };
    const DeviceConfig before = dev(1, "/dev/A", 1);
    // Two devices built apart with the same values must count as the same; otherwise the refusals
    // in the loop would say nothing about the edited field.
    EXPECT_TRUE(velko_runner::sameDevice(before, dev(1, "/dev/A", 1)));
    for (const auto& e : edits) {
        SCOPED_TRACE(e.field);
        const DeviceConfig after = dev(1, "/dev/A", 1, e.edit);
        EXPECT_FALSE(velko_runner::sameDevice(before, after));
        const ReloadPlan p = planReload({before}, {after});
        EXPECT_EQ(p.changed, Ids{1});
        EXPECT_EQ(p.unchanged, Ids{});
        // The line is either paused or closed and opened again, never both. A new slave number
        // only pauses /dev/A, while a new baud rate leaves pause empty and lists /dev/A under open
        // and close.
        EXPECT_EQ(p.pause, e.lineAnew ? Ports{} : Ports{"/dev/A"});
        EXPECT_EQ(p.open, e.lineAnew ? Ports{"/dev/A"} : Ports{});
        EXPECT_EQ(p.close, e.lineAnew ? Ports{"/dev/A"} : Ports{});
    }
}

}  // namespace
