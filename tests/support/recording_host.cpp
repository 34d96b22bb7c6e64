/*
 * Turns each service call a device makes into a HostCall with its arguments as text, then gives
 * the caller a preset answer. The service methods go through record(), which appends to the shared
 * list, throws if the test asked for that name, and otherwise runs the onCall hook. Whatever a
 * service does after record(), such as adding a rule value or running ioControl, is therefore
 * skipped when the call is made to throw. The list and the throwing names share one mutex, and
 * readers get copies.
 */
#include "tests/support/recording_host.h"

#include <algorithm>
#include <sstream>

namespace {
// Default stream formatting keeps six significant digits and drops trailing zeros: 5.0f becomes
// "5" and 230.1234f becomes "230.123", so expected arguments must be written that way.
std::string text(float v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}
}  // namespace

std::vector<HostCall> RecordingHost::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingHost::names() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
        out.push_back(c.name);
    }
    return out;
}

std::vector<HostCall> RecordingHost::callsNamed(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const HostCall& c) { return c.name == name; });
    return out;
}

void RecordingHost::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the calls go; names given to throwOn() stay in force, so a cleared host still throws
    // for them.
    calls_.clear();
}

void RecordingHost::throwOn(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    throwing_.push_back(name);
}

void RecordingHost::record(HostCall call)
{
    bool fail = false;
    {
        // The lock ends with this block, before the hook runs: a hook that calls back into the
        // device can reach record() again on the same thread, and locking this non-recursive mutex
        // twice would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        fail = std::find(throwing_.begin(), throwing_.end(), call.name) != throwing_.end();
        // Stored before the throw below, so a failing call still shows up in calls().
        calls_.push_back(call);
    }
    if (fail) {
        throw std::runtime_error(call.name + " failed");
    }
    if (onCall) {
        onCall(call.name);
    }
}

void RecordingHost::refreshStatus(SMDSPDevice&)
{
    record({"refreshStatus", {}, {}});
}
void RecordingHost::reset(SMDSPDevice&)
{
    record({"reset", {}, {}});
}
int RecordingHost::openPort(SMDSPDevice&)
{
    record({"openPort", {}, {}});
    return 0;
}

void RecordingHost::modbusRequest(SPModbus&, const SPModbus::Request& r)
{
    HostCall c;
    switch (r.kind) {
    case SPModbus::RequestKind::ReadRegisters:
        c.name = "read";
        c.args = {std::to_string(r.start), std::to_string(r.count)};
        break;
    case SPModbus::RequestKind::WriteRegister:
        c.name = "writeRegister";
        // at(0) throws std::out_of_range for a single write without a value, before anything is
        // recorded.
        c.args = {std::to_string(r.start), std::to_string(r.values.at(0))};
        break;
    case SPModbus::RequestKind::WriteRegisters:
        c.name = "writeRegisters";
        // The count comes from the request, and the values follow it: start 10 with values 7 and 8
        // and a count of 2 gives "10", "2", "7", "8".
        c.args = {std::to_string(r.start), std::to_string(r.count)};
        for (auto v : r.values) {
            c.args.push_back(std::to_string(v));
        }
        break;
    }
    record(c);
}

int RecordingHost::initSetting(SPModbus&, const Json::Value& config)
{
    record({"initSetting", {config.toStyledString()}, {}});
    return initSettingResult;
}

int RecordingHost::sendSP(SMDVDevice&, int kind, const unsigned char* bytes, unsigned int length,
                          bool flag)
{
    record({"sendSP",
            {std::to_string(kind), std::to_string(length), flag ? "true" : "false"},
            std::vector<unsigned char>(bytes, bytes + length)});
    return 0;
}

int RecordingHost::saveDeviceHistory(SMDVDevice&, const unsigned char* bytes, unsigned int length)
{
    record({"saveDeviceHistory",
            {std::to_string(length)},
            std::vector<unsigned char>(bytes, bytes + length)});
    return 0;
}

bool RecordingHost::doBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>& values)
{
    record({"doBatchCheckThreshold", {std::to_string(values.size())}, {}});
    return batchResult;
}

int RecordingHost::checkThreshold(SMDVDevice& dev, const std::string& templateId,
                                  const std::string& alarmName, float value, int flag)
{
    record({"checkThreshold", {templateId, alarmName, text(value), std::to_string(flag)}, {}});
    // Runs after record(), so an onCall hook does not yet see this entry in ruleValues_.
    if (addRuleValueOnCheck) {
        dev.ruleValues_.push_back(rule_value{templateId, text(value), 1, true});
    }
    return 0;
}

int RecordingHost::checkThresholdBool(SMDVDevice& dev, int alarmLevel, const std::string& name,
                                      const std::string& signalId, const std::string& valueText,
                                      const std::string& message, bool active, unsigned short flag)
{
    record({"checkThresholdBool",
            {std::to_string(alarmLevel), name, signalId, valueText, message,
             active ? "true" : "false", std::to_string(flag)},
            {}});
    if (addRuleValueOnCheck) {
        dev.ruleValues_.push_back(rule_value{signalId, valueText, alarmLevel, active});
    }
    return 0;
}

int RecordingHost::checkAOReport(SMDVDevice&, const std::string& signalId, float value)
{
    record({"checkAOReport", {signalId, text(value)}, {}});
    return 0;
}

int RecordingHost::deviceIoControl(SMDVDevice&, int code, const void* in, int inLen, void* out,
                                   int outLen, int& outUsed)
{
    record({"deviceIoControl",
            {std::to_string(code), std::to_string(inLen), std::to_string(outLen)},
            {}});
    // Only the code and the two lengths are recorded; the buffers themselves are seen by the
    // handler alone, which also sets outUsed.
    if (ioControl) {
        return ioControl(code, in, inLen, out, outLen, outUsed);
    }
    return -1;
}
