// The poller both snapshot stress tests run: a velko device in mode 5 with
// one threshold rule, whose round r answers every register with r, so a
// snapshot that mixes two rounds shows two different numbers.
#pragma once

#include "tests/support/device_fixture.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>

namespace stress_test {

constexpr int kMaxRounds = 60000;        // round numbers stay below 65536, one register
constexpr int kRoundsPerHostClear = 64;  // keeps the recorded calls small

// Unscaled keys, one from each block that has one, so each shows a register
// of the round as it is.
inline const char* const kRawKeys[] = {
    "型号1",       "过压阀值",           "空开检测判断电压",
    "A相有功功率", "第一路温度（保留）", "A相有功功率（0x013A）"};

inline void setUpTaggedDevice(DeviceFixture& f)
{
    f.dev->b_mode_ = 5;
    f.dev->upThresholdMap_["A相有功功率"] = ThresholdRule{"SIG001", 5000.0F, 4000.0F, false, 2};
}

// Runs rounds 1, 2, ... on the calling thread until enough(r) holds after
// round r, or kMaxRounds; `rounds` is the last round done.
template <typename Enough>
void runTaggedRounds(DeviceFixture& f, std::atomic<int>& rounds, Enough enough)
{
    for (int r = 1; r <= kMaxRounds; ++r) {
        const auto value = static_cast<std::uint16_t>(r);
        f.runRound([value](int) { return value; });
        rounds = r;
        if (r % kRoundsPerHostClear == 0) {
            f.host->clear();
        }
        if (enough(r)) {
            break;
        }
    }
}

// The first raw key that shows another round than 型号1, or nullptr.
inline const char* mixedKey(const Json::Value& snap)
{
    const int first = snap[kRawKeys[0]].asInt();
    for (const char* key : kRawKeys) {
        if (snap[key].asInt() != first) {
            return key;
        }
    }
    return nullptr;
}

}  // namespace stress_test
