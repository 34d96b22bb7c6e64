/*
 * Supplies the default behaviour behind the device classes: most calls a device makes resolve a
 * service object through its controller and are forwarded there, or end in a do-nothing default
 * when no controller is alive. Modbus traffic runs through a queue instead. A request method
 * checks its arguments, queues the request and notifies the services; the host side later takes
 * the oldest request, performs it, and reports back with either the reply words or a failure. The
 * queue has its own mutex, but the reply buffer has none, so replies must be delivered from one
 * thread at a time.
 */
#include "host_services.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

// The year is split low byte first: 2024 is 0x07E8, so out[0] is 0xE8 and out[1] is 0x07.
// Fractions of a second are dropped.
std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& t)
{
    std::array<unsigned char, 7> out{};
    // Not-a-date-time and the infinities have no calendar fields to split, so they give seven zero
    // bytes. Month 0 cannot occur in a real date, which keeps this result distinguishable.
    if (t.is_special()) {
        return out;
    }
    const auto date = t.date();
    const auto tod = t.time_of_day();
    const auto year = static_cast<unsigned int>(date.year());
    out[0] = static_cast<unsigned char>(year & 0xFFu);
    out[1] = static_cast<unsigned char>((year >> 8) & 0xFFu);
    out[2] = static_cast<unsigned char>(date.month().as_number());
    out[3] = static_cast<unsigned char>(date.day().as_number());
    out[4] = static_cast<unsigned char>(tod.hours());
    out[5] = static_cast<unsigned char>(tod.minutes());
    out[6] = static_cast<unsigned char>(tod.seconds());
    return out;
}

// ---------------------------------------------------------------- HostServices

namespace {
// One instance shared by all devices without a live controller. It is built on first use and lasts
// until program exit, so handing out a reference is fine.
HostServices& silentServices()
{
    static HostServices services;
    return services;
}
}  // namespace

HostServices::~HostServices() = default;
void HostServices::refreshStatus(SMDSPDevice&) {}
void HostServices::reset(SMDSPDevice&) {}
int HostServices::openPort(SMDSPDevice&)
{
    return 0;
}
int HostServices::closePort(SMDSPDevice&)
{
    return 0;
}
void HostServices::modbusRequest(SPModbus&, const SPModbus::Request&) {}
int HostServices::initSetting(SPModbus&, const Json::Value&)
{
    return 0;
}
int HostServices::sendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool)
{
    return 0;
}
int HostServices::saveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int)
{
    return 0;
}
bool HostServices::doBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>&)
{
    return false;
}
int HostServices::checkThreshold(SMDVDevice&, const std::string&, const std::string&, float, int)
{
    return 0;
}
int HostServices::checkThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                     const std::string&, const std::string&, bool, unsigned short)
{
    return 0;
}
int HostServices::checkAOReport(SMDVDevice&, const std::string&, float)
{
    return 0;
}
int HostServices::deviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int& outUsed)
{
    // Set even on failure, so that a caller reading the output length after -1 finds zero bytes
    // rather than a stale count.
    outUsed = 0;
    return -1;
}

SMDController::SMDController(std::shared_ptr<HostServices> services)
    : services_(std::move(services))
{
    // Rejected here because services() dereferences the pointer without a check on every forwarded
    // call.
    if (!services_) {
        throw std::invalid_argument("SMDController needs host services");
    }
}

// ----------------------------------------------------------- VDeviceInterface

VDeviceInterface::~VDeviceInterface() = default;

// Throws for every index and name, so a device without its own override has no readable values.
double VDeviceInterface::Get_Value(unsigned int, const std::string&) const
{
    throw std::out_of_range("数据未就绪");
}
bool VDeviceInterface::LoadFromCache(const unsigned char*, int)
{
    return false;
}
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& outUsed)
{
    outUsed = 0;
    return -1;
}
void VDeviceInterface::RoundDone() {}
void VDeviceInterface::Reset() {}
int VDeviceInterface::InitV(SMDVDevice*, unsigned int dataId, const Json::Value&)
{
    dataId_ = dataId;
    return 0;
}
int VDeviceInterface::Init(std::weak_ptr<SMDController>, unsigned int dataId, const Json::Value&)
{
    dataId_ = dataId;
    return 0;
}
int VDeviceInterface::InitSetting(const Json::Value&)
{
    return 0;
}
// A plain comparison: a device whose type is still empty matches an empty request here, which the
// SMDVDevice override rules out.
bool VDeviceInterface::IsSupportDevice(const std::string& type) const
{
    return type == deviceType_;
}

// ----------------------------------------------------------------- SMDVDevice

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// The controller is held only weakly, so the lookup is repeated on each call and falls back to the
// silent services once the controller is gone. The temporary lock ends on return, so the caller
// relies on another owner keeping the services alive while it uses the reference.
HostServices& SMDVDevice::services() const
{
    if (auto controller = controller_.lock()) {
        return controller->services();
    }
    return silentServices();
}

bool SMDVDevice::IsSupportDevice(const std::string& type) const
{
    return !deviceType_.empty() && type == deviceType_;
}
// Keeps the parent as a plain pointer without owning it. No controller is taken from the parent,
// so calls stay silent until one is attached.
int SMDVDevice::InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value&)
{
    parent_ = parent;
    dataId_ = dataId;
    return 0;
}
int SMDVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outUsed)
{
    return services().deviceIoControl(*this, code, in, inLen, out, outLen, outUsed);
}
int SMDVDevice::SendSP(int kind, const unsigned char* bytes, unsigned int length, bool flag)
{
    return services().sendSP(*this, kind, bytes, length, flag);
}
int SMDVDevice::SendDelayData(int)
{
    return 0;
}
int SMDVDevice::SendDoData(int, char)
{
    return -1;
}  // no digital outputs
int SMDVDevice::ReadDi(int)
{
    return -1;
}  // no digital inputs
float SMDVDevice::ReadAi(int)
{
    return 0.0F;
}
// Goes through the virtual Get_Value, so a device that overrides only that one answers both calls,
// including its exceptions.
double SMDVDevice::Get_SP_Value(unsigned int index, const std::string& name)
{
    return Get_Value(index, name);
}
int SMDVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned int length)
{
    return services().saveDeviceHistory(*this, bytes, length);
}
bool SMDVDevice::DoBatchCheckThreshold(std::vector<rule_value>& values)
{
    return services().doBatchCheckThreshold(*this, values);
}
int SMDVDevice::CheckThreshold(const std::string& templateId, const std::string& alarmName,
                               float value, int flag)
{
    return services().checkThreshold(*this, templateId, alarmName, value, flag);
}
int SMDVDevice::CheckThresholdBool(int alarmLevel, const std::string& name,
                                   const std::string& signalId, const std::string& valueText,
                                   const std::string& message, bool active, unsigned short flag)
{
    return services().checkThresholdBool(*this, alarmLevel, name, signalId, valueText, message,
                                         active, flag);
}
int SMDVDevice::CheckAOReport(const std::string& signalId, float value)
{
    return services().checkAOReport(*this, signalId, value);
}

// ---------------------------------------------------------------- SMDSPDevice

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset()
{
    services().reset(*this);
}
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value&)
{
    controller_ = std::move(controller);
    dataId_ = dataId;
    return 0;
}
int SMDSPDevice::RefreshStatus()
{
    // The service returns nothing, so the 0 below says only that the call was made.
    services().refreshStatus(*this);
    return 0;
}
bool SMDSPDevice::IsProcessing()
{
    return false;
}
bool SMDSPDevice::IsStalled()
{
    return false;
}
int SMDSPDevice::SendData(const unsigned char*, unsigned int)
{
    return -1;
}
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity)
{
    return -1;
}
int SMDSPDevice::OpenPort()
{
    return services().openPort(*this);
}
int SMDSPDevice::ClosePort()
{
    return services().closePort(*this);
}

// ------------------------------------------------------------------- SPModbus

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& config)
{
    return services().initSetting(*this, config);
}

// Raw frames never reach this host's devices: its line loop decodes Modbus
// itself and hands over register words.
int SPModbus::process(unsigned char*, unsigned int)
{
    return 0;
}

// Returns 0 once the request is queued, which says nothing about its outcome on the line.
int SPModbus::queueRequest(Request request)
{
    {
        // The lock ends before the notification. The mutex is not recursive, so a service that
        // asked for the pending count from inside the call would otherwise deadlock. A copy is
        // queued because another thread may take the entry before the notification has finished
        // reading the request.
        std::lock_guard<std::mutex> lock(queueMutex_);
        pending_.push_back(request);
    }
    services().modbusRequest(*this, request);
    return 0;
}

// Accepts 1 to 125 registers; a refused call returns -1 with nothing queued and no notification.
int SPModbus::modbus_read_registers(int start, int count)
{
    if (count < 1 || count > kMaxReadRegisters || start < 0 || start > 0xFFFF) {
        return -1;
    }
    return queueRequest(Request{RequestKind::ReadRegisters, start, count, {}});
}

int SPModbus::modbus_write_register(int reg, int value)
{
    if (reg < 0 || reg > 0xFFFF) {
        return -1;
    }
    // Only the low 16 bits are kept: -1 is written as 0xFFFF, and 65536 becomes 0.
    return queueRequest(
        Request{RequestKind::WriteRegister, reg, 1, {static_cast<std::uint16_t>(value & 0xFFFF)}});
}

int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values)
{
    if (count < 1 || count > kMaxWriteRegisters || start < 0 || start > 0xFFFF ||
        values == nullptr) {
        return -1;
    }
    // The words are copied into the request, so the caller may reuse its buffer as soon as this
    // returns.
    return queueRequest(Request{RequestKind::WriteRegisters, start, count,
                                std::vector<std::uint16_t>(values, values + count)});
}

// A snapshot only: with several threads taking requests, a true result does not guarantee that a
// following TakeRequest finds one.
bool SPModbus::HasPendingRequest() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return !pending_.empty();
}

std::size_t SPModbus::PendingRequestCount() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return pending_.size();
}

void SPModbus::ClearPendingRequests()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    pending_.clear();
}

// The empty check and the removal share one lock, so two threads cannot take the same request.
// Taking from the front keeps the order of queueing.
SPModbus::Request SPModbus::TakeRequest()
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (pending_.empty()) {
        throw std::logic_error("no Modbus request is pending");
    }
    Request r = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return r;
}

int SPModbus::DeliverReply(const std::vector<std::uint16_t>& words)
{
    // Checked before anything is written, so an oversized reply (more than 125 words) leaves the
    // previous registers and count intact.
    if (words.size() > responseRegs_.size()) {
        throw std::length_error("Modbus reply longer than one read");
    }
    // Clears leftovers of a longer earlier reply: after 10 words and then 3, registers 3 to 9 read
    // 0 instead of old values.
    responseRegs_.fill(0);
    std::copy(words.begin(), words.end(), responseRegs_.begin());
    responseCount_ = static_cast<unsigned int>(words.size());
    return process_payload(responseRegs_.data(), responseCount_);
}

// Leaves responseRegs_ and responseCount_ as the last delivered reply set them, so a handler must
// not take them for fresh data.
int SPModbus::FailRequest()
{
    return on_error();
}

// ------------------------------------------------------------------ providers

Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
