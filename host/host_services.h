// The one seam through which the host framework's services reach the outside:
// every service call a device makes is forwarded here with its arguments, in
// the order it is made. A runner installs an implementation that acts for
// real (line, history database, alarm table); tests install one that records.
#pragma once

#include "smd_host.h"

class SMD_HOST_API HostServices {
public:
    HostServices() = default;
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;
    virtual ~HostServices();

    // Every default below is the documented behaviour of a host that has
    // nothing attached: it accepts the call and reports success (0, false).
    virtual void refreshStatus(SMDSPDevice& dev);
    virtual void reset(SMDSPDevice& dev);
    virtual int openPort(SMDSPDevice& dev);
    virtual int closePort(SMDSPDevice& dev);
    // A request was queued on the device. Notification only: it must not be
    // answered from inside this call.
    virtual void modbusRequest(SPModbus& dev, const SPModbus::Request& request);
    virtual int initSetting(SPModbus& dev, const Json::Value& config);
    virtual int sendSP(SMDVDevice& dev, int kind, const unsigned char* bytes, unsigned int length,
                       bool flag);
    virtual int saveDeviceHistory(SMDVDevice& dev, const unsigned char* bytes, unsigned int length);
    virtual bool doBatchCheckThreshold(SMDVDevice& dev, std::vector<rule_value>& values);
    virtual int checkThreshold(SMDVDevice& dev, const std::string& templateId,
                               const std::string& alarmName, float value, int flag);
    virtual int checkThresholdBool(SMDVDevice& dev, int alarmLevel, const std::string& name,
                                   const std::string& signalId, const std::string& valueText,
                                   const std::string& message, bool active, unsigned short flag);
    virtual int checkAOReport(SMDVDevice& dev, const std::string& signalId, float value);
    // The host's own handling of a control code; -1 for codes it does not know.
    virtual int deviceIoControl(SMDVDevice& dev, int code, const void* in, int inLen, void* out,
                                int outLen, int& outUsed);
};
