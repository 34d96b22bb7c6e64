// What the runner runs: the devices with their serial lines, the history and
// the one-off write. The configuration (tools/config) fills it in from the
// command line or a site file, with the outputs' settings beside it.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/lines/line_settings.h"
#include "tools/store/history_store.h"

namespace velko_runner {

// The lines' settings are the lines' own.
using velko_lines::LineSettings;
using velko_lines::RtsMode;

struct DeviceConfig {
    std::string plugin;  // empty: the runner's default plug-in
    std::uint32_t dataId = 1;
    LineSettings line;
    int slave = 1;
    int timeoutMs = 500;                     // response time-out, ms
    int intervalMs = 1000;                   // polling interval, start to start, ms
    int offlineAfter = 3;                    // failed rounds in a row that make it offline
    Json::Value setting{Json::objectValue};  // handed to InitSetting
    // What people call it, carried into every output; checked by the
    // configuration (printable texts, tag keys in snake_case).
    std::string name;
    std::map<std::string, std::string> tags;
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
    unsigned historyKeepDays = 0;      // rows older than this dropped; 0: by count only
    // Rounds are committed to the history this often (the most a power cut
    // can take); 0: each round at once.
    int historyCommitS = 30;
    // Where rounds wait for their commit (a memory file system); empty:
    // $RUNTIME_DIRECTORY, else /dev/shm.
    std::string historySpool;
    // What a damaged history at start does.
    velko_store::CorruptHistory corruptHistory = velko_store::CorruptHistory::MoveAside;
    unsigned long rounds = 0;           // completed rounds per device; 0: until stopped
    std::optional<WriteCommand> write;  // on its device, after the device's first round
    unsigned long writeEvery = 0;       // with write: again after every N-th completed round
    int healthEveryMs = 60000;          // each device's health told at most this often, ms
    // Requests served through the unit (its Modbus TCP face): the share of
    // each line's time they may take, and whether each device keeps the
    // registers of its last completed round for them.
    double servedShare = 0.25;
    bool keepRounds = false;
};

}  // namespace velko_runner
