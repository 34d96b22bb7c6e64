// What the harnesses share: a host that counts the service calls a device
// makes, the host's line loop for one poll cycle, a pseudo-terminal line for
// the runner's Modbus master, and FUZZ_CHECK (fuzz_check.h).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/velko.h"
#include "fuzz/fuzz_check.h"
#include "host/host_services.h"
#include "tools/lines/serial_line.h"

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

// A pseudo-terminal in raw mode: the meter side plays the meter, the
// runner's line opens the other side by name. `flags` are added to both
// opens (O_NONBLOCK for a meter that polls its side).
struct Pty {
    int meter = -1;
    int holder = -1;  // keeps the line's settings while the master reopens it
    std::string name;
};

inline Pty openPty(int flags = 0)
{
    Pty p;
    p.meter = posix_openpt(O_RDWR | O_NOCTTY | flags);
    char name[128];
    if (p.meter < 0 || grantpt(p.meter) != 0 || unlockpt(p.meter) != 0 ||
        ptsname_r(p.meter, name, sizeof name) != 0) {
        std::abort();
    }
    p.name = name;
    p.holder = ::open(name, O_RDWR | O_NOCTTY | flags);
    if (p.holder < 0) {
        std::abort();
    }
    termios tio{};
    tcgetattr(p.holder, &tio);
    cfmakeraw(&tio);
    tcsetattr(p.holder, TCSANOW, &tio);
    return p;
}

// The runner's Modbus master on a fresh pseudo-terminal.
struct PtyLine {
    Pty pty;
    std::unique_ptr<velko_lines::SerialLine> master;
};

inline PtyLine openPtyLine(int slave, int timeoutMs, int byteTimeoutMs, int flags = 0)
{
    PtyLine made;
    made.pty = openPty(flags);
    velko_lines::LineSettings settings;
    settings.port = made.pty.name;
    made.master = std::make_unique<velko_lines::SerialLine>(settings);
    made.master->setSlave(slave);
    made.master->setTimeout(timeoutMs);
    made.master->setByteTimeout(byteTimeoutMs);
    return made;
}

}  // namespace velko_fuzz
