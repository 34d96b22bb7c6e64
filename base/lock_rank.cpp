/*
 * Each thread tracks the ranks it holds: a blocking lock is checked before the wait, recorded once
 * obtained and forgotten just before release; a violation prints one line and aborts.
 */
#include "base/lock_rank.h"

#include <cstdio>
#include <cstdlib>

namespace base {

const LockRank* HeldRanks::blocking(const LockRank& rank) const
{
    const LockRank* highest = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
        // Equal levels block too: with levels 3 and 5 held, asking for 3 returns the 5.
        if (held_[i]->level >= rank.level &&
            (highest == nullptr || held_[i]->level > highest->level)) {
            highest = held_[i];
        }
    }
    return highest;
}

bool HeldRanks::push(const LockRank& rank)
{
    if (count_ == kCapacity) {
        return false;
    }
    // Only the address is kept, so the rank must outlive its entry.
    held_[count_++] = &rank;
    return true;
}

void HeldRanks::remove(const LockRank& rank)
{
    // Locks may be released out of order, so later entries shift down to close the gap; an absent
    // rank changes nothing.
    for (std::size_t i = count_; i > 0; --i) {
        if (held_[i - 1] == &rank) {
            for (std::size_t j = i; j < count_; ++j) {
                held_[j - 1] = held_[j];
            }
            --count_;
            return;
        }
    }
}

namespace {

thread_local HeldRanks heldRanks;

[[noreturn]] void wrongOrder(const char* what, const LockRank& rank, const LockRank* held)
{
    // Null held means the table was full.
    if (held != nullptr) {
        std::fprintf(stderr, "lock order: %s (rank %d) %s while %s (rank %d) is held\n", rank.name,
                     rank.level, what, held->name, held->level);
    } else {
        std::fprintf(stderr, "lock order: %s (rank %d) %s\n", rank.name, rank.level, what);
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void checkRankBeforeLock(const LockRank& rank)
{
    if (const LockRank* held = heldRanks.blocking(rank)) {
        wrongOrder("taken", rank, held);
    }
}

void noteRankLocked(const LockRank& rank)
{
    if (!heldRanks.push(rank)) {
        wrongOrder("taken with too many locks held", rank, nullptr);
    }
}

void noteRankUnlocked(const LockRank& rank)
{
    heldRanks.remove(rank);
}

}  // namespace base
