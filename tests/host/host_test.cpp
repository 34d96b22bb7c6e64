// The host stand-in's own behaviour that devices and runners rely on.
#include "tests/support/device_fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(GetTtime, SevenBytesYearLittleEndianFirst)
{
    // 2024 is 0x07E8, so the low byte E8 comes first and 07 second; the other fields take one byte
    // each.
    const auto b = get_ttime(time_from_string("2024-03-07 09:05:02"));
    const std::array<unsigned char, 7> expected{0xE8, 0x07, 3, 7, 9, 5, 2};
    EXPECT_EQ(b, expected);
    const auto late = get_ttime(time_from_string("2099-12-31 23:59:59"));
    // 2099 is 0x0833: 0x33 + (0x08 << 8) = 51 + 2048.
    EXPECT_EQ(late[0] | (late[1] << 8), 2099);
    EXPECT_EQ(late[6], 59);
}

TEST(ModbusQueue, RequestsAreQueuedNotAnsweredAndTakenInOrder)
{
    DeviceFixture f;
    // 0 means only that the request was accepted; no register values come back from the call.
    EXPECT_EQ(f.dev->modbus_read_registers(0, 5), 0);
    const unsigned short values[2] = {7, 8};
    EXPECT_EQ(f.dev->modbus_write_registers(48, 2, values), 0);
    EXPECT_EQ(f.dev->PendingRequestCount(), 2u);
    // The host saw both requests, and nothing was answered yet.
    EXPECT_EQ(f.host->names(), (std::vector<std::string>{"read", "writeRegisters"}));
    const auto first = f.dev->TakeRequest();
    EXPECT_EQ(first.kind, SPModbus::RequestKind::ReadRegisters);
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(first.count, 5);
    const auto second = f.dev->TakeRequest();
    EXPECT_EQ(second.values, (std::vector<std::uint16_t>{7, 8}));
    EXPECT_FALSE(f.dev->HasPendingRequest());
    // Taking from an empty queue throws, so a caller has to ask HasPendingRequest first.
    EXPECT_THROW(f.dev->TakeRequest(), std::logic_error);
}

TEST(ModbusQueue, RequestsOneFrameCannotCarryAreRefused)
{
    DeviceFixture f;
    // As long as the largest count passed below, so the pointer is valid for that count even if
    // the check were to fail.
    const unsigned short values[124] = {};
    EXPECT_EQ(f.dev->modbus_read_registers(0, 0), -1);
    // A Modbus frame carries at most 125 registers in a read and 123 in a write, so 126 and 124
    // are the first counts too many.
    EXPECT_EQ(f.dev->modbus_read_registers(0, 126), -1);
    EXPECT_EQ(f.dev->modbus_write_registers(0, 124, values), -1);
    EXPECT_EQ(f.dev->modbus_write_registers(0, 0, values), -1);
    // 0x10000 is the first address that does not fit in 16 bits.
    EXPECT_EQ(f.dev->modbus_write_register(0x10000, 1), -1);
    EXPECT_FALSE(f.dev->HasPendingRequest());
    // A refused request is not reported to the host either.
    EXPECT_TRUE(f.host->calls().empty());
}

TEST(HostServices, DeviceWithoutControllerUsesSilentDefaults)
{
    velko dev;
    EXPECT_EQ(dev.SaveDeviceHistory(nullptr, 0), 0);
    EXPECT_FALSE(dev.DoBatchCheckThreshold(dev.ruleValues_));
    // Starts at a value other than 0, so the check below shows that the call wrote it.
    int used = 5;
    // The qualified name calls the base class's version directly, past the override in velko.
    EXPECT_EQ(dev.SMDVDevice::DeviceIoControl(1, nullptr, 0, nullptr, 0, used), -1);
    EXPECT_EQ(used, 0);
}

TEST(HostServices, ServiceCallsReachTheControllerSeamInOrder)
{
    DeviceFixture f;
    const unsigned char rec[3] = {1, 2, 3};
    f.dev->SendSP(5156, rec, 3, false);
    f.dev->SaveDeviceHistory(rec, 3);
    f.dev->CheckThresholdBool(2, "A相电压", "SIG001", "230", "m", true, 1);
    const auto calls = f.host->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "sendSP");
    // The arguments are recorded as text, with the record given by its length, 3; the bytes
    // themselves are compared through the bytes field.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"5156", "3", "false"}));
    EXPECT_EQ(calls[1].bytes, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(calls[2].args,
              (std::vector<std::string>{"2", "A相电压", "SIG001", "230", "m", "true", "1"}));
}

}  // namespace
