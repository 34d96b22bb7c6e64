// Control commands and the value query.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <string_view>

#include "alarms/alarm_config.h"
#include "control/control_codes.h"
#include "control/value_query.h"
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
        alarm_config::logLine(std::string_view(line, controlLogLine(code, line)));
    }

    switch (code) {
    case kWriteRegisterCode: {
        const std::optional<SingleWrite> w = parseSingleWrite(in, inLen);
        if (!w) {
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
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
            std::lock_guard<std::mutex> lock(stateMutex_);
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
            std::lock_guard<std::mutex> lock(stateMutex_);
            pollStep_ = code;
            writeResult_ = -1;
            mode = b_mode_;
        }
        OpenPort();
        const bool checked = code == kJsonCommandCode || mode != alarm_config::kRuleFileMode;
        if (checked && !isJsonText(in, inLen)) {
            return -1;
        }
        return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
    }
    case kSnapshotTextCode:
        GenJsonData();
        return snapshotText(out, outLen, outUsed);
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

// While another thread holds recordMutex_, whatever it changes now comes
// after this request: the text stands unless a change has been counted since
// it was made, and a text of the 84 keys is made from the last rebuild's
// record without waiting. Only a snapshot with other members, or one whose
// record does not match its count of changes, waits for recordMutex_.
int velko::snapshotText(void* out, int outLen, int& outUsed)
{
    std::lock_guard<std::mutex> textLock(textMutex_);
    std::uint64_t changes = snapshotChanges_.load(std::memory_order_acquire);
    std::unique_lock<std::mutex> lock(recordMutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        changes = snapshotChanges_.load(std::memory_order_relaxed);
    }
    const Json::ArrayIndex members = lock.owns_lock() ? valueJson_.size() : textMembers_;
    if (!textMade_ || textChanges_ != changes || textMembers_ != members) {
        textMade_ = false;
        velko_Data_t record;
        bool fromRecord = false;
        {
            std::lock_guard<std::mutex> source(sourceMutex_);
            fromRecord = sourceChanges_ == changes &&
                         sourceMembers_ == velko_snapshot::kSnapshotKeyCount &&
                         (!lock.owns_lock() || members == velko_snapshot::kSnapshotKeyCount);
            if (fromRecord) {
                record = sourceRecord_;
            }
        }
        if (fromRecord) {
            if (lock.owns_lock()) {
                lock.unlock();
            }
            recordTextWriter_.write(record, snapshotText_);
            textMembers_ = velko_snapshot::kSnapshotKeyCount;
        } else {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            changes = snapshotChanges_.load(std::memory_order_relaxed);
            textWriter_.write(valueJson_, snapshotText_);
            textMembers_ = valueJson_.size();
            lock.unlock();
        }
        textMade_ = true;
        textChanges_ = changes;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    outUsed = static_cast<int>(snapshotText_.size());
    if (out == nullptr || outLen < outUsed) {
        return -1;
    }
    std::memcpy(out, snapshotText_.data(), snapshotText_.size());
    return 0;
}

// Reads the ready flag and the round time together under stateMutex_: the
// 64-bit time is not written atomically on the 32-bit target.
double velko::Get_Value(unsigned int, const std::string&) const
{
    bool ready = false;
    boost::posix_time::ptime lastRound;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ready = dataReady_;
        lastRound = lastRoundTime_;
    }
    if (!ready) {
        throw std::out_of_range(kDataNotReady);
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    throw std::out_of_range(valueQueryMessage(lastRound, now));
}
