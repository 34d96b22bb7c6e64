// The meter's register map as the driver polls it: seven block reads, one per
// poll step, each copied unchanged into its place in the record; and the
// rules by which the reply to a register write acknowledges it.
#pragma once

#include "acquisition/velko_record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace acquisition {

constexpr int kMaxReadRegisters = 125;  // one Modbus read-holding-registers request

struct PollBlock {
    int step;                  // pollStep_ while this block's reply is awaited
    int firstRegister;         // Modbus start address
    int count;                 // registers read
    std::size_t recordOffset;  // record byte of the first register
};

inline constexpr PollBlock kPollBlocks[] = {
    {11, 0x0000, 5, 4},     // model codes, ranges, device address
    {12, 0x0020, 4, 14},    // alarm thresholds
    {13, 0x0025, 2, 22},    // sound alarm and LCD display switches
    {14, 0x0030, 3, 26},    // adjustment coefficients
    {15, 0x0040, 1, 32},    // breaker-detection judgement voltage
    {16, 0x0100, 34, 34},   // main measurements and alarm flags
    {17, 0x0130, 16, 102},  // temperatures, second measurement set, breakers
};
constexpr std::size_t kPollBlockCount = std::size(kPollBlocks);

namespace detail {
constexpr bool blocksFillTheRecord()
{
    int registers = 0;
    std::size_t offset = kFirstRegisterByte;
    for (std::size_t i = 0; i < kPollBlockCount; ++i) {
        const PollBlock& b = kPollBlocks[i];
        if (b.recordOffset != offset || b.count < 1 || b.count > kMaxReadRegisters) {
            return false;
        }
        if (i > 0 && b.step != kPollBlocks[i - 1].step + 1) {
            return false;
        }
        registers += b.count;
        offset += 2 * static_cast<std::size_t>(b.count);
    }
    return registers == static_cast<int>(kRegisterCount) && offset == kStampByte;
}

constexpr int registerTotal()
{
    int n = 0;
    for (const PollBlock& b : kPollBlocks) {
        n += b.count;
    }
    return n;
}
}  // namespace detail

static_assert(kPollBlockCount == 7, "the cycle reads seven blocks");
static_assert(detail::registerTotal() == 65, "the seven blocks hold the record's 65 registers");
static_assert(detail::blocksFillTheRecord(),
              "blocks are contiguous from byte 4 to byte 134, steps consecutive, "
              "each count fits one Modbus read");

constexpr int kFirstPollStep = kPollBlocks[0].step;
constexpr int kLastPollStep = kPollBlocks[kPollBlockCount - 1].step;

// The block whose reply is awaited at this step, or nullptr when the step is
// not one of the poll cycle's.
constexpr const PollBlock* blockForStep(int step)
{
    if (step < kFirstPollStep || step > kLastPollStep) {
        return nullptr;
    }
    return &kPollBlocks[step - kFirstPollStep];
}

constexpr bool isLastBlock(const PollBlock& b)
{
    return b.step == kLastPollStep;
}

// Copies a block's reply words into the record, each as a little-endian word:
// on a little-endian host (the target and the build machines) the words'
// own bytes, copied whole.
inline void storeBlock(velko_Data_t& record, const PollBlock& block, const std::uint16_t* words)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(bytes(record) + block.recordOffset, words,
                2 * static_cast<std::size_t>(block.count));
#else
    for (int i = 0; i < block.count; ++i) {
        setWord(record, block.recordOffset + 2 * static_cast<std::size_t>(i), words[i]);
    }
#endif
}

constexpr std::uint16_t kWriteMultipleFunction = 16;  // Modbus function code echoed first

// A single-register write is acknowledged when the echoed value is the one
// written; an expectation outside 0..65535 never matches a 16-bit word.
constexpr bool singleWriteAcknowledged(std::uint16_t echoed, int expect)
{
    return static_cast<int>(echoed) == expect;
}

// A write-multiple reply carries the function code, then the register count.
constexpr bool multipleWriteAcknowledged(std::uint16_t function, std::uint16_t count, int expect)
{
    return function == kWriteMultipleFunction && static_cast<int>(count) == expect;
}

}  // namespace acquisition

// The former name, which fuzz/ still uses.
namespace velko_poll = acquisition;
