// Control commands: register writes, the snapshot hand-out, JSON commands
// and the pass-through with the write outcome.

#include <cstring>
#include <string_view>

#include "alarms/alarm_config.h"
#include "base/log_line.h"
#include "control/control_codes.h"
#include "driver/velko.h"

using namespace control;

static_assert(kMaxWriteRegisters == SPModbus::kMaxWriteRegisters,
              "the write check and the host agree on one write-multiple request");

// Thread rule: the poll step, the write outcome and the expected echo change
// together under stateMutex_, so the polling thread never sees a new step
// with an old expectation; OpenPort, the Modbus request and the host's own
// handling run after the lock is released. A write abandons the poll cycle
// under way; the next RefreshStatus starts a new one.
int velko::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed)
{
    {
        char line[kControlLogLineSize];
        base::logLine(std::string_view(line, controlLogLine(code, line)));
    }

    switch (code) {
    case kWriteRegisterCode: {
        const std::optional<SingleWrite> w = parseSingleWrite(in, inLen);
        if (!w) {
            return -1;
        }
        {
            base::RankedGuard lock(stateMutex_, driver::kStateLock);
            pollStep_ = kWriteRegisterCode;
            writeResult_ = -1;
            writeExpect_ = w->value;
        }
        OpenPort();
        modbus_write_register(w->reg, w->value);
        return 0;
    }
    case kWriteRegistersCode: {
        const std::optional<MultipleWrite> w = parseMultipleWrite(in, inLen);
        if (!w) {
            return -1;
        }
        const int count = static_cast<int>(w->values.size());
        {
            base::RankedGuard lock(stateMutex_, driver::kStateLock);
            pollStep_ = kWriteRegistersCode;
            writeResult_ = -1;
            writeExpect_ = count;
        }
        OpenPort();
        modbus_write_registers(w->start, count, w->values.data());
        return 0;
    }
    case kJsonCommandCode:
    case kModeJsonCommandCode: {
        int mode = 0;
        {
            base::RankedGuard lock(stateMutex_, driver::kStateLock);
            pollStep_ = code;
            writeResult_ = -1;
            mode = b_mode_;
        }
        OpenPort();
        const bool checked = code == kJsonCommandCode || mode != alarms::kRuleFileMode;
        if (checked && !isJsonText(in, inLen)) {
            return -1;
        }
        return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
    }
    case kSnapshotTextCode:
        GenJsonData();
        return textCache_.handOut(out, outLen, outUsed);
    case kSnapshotAddressCode: {
        GenJsonData();
        const Json::Value* snapshot = &valueJson_;
        outUsed = static_cast<int>(sizeof snapshot);
        if (out == nullptr || outLen < outUsed) {
            return -1;
        }
        std::memcpy(out, &snapshot, sizeof snapshot);
        return 0;
    }
    default:
        break;
    }

    if (out != nullptr && outLen >= kWriteOutcomeSize) {
        const std::int32_t outcome = WriteResult();
        std::memcpy(out, &outcome, sizeof outcome);
        outUsed = kWriteOutcomeSize;
    } else {
        outUsed = 0;
    }
    return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
}
