// The ranges of a device's settings, the same on the command line and in a
// site file.
#pragma once

#include <cstddef>

namespace velko_config {

constexpr long long kMaxDataId = 4294967295LL;  // unsigned 32-bit data id
constexpr long kMaxSlave = 247;                 // highest Modbus-RTU unicast address
constexpr long kMaxTimeoutMs = 60000;
constexpr long kMaxIntervalMs = 86400000;   // a day
constexpr long kMaxOfflineAfter = 1000000;  // failed rounds before a device is offline
constexpr long kMinBaud = 300;
constexpr long kMaxBaud = 1000000;
constexpr long kMaxHistoryKeep = 1000000000;  // rows kept per device
constexpr long kMaxHistoryKeepDays = 36500;
constexpr long kMaxHistoryCommitS = 3600;
// Tuning of a line.
constexpr long kMaxRetries = 10;
constexpr long kMaxFramePauseMs = 10000;
constexpr long kMaxRtsDelayUs = 1000000;
// A device's name and tags go into every output's messages and metric labels.
constexpr std::size_t kMaxLabelBytes = 256;  // a name or a tag's value, UTF-8
constexpr std::size_t kMaxTagKeyBytes = 64;
constexpr std::size_t kMaxTags = 32;

}  // namespace velko_config
