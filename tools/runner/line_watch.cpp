/*
 * Reports a line's fall into silence and its recovery once each, by comparing the lines silent now
 * with the set remembered from earlier looks.
 */
#include "tools/runner/line_watch.h"

#include <cmath>

namespace velko_runner {

bool LineWatch::look(const Silent& silent, velko_events::Sink& output)
{
    for (const auto& [port, quiet] : silent) {
        if (said_.insert(port).second) {
            const auto seconds = std::chrono::duration<double>(quiet).count();
            output.warning("line " + port + ": its worker has shown no sign of life for " +
                           std::to_string(std::lround(seconds)) +
                           " s; the watchdog is no longer fed");
        }
    }
    for (auto it = said_.begin(); it != said_.end();) {
        if (silent.count(*it) == 0) {
            output.notice("line " + *it + ": its worker goes on again");
            // erase hands back the next position, as the erased iterator may not be advanced. Once
            // forgotten, the line can be warned about afresh.
            it = said_.erase(it);
        } else {
            ++it;
        }
    }
    return silent.empty();
}

}  // namespace velko_runner
