// What the harnesses share: a host that counts the service calls a device
// makes, the host's line loop for one poll cycle, and a check that turns a
// broken expectation into a finding (abort, with the condition on stderr).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/velko.h"
#include "host/host_services.h"

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)

namespace velko_fuzz {

// The host's answer to a control code it handles itself, distinct from every
// result the device gives of its own (0 and -1).
constexpr int kHostIoControlResult = 7;

// Counts every service call; answers like a host with nothing attached,
// except that control codes get kHostIoControlResult.
class CountingHost : public HostServices {
public:
    int total() const
    {
        return refreshes + resets + openPorts + requests + initSettings + sendSPs + histories +
               batches + thresholdChecks + boolChecks + aoReports + ioControls;
    }

    void refreshStatus(SMDSPDevice&) override { ++refreshes; }
    void reset(SMDSPDevice&) override { ++resets; }
    int openPort(SMDSPDevice&) override
    {
        ++openPorts;
        return 0;
    }
    void modbusRequest(SPModbus&, const SPModbus::Request&) override { ++requests; }
    int initSetting(SPModbus&, const Json::Value&) override
    {
        ++initSettings;
        return 0;
    }
    int sendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override
    {
        ++sendSPs;
        return 0;
    }
    int saveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) override
    {
        ++histories;
        return 0;
    }
    bool doBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>&) override
    {
        ++batches;
        return false;
    }
    int checkThreshold(SMDVDevice&, const std::string&, const std::string&, float, int) override
    {
        ++thresholdChecks;
        return 0;
    }
    int checkThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                           const std::string&, const std::string&, bool, unsigned short) override
    {
        ++boolChecks;
        return 0;
    }
    int checkAOReport(SMDVDevice&, const std::string&, float) override
    {
        ++aoReports;
        return 0;
    }
    int deviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) override
    {
        ++ioControls;
        return kHostIoControlResult;
    }

    int refreshes = 0;
    int resets = 0;
    int openPorts = 0;
    int requests = 0;
    int initSettings = 0;
    int sendSPs = 0;
    int histories = 0;
    int batches = 0;
    int thresholdChecks = 0;
    int boolChecks = 0;
    int aoReports = 0;
    int ioControls = 0;
};

// The device's log lines would flood the fuzzer's output and slow it down.
inline void silenceStdout()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

// Makes a private working directory, enters it and has it removed at exit
// (handlers registered later run before the removal); its path.
inline std::string enterScratchDir()
{
    static std::string dir;
    dir = (std::filesystem::temp_directory_path() / "velko-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
        std::abort();
    }
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

// One poll cycle as the host's line loop runs it, every read answered with
// registers derived from seed; returns the rounds completed (0 or 1).
inline int runRound(velko& dev, CountingHost& host, std::uint16_t seed)
{
    dev.ClearPendingRequests();
    const int before = host.sendSPs;
    dev.RefreshStatus();
    for (int i = 0; i < 7 && dev.HasPendingRequest(); ++i) {
        const SPModbus::Request r = dev.TakeRequest();
        std::vector<std::uint16_t> words;
        for (int k = 0; k < r.count; ++k) {
            words.push_back(static_cast<std::uint16_t>(seed * (r.start + k + 1) + k));
        }
        dev.DeliverReply(words);
    }
    return host.sendSPs - before;
}

}  // namespace velko_fuzz
