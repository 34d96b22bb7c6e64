// Host framework interface that device plug-ins are built against, and the
// stand-in implementation of it that ships in libsmdhost.
//
// ABI NOTE: the host binary calls plug-in devices only through virtual
// operations, so the ORDER in which the virtual functions are declared below,
// down the chain VDeviceInterface -> SMDVDevice -> SMDSPDevice -> SPModbus,
// is the vtable slot order shared with every plug-in. Never reorder, insert
// or remove a virtual here; tests/host/slot_order_test.cpp pins the slots.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define SMD_HOST_API __attribute__((visibility("default")))

class HostServices;
class SMDController;
class SMDVDevice;

enum class EnumParity : int { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

// One threshold result that the host gathers during a round and checks in a
// batch at its end (DoBatchCheckThreshold).
struct SMD_HOST_API rule_value {
    std::string signalId;
    std::string valueText;
    int alarmLevel = 0;
    bool active = false;
};

// Stamp bytes for a local time: 16-bit little-endian year, month, day, hour,
// minute, second.
SMD_HOST_API std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& t);

class SMD_HOST_API VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    // slot 0
    virtual double Get_Value(unsigned int index, const std::string& name) const;
    // Thread rule for both LoadFromCache forms: a cache reload completes a
    // round, so the host calls it on the thread that delivers the device's
    // Modbus replies (its polling thread), or before that thread starts;
    // never from another thread while rounds run.
    // slot 1: inline, compiled into every plug-in
    virtual bool LoadFromCache(const std::string& bytes)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    // slot 2
    virtual bool LoadFromCache(const unsigned char* bytes, int length);
    // slots 3, 4: inline
    virtual std::uint32_t DataId() const { return dataId_; }
    virtual const std::string& DeviceType() const { return deviceType_; }
    // slot 5
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outUsed);
    // slot 6
    virtual void RoundDone();
    // slot 7: inline
    virtual bool UseControllerDb() { return useControllerDb_; }
    // slots 8, 9: complete and deleting destructor
    virtual ~VDeviceInterface();
    // slot 10
    virtual void Reset();
    // slot 11
    virtual int InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config);
    // slot 12
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                     const Json::Value& config);
    // slot 13
    virtual int InitSetting(const Json::Value& config);
    // slot 14
    virtual bool IsSupportDevice(const std::string& type) const;

protected:
    std::uint32_t dataId_ = 0;
    std::string deviceType_;
    bool useControllerDb_ = false;
};

class SMD_HOST_API SMDVDevice : public VDeviceInterface {
public:
    // Analog-value report settings of one signal id (or of a template id that
    // stands for a group of them).
    struct BAOSetting {
        bool absEnable;
        float absDelta;
        bool percentEnable;
        float percentDelta;  // percent of the last reported value
        bool periodEnable;
        float periodMinutes;
        std::uint32_t lastReportTime;  // seconds since the epoch
        float lastReportValue;
    };

    SMDVDevice();
    ~SMDVDevice() override;

    bool IsSupportDevice(const std::string& type) const override;
    int InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config) override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outUsed) override;

    // slots 15, 16: inline; this kind of device has no children
    virtual std::shared_ptr<VDeviceInterface> GetChildVDevice(unsigned int /*index*/) { return {}; }
    virtual std::vector<std::shared_ptr<VDeviceInterface>> GetAllChildVDevices() { return {}; }
    // slots 17 to 22
    virtual int SendSP(int kind, const unsigned char* bytes, unsigned int length, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual double Get_SP_Value(unsigned int index, const std::string& name);

    // Host services, non-virtual.
    int SaveDeviceHistory(const unsigned char* bytes, unsigned int length);
    bool DoBatchCheckThreshold(std::vector<rule_value>& values);
    int CheckThreshold(const std::string& templateId, const std::string& alarmName, float value,
                       int flag);
    int CheckThresholdBool(int alarmLevel, const std::string& name, const std::string& signalId,
                           const std::string& valueText, const std::string& message, bool active,
                           unsigned short flag);
    int CheckAOReport(const std::string& signalId, float value);

    // The service seam this device forwards to: the controller's, or a silent
    // default while no controller is attached.
    HostServices& services() const;

    // Host-side setters, used by whoever plays the host (runner, tests).
    void SetDataId(std::uint32_t id) { dataId_ = id; }
    void AttachController(std::weak_ptr<SMDController> controller)
    {
        controller_ = std::move(controller);
    }

    bool dataReady_ = false;
    boost::posix_time::ptime lastRoundTime_;  // not-a-date-time until the first round
    std::uint16_t roundStatus_ = 0;
    std::uint8_t alarmDirty_ = 0;
    std::vector<rule_value> ruleValues_;
    std::map<std::string, BAOSetting> aoSettingMap_;
    std::map<std::string, int> alarmLevelMap_;
    std::map<std::string, float> alarmValueMap_;

protected:
    std::weak_ptr<SMDController> controller_;
    SMDVDevice* parent_ = nullptr;
};

class SMD_HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
             const Json::Value& config) override;

    // slots 23 to 30
    virtual int RefreshStatus();
    virtual int process(unsigned char* bytes, unsigned int length) = 0;
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, unsigned int length);
    virtual int SendParityData(const unsigned char* bytes, unsigned int length, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    int pollStep_ = 0;
    int baudRate_ = 9600;  // baud
};

// Modbus-RTU master device. Requests are never performed inside the request
// call: each one is queued, and the host's line loop takes it, performs it on
// the line, puts the reply words into responseRegs_ and calls
// process_payload, or calls on_error when the line failed.
class SMD_HOST_API SPModbus : public SMDSPDevice {
public:
    using tab_type = const std::uint16_t*;
    static constexpr int kMaxReadRegisters = 125;   // one Modbus read-holding request
    static constexpr int kMaxWriteRegisters = 123;  // one Modbus write-multiple request

    enum class RequestKind { ReadRegisters, WriteRegister, WriteRegisters };
    struct Request {
        RequestKind kind;
        int start;                          // first register
        int count;                          // registers read or written
        std::vector<std::uint16_t> values;  // values written
    };

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& config) override;
    int process(unsigned char* bytes, unsigned int length) override;

    // slots 31, 32
    virtual int process_payload(tab_type regs, unsigned int count) = 0;
    virtual int on_error()
    {
        std::fputs("SPModbus get error\n", stdout);
        std::fflush(stdout);
        return 0;
    }

    int modbus_read_registers(int start, int count);
    int modbus_write_register(int reg, int value);
    int modbus_write_registers(int start, int count, const unsigned short* values);

    // Host side of the request queue (safe from any thread).
    bool HasPendingRequest() const;
    std::size_t PendingRequestCount() const;
    void ClearPendingRequests();
    // Removes and returns the oldest queued request; the queue must not be empty.
    Request TakeRequest();
    // Puts the reply words of the request taken last into responseRegs_ and
    // hands them to process_payload; returns its result.
    int DeliverReply(const std::vector<std::uint16_t>& words);
    // The line failed for the request taken last: calls on_error.
    int FailRequest();

    std::array<std::uint16_t, kMaxReadRegisters> responseRegs_{};
    unsigned int responseCount_ = 0;
    bool modbusFlag_ = false;  // host option the driver switches on; this host ignores it

private:
    int queueRequest(Request request);

    mutable std::mutex queueMutex_;
    std::vector<Request> pending_;
};

class SMD_HOST_API SMDController {
public:
    explicit SMDController(std::shared_ptr<HostServices> services);
    HostServices& services() const { return *services_; }

private:
    std::shared_ptr<HostServices> services_;
};

class SMD_HOST_API Provider {
public:
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    virtual ~Provider();
};

class SMD_HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override;
    virtual VDeviceInterface* create() const = 0;
};

// Signature of the plug-in's exported entry.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
