// The three-phase meter device and its provider.
#pragma once

#include "acquisition/velko_record.h"
#include "control/control_codes.h"
#include "driver/uni_data_device.h"
#include "host/smd_host.h"
#include "presentation/snapshot.h"
#include "presentation/snapshot_text_cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kVelkoDataKind = 5156;  // the host's data kind of this record

using VelkoBase = UniDataDevice<velko_Data_t, SPModbus, kVelkoDataKind>;

class velko : public VelkoBase {
public:
    static constexpr int kLineSpeed = 9600;  // baud

    velko();

    double Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outUsed) override;
    int InitSetting(const Json::Value& config) override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type regs, unsigned int count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

    // Thread-safe reads of the write outcome, for observers on other threads.
    int WriteResult() const;
    int WriteExpect() const;
    int PollStep() const;

    int writeResult_ = control::kWriteNone;  // or kWriteAcknowledged, kWriteFailed
    int writeExpect_ = -1;                   // what the next write acknowledgement must carry

protected:
    // The members the last rebuild wrote, while they stand, for the round
    // that rebuild was of.
    alarms::PlacedMembers placedSnapshotMembers() const override;

private:
    presentation::SnapshotSlots snapshotSlots_;
    // The round whose rebuild resolved snapshotSlots_ last (0: none yet);
    // guarded by recordMutex_. A device that overrides GenJsonData and
    // replaces valueJson_ has its rules read by name.
    std::uint64_t placedRound_ = 0;
    // The text code 801 hands out. A device that overrides GenJsonData and
    // writes valueJson_ itself must publish its record to it and count its
    // change as it does.
    presentation::SnapshotTextCache textCache_{
        recordMutex_,
        valueJson_,
        snapshotChanges_,
        {driver::kSnapshotTextLock, driver::kRecordLock, driver::kSnapshotSourceLock}};
};

class velkoProvider : public SMDSPDeviceProvider {
public:
    VDeviceInterface* create() const override;
};

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
