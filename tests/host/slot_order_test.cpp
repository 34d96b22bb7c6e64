// Pins the vtable slot of every virtual operation a host calls on a device:
// the order is the binary contract between the host and every plug-in.
#include "driver/velko.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// Slot index of a virtual member function, read from its pointer-to-member
// representation (Itanium C++ ABI; the ARM variant keeps the virtual flag in
// the adjustment word instead of the pointer word).
template <typename PMF>
std::ptrdiff_t slotOf(PMF pmf)
{
    static_assert(sizeof(PMF) == 2 * sizeof(std::ptrdiff_t), "Itanium-style member pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &pmf, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    EXPECT_EQ(words[1] & 1, 1) << "not a virtual function";
    return words[0] / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual function";
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

TEST(SlotOrder, DeviceOperationsSitInTheHostSlots)
{
    using V = VDeviceInterface;
    EXPECT_EQ(slotOf(&V::Get_Value), 0);
    EXPECT_EQ(slotOf(static_cast<bool (V::*)(const std::string&)>(&V::LoadFromCache)), 1);
    EXPECT_EQ(slotOf(static_cast<bool (V::*)(const unsigned char*, int)>(&V::LoadFromCache)), 2);
    EXPECT_EQ(slotOf(&V::DataId), 3);
    EXPECT_EQ(slotOf(&V::DeviceType), 4);
    EXPECT_EQ(slotOf(&V::DeviceIoControl), 5);
    EXPECT_EQ(slotOf(&V::RoundDone), 6);
    EXPECT_EQ(slotOf(&V::UseControllerDb), 7);
    // slots 8 and 9: the complete and the deleting destructor
    EXPECT_EQ(slotOf(&V::Reset), 10);
    EXPECT_EQ(slotOf(&V::InitV), 11);
    EXPECT_EQ(slotOf(&V::Init), 12);
    EXPECT_EQ(slotOf(&V::InitSetting), 13);
    EXPECT_EQ(slotOf(&V::IsSupportDevice), 14);

    EXPECT_EQ(slotOf(&SMDVDevice::GetChildVDevice), 15);
    EXPECT_EQ(slotOf(&SMDVDevice::GetAllChildVDevices), 16);
    EXPECT_EQ(slotOf(&SMDVDevice::SendSP), 17);
    EXPECT_EQ(slotOf(&SMDVDevice::SendDelayData), 18);
    EXPECT_EQ(slotOf(&SMDVDevice::SendDoData), 19);
    EXPECT_EQ(slotOf(&SMDVDevice::ReadDi), 20);
    EXPECT_EQ(slotOf(&SMDVDevice::ReadAi), 21);
    EXPECT_EQ(slotOf(&SMDVDevice::Get_SP_Value), 22);

    EXPECT_EQ(slotOf(&SMDSPDevice::RefreshStatus), 23);
    EXPECT_EQ(slotOf(&SMDSPDevice::process), 24);
    EXPECT_EQ(slotOf(&SMDSPDevice::IsProcessing), 25);
    EXPECT_EQ(slotOf(&SMDSPDevice::IsStalled), 26);
    EXPECT_EQ(slotOf(&SMDSPDevice::SendData), 27);
    EXPECT_EQ(slotOf(&SMDSPDevice::SendParityData), 28);
    EXPECT_EQ(slotOf(&SMDSPDevice::OpenPort), 29);
    EXPECT_EQ(slotOf(&SMDSPDevice::ClosePort), 30);

    EXPECT_EQ(slotOf(&SPModbus::process_payload), 31);
    EXPECT_EQ(slotOf(&SPModbus::on_error), 32);

    EXPECT_EQ(slotOf(&VelkoBase::RunCheckThreshold), 33);
    EXPECT_EQ(slotOf(&VelkoBase::GenJsonData), 34);
}

TEST(SlotOrder, VelkoOverridesKeepTheirSlots)
{
    EXPECT_EQ(slotOf(&velko::Get_Value), 0);
    EXPECT_EQ(slotOf(&velko::DeviceIoControl), 5);
    EXPECT_EQ(slotOf(&velko::InitSetting), 13);
    EXPECT_EQ(slotOf(&velko::RefreshStatus), 23);
    EXPECT_EQ(slotOf(&velko::process_payload), 31);
    EXPECT_EQ(slotOf(&velko::RunCheckThreshold), 33);
    EXPECT_EQ(slotOf(&velko::GenJsonData), 34);
}

TEST(SlotOrder, ProviderCreateFollowsTheTwoDestructors)
{
    EXPECT_EQ(slotOf(&SMDSPDeviceProvider::create), 2);
    EXPECT_EQ(slotOf(&velkoProvider::create), 2);
}

}  // namespace
