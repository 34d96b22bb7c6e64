// What velko-host tells systemd as a Type=notify service: ready once the
// devices are set up, reloading while the site file is read again, stopping,
// and the watchdog kept fed from the main loop while the lines' workers
// live. Outside systemd (no
// NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

namespace velko_common {

class ServiceNotifier {
public:
    ServiceNotifier()
    {
        std::uint64_t usec = 0;
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            // Fed at twice the rate systemd expects, as sd_watchdog_enabled(3) advises.
            pingEvery_ = std::chrono::microseconds(usec / 2);
        }
    }

    void ready() { sd_notify(0, "READY=1"); }
    void reloading() { sd_notify(0, "RELOADING=1"); }
    void stopping() { sd_notify(0, "STOPPING=1"); }

    // Called on every pass of the main loop; pings when half the watchdog
    // time has gone by since the last ping, and `alive` holds (every line's
    // worker shows signs of life).
    void tick(bool alive = true)
    {
        if (pingEvery_.count() == 0 || !alive) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastPing_ >= pingEvery_) {
            sd_notify(0, "WATCHDOG=1");
            lastPing_ = now;
        }
    }

    // How long the main loop may wait between passes without starving the
    // watchdog; zero when there is none.
    std::chrono::microseconds pingEvery() const { return pingEvery_; }

private:
    std::chrono::microseconds pingEvery_{0};
    std::chrono::steady_clock::time_point lastPing_{};
};

}  // namespace velko_common
