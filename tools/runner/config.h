// What the runner runs: the devices with their serial lines, the history and
// the one-off write. The configuration (tools/config) fills it in from the
// command line or a site file, with the outputs' settings beside it.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/store/history_store.h"

namespace velko_runner {

// RS-485 direction control through the RTS line while a request is sent.
enum class RtsMode { None, Up, Down };

struct LineSettings {
    std::string port;
    int baud = 9600;  // baud
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    // Tuning for difficult lines; the defaults leave the line as it is.
    int retries = 0;     // further tries of a read that failed on the line
    int pauseMs = 0;     // silence kept between a reply and the next request, ms
    bool rs485 = false;  // put the adapter in RS-485 mode
    RtsMode rts = RtsMode::None;
    int rtsDelayUs = -1;  // RTS set-up and hold time around a request; -1: libmodbus's
    // Replies complete sooner than the bus allows are late ones: checked on
    // every real port; on a pseudo-terminal, where bytes take no time, only
    // when its other side paces them at the line speed.
    bool pacedPeer = false;

    bool sameLine(const LineSettings& o) const
    {
        return baud == o.baud && parity == o.parity && dataBits == o.dataBits &&
               stopBits == o.stopBits && retries == o.retries && pauseMs == o.pauseMs &&
               rs485 == o.rs485 && rts == o.rts && rtsDelayUs == o.rtsDelayUs &&
               pacedPeer == o.pacedPeer;
    }
};

struct DeviceConfig {
    std::string plugin;  // empty: the runner's default plug-in
    std::uint32_t dataId = 1;
    LineSettings line;
    int slave = 1;
    int timeoutMs = 500;                     // response time-out, ms
    int intervalMs = 1000;                   // polling interval, start to start, ms
    int offlineAfter = 3;                    // failed rounds in a row that make it offline
    Json::Value setting{Json::objectValue};  // handed to InitSetting
    // What the configuration's check found in `setting`: said, one line
    // each, when the device is set up.
    std::vector<std::string> settingWarnings;
};

struct WriteCommand {
    int reg = 0;
    std::vector<std::uint16_t> values;    // more than one: consecutive registers
    std::optional<std::uint32_t> dataId;  // the device written; empty: the only one
};

struct RunConfig {
    std::vector<DeviceConfig> devices;
    std::string defaultPlugin;
    std::string historyPath = "velko-history.db";
    std::size_t historyKeep = 100000;  // rows kept per device
    // What a damaged history at start does.
    velko_store::CorruptHistory corruptHistory = velko_store::CorruptHistory::Refuse;
    unsigned long rounds = 0;           // completed rounds per device; 0: until stopped
    std::optional<WriteCommand> write;  // on its device, after the device's first round
    unsigned long writeEvery = 0;       // with write: again after every N-th completed round
};

}  // namespace velko_runner
