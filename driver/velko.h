// The three-phase meter device and its provider.
#pragma once

#include "acquisition/velko_record.h"
#include "control/control_codes.h"
#include "driver/uni_data_device.h"
#include "host/smd_host.h"
#include "presentation/snapshot.h"
#include "presentation/snapshot_text.h"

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
    int writeExpect_ = -1;  // what the next write acknowledgement must carry

private:
    // The text code 801 hands out, made at most once per change of the
    // snapshot and copied out until the next: a rebuild, or members gained
    // (a mode-1 round adds a null member for a name the snapshot lacks, and
    // so may a reader of the live object). A snapshot of the 84 keys alone
    // has its text made from the record it was built from, with no lock of
    // the snapshot held; any other is written from valueJson_ under
    // recordMutex_. A device that overrides GenJsonData and writes valueJson_
    // itself must publish its record and count its change as it does.
    int snapshotText(void* out, int outLen, int& outUsed);

    velko_snapshot::SnapshotSlots snapshotSlots_;

    // What the last rebuild made, for the text: its record, the count of
    // snapshot changes it left, and the members the snapshot then had.
    // Guarded by sourceMutex_, which a rebuild takes under recordMutex_ to
    // publish and 801 alone to copy; no other lock is taken while it is held.
    std::mutex sourceMutex_;
    velko_Data_t sourceRecord_{};
    std::uint64_t sourceChanges_ = 0;  // 0: no rebuild yet
    Json::ArrayIndex sourceMembers_ = 0;

    // Thread rule: textMutex_ is taken by 801 callers alone, before
    // recordMutex_ or sourceMutex_; it guards the text and what it was made
    // from. The polling thread never takes it, so it never waits while a
    // text is made or copied out.
    std::mutex textMutex_;
    velko_snapshot::TextWriter textWriter_;
    velko_snapshot::RecordTextWriter recordTextWriter_;
    std::string snapshotText_;
    bool textMade_ = false;
    std::uint64_t textChanges_ = 0;  // snapshotChanges_ when the text was made
    Json::ArrayIndex textMembers_ = 0;
};

class velkoProvider : public SMDSPDeviceProvider {
public:
    VDeviceInterface* create() const override;
};

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
