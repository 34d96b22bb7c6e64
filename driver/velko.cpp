/*
 * Describes the device's serial line to the host, refuses reconfiguration from inside its own
 * alarm evaluation, and gives other threads locked reads of the write outcome and poll step.
 */
#include "driver/velko.h"

velko::velko()
{
    deviceType_ = "velko";
    baudRate_ = kLineSpeed;
    modbusFlag_ = true;
}

void velko::RunCheckThreshold() {}

int velko::InitSetting(const Json::Value& config)
{
    if (refuseReentrantSetting()) {
        return kSettingRefused;
    }
    // Follows the refusal check, so a refused call leaves the record untouched.
    stampDataId();
    return VelkoBase::InitSetting(config);
}

int velko::WriteResult() const
{
    base::RankedGuard lock(stateMutex_, driver::kStateLock);
    return writeResult_;
}

int velko::WriteExpect() const
{
    base::RankedGuard lock(stateMutex_, driver::kStateLock);
    return writeExpect_;
}

int velko::PollStep() const
{
    base::RankedGuard lock(stateMutex_, driver::kStateLock);
    return pollStep_;
}

VDeviceInterface* velkoProvider::create() const
{
    return new velko();
}
