// Whether a device answers: the state its line keeps and every output shows.
#pragma once

namespace velko_common {

enum class DeviceState {
    Unknown,  // no round completed or failed yet since start
    Online,   // the last round completed
    Offline,  // the device failed its configured number of rounds in a row
};

// "online", "offline" or "unknown": the text every output uses.
inline const char* stateText(DeviceState state)
{
    switch (state) {
    case DeviceState::Online:
        return "online";
    case DeviceState::Offline:
        return "offline";
    default:
        return "unknown";
    }
}

}  // namespace velko_common
