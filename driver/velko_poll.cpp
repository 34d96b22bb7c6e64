// The polling cycle over the meter's register blocks and the snapshot rebuild.
#include "acquisition/poll_cycle.h"
#include "control/control_codes.h"
#include "driver/velko.h"
#include "presentation/snapshot.h"

static_assert(velko_poll::kMaxReadRegisters == SPModbus::kMaxReadRegisters,
              "the poll table and the host agree on one read's size");

int velko::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    const velko_poll::PollBlock& first = velko_poll::kPollBlocks[0];
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        pollStep_ = first.step;
    }
    modbus_read_registers(first.firstRegister, first.count);
    return 1;
}

// The reply belongs to whatever pollStep_ says is awaited. The step, the
// record and the write outcome change under stateMutex_; the request, Reset
// and RoundDone that follow are host calls and run after it is released.
int velko::process_payload(SPModbus::tab_type, unsigned int)
{
    enum class Then { Nothing, ReadNext, CompleteRound, ResetLine };
    Then then = Then::Nothing;
    const velko_poll::PollBlock* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const int step = pollStep_;
        if (const velko_poll::PollBlock* block = velko_poll::blockForStep(step)) {
            velko_poll::storeBlock(data_, *block, responseRegs_.data());
            if (velko_poll::isLastBlock(*block)) {
                then = Then::CompleteRound;
            } else {
                next = block + 1;
                pollStep_ = next->step;
                then = Then::ReadNext;
            }
        } else if (step == control::kWriteRegisterCode || step == control::kWriteRegistersCode) {
            // A write stored its code as the step: this reply acknowledges it.
            const bool acknowledged =
                step == control::kWriteRegisterCode
                    ? velko_poll::singleWriteAcknowledged(responseRegs_[0], writeExpect_)
                    : velko_poll::multipleWriteAcknowledged(responseRegs_[0], responseRegs_[1],
                                                            writeExpect_);
            writeResult_ = acknowledged ? control::kWriteAcknowledged : control::kWriteFailed;
            then = Then::ResetLine;
        }
    }
    switch (then) {
    case Then::ReadNext:
        modbus_read_registers(next->firstRegister, next->count);
        return 1;
    case Then::CompleteRound:
        RoundDone();
        return 0;
    case Then::ResetLine:
        Reset();
        return 0;
    case Then::Nothing:
        break;
    }
    return 1;
}

// Built from the copy of the record taken when the round completed, so a
// rebuild from a control thread never mixes two cycles; rebuilt once for
// every completed round, however close together their round times are.
// Without a new round the call compares two counters and takes no lock.
void velko::GenJsonData()
{
    // The latest round is built, or being built by another thread now, or
    // about to be by the thread completing it: a caller on a control thread
    // does not wait for the polling thread, nor make it wait.
    if (roundCount_.load(std::memory_order_acquire) ==
        snapshotRound_.load(std::memory_order_acquire)) {
        return;
    }
    const std::thread::id completing = completingThread_.load();
    if (completing != std::thread::id() && completing != std::this_thread::get_id()) {
        return;
    }
    std::lock_guard<std::mutex> lock(recordMutex_);
    std::uint64_t round = 0;
    boost::posix_time::ptime roundTime;
    velko_Data_t record;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        round = roundCount_;
        if (round == snapshotRound_) {
            return;
        }
        roundTime = lastRoundTime_;
        record = roundRecord_;
    }
    snapshotRound_ = round;
    snapshotTime_ = roundTime;
    velko_snapshot::buildSnapshot(valueJson_, snapshotSlots_, record);
    const std::uint64_t changes = snapshotChanges_.load(std::memory_order_relaxed) + 1;
    {
        std::lock_guard<std::mutex> source(sourceMutex_);
        sourceRecord_ = record;
        sourceChanges_ = changes;
        sourceMembers_ = valueJson_.size();
    }
    snapshotChanges_.store(changes, std::memory_order_release);
}
