// The lock order of a device, checked: the held-rank record on its own, a
// wrong order ending the process with a line naming both locks, and the
// device's own paths (rounds of both alarm modes, reconfiguration, 801 and
// 803 from inside the host services a round calls) keeping to the order.
// Built against the driver core with the checks compiled in, in every build.
#include "driver/lock_order.h"
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

static_assert(VELKO_CHECK_LOCK_RANKS, "this suite runs with the lock ranks checked");

namespace {

constexpr base::LockRank kLow{1, "low"};
constexpr base::LockRank kMiddle{2, "middle"};
constexpr base::LockRank kHigh{3, "high"};

// One step on a thread's held ranks, and the held rank that would then
// forbid waiting for `next` (null: next may be taken).
struct Op {
    enum Kind { Push, Remove } kind;
    const base::LockRank* rank;
};
struct HeldCase {
    const char* what;
    std::vector<Op> ops;
    const base::LockRank* next;
    const base::LockRank* blocking;
};

TEST(HeldRanks, ForbidWaitingForARankNotAboveEveryHeldOne)
{
    using K = Op::Kind;
    const HeldCase cases[] = {
        {"nothing held", {}, &kLow, nullptr},
        {"rising", {{K::Push, &kLow}, {K::Push, &kMiddle}}, &kHigh, nullptr},
        {"below the one held", {{K::Push, &kMiddle}}, &kLow, &kMiddle},
        {"the same rank again", {{K::Push, &kMiddle}}, &kMiddle, &kMiddle},
        {"the highest of several is named",
         {{K::Push, &kLow}, {K::Push, &kHigh}},
         &kMiddle,
         &kHigh},
        // A try_lock out of order is recorded: what it holds still counts.
        {"taken without waiting, out of order",
         {{K::Push, &kHigh}, {K::Push, &kLow}},
         &kMiddle,
         &kHigh},
        {"released", {{K::Push, &kHigh}, {K::Remove, &kHigh}}, &kLow, nullptr},
        // Released out of the order taken (a unique lock let go early).
        {"released first of two",
         {{K::Push, &kLow}, {K::Push, &kMiddle}, {K::Remove, &kLow}},
         &kLow,
         &kMiddle},
        {"taken twice, released once",
         {{K::Push, &kMiddle}, {K::Push, &kMiddle}, {K::Remove, &kMiddle}},
         &kLow,
         &kMiddle},
    };
    for (const HeldCase& c : cases) {
        base::HeldRanks held;
        for (const Op& op : c.ops) {
            if (op.kind == K::Push) {
                ASSERT_TRUE(held.push(*op.rank)) << c.what;
            } else {
                held.remove(*op.rank);
            }
        }
        EXPECT_EQ(held.blocking(*c.next), c.blocking) << c.what;
    }
}

TEST(HeldRanks, RefuseMoreThanTheirCapacity)
{
    base::HeldRanks held;
    for (std::size_t i = 0; i < base::HeldRanks::kCapacity; ++i) {
        ASSERT_TRUE(held.push(kLow));
    }
    EXPECT_FALSE(held.push(kLow));
    EXPECT_EQ(held.size(), base::HeldRanks::kCapacity);
}

TEST(RankedLock, InOrderAndTryLockOutOfOrderRun)
{
    std::mutex low;
    std::mutex high;
    {
        base::RankedLock a(low, kLow);
        base::RankedLock b(high, kHigh);
        EXPECT_TRUE(a.owns_lock() && b.owns_lock());
    }
    {
        base::RankedLock b(high, kHigh);
        base::RankedLock a(low, kLow, std::try_to_lock);
        EXPECT_TRUE(a.owns_lock());
    }
    // Let go and taken again: nothing of the earlier locks is still held.
    base::RankedLock b(high, kHigh);
    b.unlock();
    base::RankedLock a(low, kLow);
    b.lock();
    EXPECT_TRUE(b.owns_lock());
}

using LockOrderDeathTest = testing::Test;

// The device's ranks taken in the wrong order, pair by pair.
TEST_F(LockOrderDeathTest, AWrongOrderEndsTheProcessNamingBothLocks)
{
    const std::pair<const base::LockRank*, const base::LockRank*> wrong[] = {
        {&driver::kStateLock, &driver::kRecordLock},
        {&driver::kRecordLock, &driver::kEvaluationLock},
        {&driver::kRecordLock, &driver::kSnapshotTextLock},
        {&driver::kSnapshotSourceLock, &driver::kRecordLock},
        {&driver::kStateLock, &driver::kSnapshotSourceLock},
        {&driver::kRecordLock, &driver::kRecordLock},
    };
    for (const auto& w : wrong) {
        const std::string expected = std::string("lock order: ") + w.second->name +
                                     " .rank [0-9]+. taken while " + w.first->name +
                                     " .rank [0-9]+. is held";
        EXPECT_DEATH(
            {
                std::mutex first;
                std::mutex second;
                base::RankedGuard a(first, *w.first);
                base::RankedGuard b(second, *w.second);
            },
            expected)
            << w.first->name << " then " << w.second->name;
    }
}

// A host service that asks for the snapshot text while its caller holds
// recordMutex_ would wait for itself once another thread holds the text
// lock and waits for recordMutex_: the check ends it at once.
TEST_F(LockOrderDeathTest, The801TextUnderRecordMutexIsAWrongOrder)
{
    EXPECT_DEATH(
        {
            DeviceFixture f;
            base::RankedGuard lock(f.dev->recordMutex_, driver::kRecordLock);
            std::vector<char> out(1 << 16);
            int used = 0;
            f.dev->DeviceIoControl(control::kSnapshotTextCode, nullptr, 0, out.data(),
                                   static_cast<int>(out.size()), used);
        },
        "lock order: snapshot text lock .rank 2. taken while recordMutex_ .rank 3. is held");
}

RegisterValue phaseAVolts(std::uint16_t v)
{
    return [v](int reg) { return reg == 0x0100 ? v : std::uint16_t{1}; };
}

Json::Value thresholdConfig(const char* id)
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = "5";
    Json::Value& rule = config["thresholdSetting"]["a"];
    rule["ID"] = id;
    rule["SignalName"] = "A相电压";
    rule["UpValue"] = "230";
    rule["UpReconverValue"] = "225";
    rule["UpAlarmLevel"] = "2";
    return config;
}

// Every path of the device that nests its locks, with a host that calls back
// into it from every service: the process would end on a wrong order.
TEST(DeviceLockOrder, EveryNestingPathKeepsToTheOrder)
{
    DeviceFixture f;
    StdoutCapture out;
    std::vector<char> text(1 << 16);
    int callbacks = 0;
    f.host->onCall = [&](const std::string& service) {
        if (service != "checkThresholdBool" && service != "checkThreshold" && service != "sendSP") {
            return;
        }
        ++callbacks;
        int used = 0;
        EXPECT_EQ(f.dev->DeviceIoControl(control::kSnapshotTextCode, nullptr, 0, text.data(),
                                         static_cast<int>(text.size()), used),
                  0);
        f.dev->DeviceIoControl(control::kSnapshotAddressCode, nullptr, 0, text.data(),
                               static_cast<int>(text.size()), used);
        f.dev->DeviceIoControl(control::kWriteOutcomeCode, nullptr, 0, text.data(),
                               static_cast<int>(text.size()), used);
        EXPECT_THROW(f.dev->Get_Value(0, "A相电压"), std::out_of_range);
    };

    // Mode 5: a rule raised, then dropped by a reconfiguration (cleared
    // through the host under evalMutex_), then loaded again.
    ASSERT_EQ(f.dev->InitSetting(thresholdConfig("OLD")), 0);
    f.runRound(phaseAVolts(2400));
    ASSERT_EQ(f.dev->InitSetting(thresholdConfig("NEW")), 0);
    f.runRound(phaseAVolts(2400));

    // Mode 1, with a name the snapshot lacks (a member added under
    // recordMutex_), and a cache reload.
    Json::Value ruleFile(Json::objectValue);
    ruleFile["appSetting"]["b_mode"] = "1";
    ASSERT_EQ(f.dev->InitSetting(ruleFile), 0);
    f.dev->alarmSignalIdMap_["A相电压"] = {"SIG000001", "A"};
    f.dev->alarmSignalIdMap_["没有这个名字"] = {"SIG000002", "none"};
    f.runRound(phaseAVolts(2300));
    const velko_Data_t record = f.dev->RecordCopy();
    ASSERT_TRUE(f.dev->LoadFromCache(reinterpret_cast<const unsigned char*>(&record),
                                     static_cast<int>(sizeof record)));

    // The host was called back from inside rounds of both modes.
    EXPECT_GE(callbacks, 6);
    EXPECT_FALSE(f.host->callsNamed("checkThresholdBool").empty());
    EXPECT_FALSE(f.host->callsNamed("checkThreshold").empty());
}

}  // namespace
