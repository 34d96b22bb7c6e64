// The polling cycle over the meter's register blocks and the write
// acknowledgement.
#include "acquisition/poll_cycle.h"
#include "control/control_codes.h"
#include "driver/velko.h"

static_assert(acquisition::kMaxReadRegisters == SPModbus::kMaxReadRegisters,
              "the poll table and the host agree on one read's size");

int velko::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    const acquisition::PollBlock& first = acquisition::kPollBlocks[0];
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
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
    const acquisition::PollBlock* next = nullptr;
    {
        base::RankedGuard lock(stateMutex_, driver::kStateLock);
        const int step = pollStep_;
        if (const acquisition::PollBlock* block = acquisition::blockForStep(step)) {
            acquisition::storeBlock(data_, *block, responseRegs_.data());
            if (acquisition::isLastBlock(*block)) {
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
                    ? acquisition::singleWriteAcknowledged(responseRegs_[0], writeExpect_)
                    : acquisition::multipleWriteAcknowledged(responseRegs_[0], responseRegs_[1],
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
