// The three-phase meter device and its provider.
#pragma once

#include "acquisition/velko_record.h"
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

    int writeResult_ = -1;  // -1 none yet or pending, 1 acknowledged, 3 failed
    int writeExpect_ = -1;  // what the next write acknowledgement must carry

private:
    // The text code 801 hands out, made from valueJson_ at most once per
    // rebuild and copied out until the next one. It is made anew when the
    // snapshot has been rebuilt or has gained members since (a mode-1 round
    // adds a null member for a name the snapshot lacks). A device that
    // overrides GenJsonData and writes valueJson_ itself must count its
    // change in snapshotBuilds_. All of these are guarded by recordMutex_.
    int snapshotText(void* out, int outLen, int& outUsed);

    velko_snapshot::SnapshotSlots snapshotSlots_;
    velko_snapshot::TextWriter textWriter_;
    std::string snapshotText_;
    std::uint64_t snapshotBuilds_ = 0;
    bool textMade_ = false;
    std::uint64_t textBuild_ = 0;
    Json::ArrayIndex textMembers_ = 0;
};

class velkoProvider : public SMDSPDeviceProvider {
public:
    VDeviceInterface* create() const override;
};

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
