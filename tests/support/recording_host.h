// Test host: records every service call a device makes, with its arguments,
// in order, and lets a test choose results or make a call throw.
#pragma once

#include "host/host_services.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct HostCall {
    std::string name;                  // service name, e.g. "sendSP"
    std::vector<std::string> args;     // arguments as text, in call order
    std::vector<unsigned char> bytes;  // record bytes for sendSP / saveDeviceHistory
};

class RecordingHost : public HostServices {
public:
    // Calls recorded so far (copy, safe from any thread).
    std::vector<HostCall> calls() const;
    std::vector<std::string> names() const;
    std::vector<HostCall> callsNamed(const std::string& name) const;
    void clear();

    // Make the named service throw std::runtime_error("<name> failed") once
    // it is called, after recording the call.
    void throwOn(const std::string& name);
    bool batchResult = false;
    int initSettingResult = 0;
    // Host handling of control codes; default: -1 and outUsed untouched.
    std::function<int(int, const void*, int, void*, int, int&)> ioControl;
    // Adds rule values during a round, as a host's threshold service would.
    bool addRuleValueOnCheck = false;
    // Called with the service's name from inside every service, after the
    // call is recorded, on the calling thread: a host that calls back into
    // the device from its services. Set it before the device is used.
    std::function<void(const std::string& service)> onCall;

    void refreshStatus(SMDSPDevice& dev) override;
    void reset(SMDSPDevice& dev) override;
    int openPort(SMDSPDevice& dev) override;
    void modbusRequest(SPModbus& dev, const SPModbus::Request& request) override;
    int initSetting(SPModbus& dev, const Json::Value& config) override;
    int sendSP(SMDVDevice& dev, int kind, const unsigned char* bytes, unsigned int length,
               bool flag) override;
    int saveDeviceHistory(SMDVDevice& dev, const unsigned char* bytes,
                          unsigned int length) override;
    bool doBatchCheckThreshold(SMDVDevice& dev, std::vector<rule_value>& values) override;
    int checkThreshold(SMDVDevice& dev, const std::string& templateId, const std::string& alarmName,
                       float value, int flag) override;
    int checkThresholdBool(SMDVDevice& dev, int alarmLevel, const std::string& name,
                           const std::string& signalId, const std::string& valueText,
                           const std::string& message, bool active, unsigned short flag) override;
    int checkAOReport(SMDVDevice& dev, const std::string& signalId, float value) override;
    int deviceIoControl(SMDVDevice& dev, int code, const void* in, int inLen, void* out, int outLen,
                        int& outUsed) override;

private:
    void record(HostCall call);

    mutable std::mutex mutex_;
    std::vector<HostCall> calls_;
    std::vector<std::string> throwing_;
};
