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
    stampDataId();
    return VelkoBase::InitSetting(config);
}

int velko::WriteResult() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return writeResult_;
}

int velko::WriteExpect() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return writeExpect_;
}

int velko::PollStep() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return pollStep_;
}

VDeviceInterface* velkoProvider::create() const
{
    return new velko();
}
