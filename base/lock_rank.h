// Lock ranks: each lock is given a rank, and a thread takes a lock only while
// every lock it holds has a lower rank. Keeping to one order makes a cycle of
// threads waiting for each other impossible.
//
// Checked where VELKO_CHECK_LOCK_RANKS is 1 (debug builds, unless set
// otherwise): each thread keeps the ranks it holds, and a lock taken out of
// order ends the process with a line on standard error naming both locks.
// ThreadSanitizer, which finds such orders too, has no 32-bit ARM runtime;
// this check runs on the target. Compiled out otherwise, and the ranked
// locks are then the standard ones. A build checks all of its code or none:
// the locks' layout differs between the two.
#pragma once

#include <cstddef>
#include <mutex>

#if !defined(VELKO_CHECK_LOCK_RANKS)
#if defined(NDEBUG)
#define VELKO_CHECK_LOCK_RANKS 0
#else
#define VELKO_CHECK_LOCK_RANKS 1
#endif
#endif

namespace base {

struct LockRank {
    int level;         // locks are taken in rising level
    const char* name;  // the lock, as a report of a wrong order names it
};

// The ranks one thread holds, in the order it took them.
class HeldRanks {
public:
    static constexpr std::size_t kCapacity = 16;

    // The held rank that forbids waiting for rank now: the highest held one
    // whose level is not below rank's. Null when rank may be taken.
    const LockRank* blocking(const LockRank& rank) const;
    // False, changing nothing, when kCapacity ranks are held already.
    bool push(const LockRank& rank);
    // Forgets the rank taken last of those at rank's address.
    void remove(const LockRank& rank);
    std::size_t size() const { return count_; }

private:
    const LockRank* held_[kCapacity] = {};
    std::size_t count_ = 0;
};

// This thread's held ranks. Before waiting for a lock: ends the process,
// with a report, when a held rank forbids it. A lock obtained without
// waiting (try_lock) cannot close a cycle and is only recorded.
void checkRankBeforeLock(const LockRank& rank);
void noteRankLocked(const LockRank& rank);
void noteRankUnlocked(const LockRank& rank);

// A scoped lock on a std::mutex of a given rank, checked as above; without
// the checks, a std::lock_guard.
class RankedGuard {
public:
    RankedGuard(std::mutex& mutex, const LockRank& rank)
        : mutex_(mutex)
#if VELKO_CHECK_LOCK_RANKS
          ,
          rank_(rank)
#endif
    {
#if VELKO_CHECK_LOCK_RANKS
        checkRankBeforeLock(rank_);
#else
        static_cast<void>(rank);
#endif
        mutex_.lock();
#if VELKO_CHECK_LOCK_RANKS
        noteRankLocked(rank_);
#endif
    }
    ~RankedGuard()
    {
#if VELKO_CHECK_LOCK_RANKS
        noteRankUnlocked(rank_);
#endif
        mutex_.unlock();
    }
    RankedGuard(const RankedGuard&) = delete;
    RankedGuard& operator=(const RankedGuard&) = delete;

private:
    std::mutex& mutex_;
#if VELKO_CHECK_LOCK_RANKS
    const LockRank& rank_;
#endif
};

// A unique lock on a std::mutex of a given rank, checked as above, for a
// lock tried, or let go and taken again, within its scope; without the
// checks, a std::unique_lock.
class RankedLock {
public:
    RankedLock(std::mutex& mutex, const LockRank& rank, std::defer_lock_t)
        : mutex_(mutex)
#if VELKO_CHECK_LOCK_RANKS
          ,
          rank_(rank)
#endif
    {
#if !VELKO_CHECK_LOCK_RANKS
        static_cast<void>(rank);
#endif
    }
    RankedLock(std::mutex& mutex, const LockRank& rank) : RankedLock(mutex, rank, std::defer_lock)
    {
        lock();
    }
    RankedLock(std::mutex& mutex, const LockRank& rank, std::try_to_lock_t)
        : RankedLock(mutex, rank, std::defer_lock)
    {
        try_lock();
    }
    ~RankedLock()
    {
        if (owns_) {
            unlock();
        }
    }
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;

    void lock()
    {
#if VELKO_CHECK_LOCK_RANKS
        checkRankBeforeLock(rank_);
#endif
        mutex_.lock();
        owns_ = true;
#if VELKO_CHECK_LOCK_RANKS
        noteRankLocked(rank_);
#endif
    }
    bool try_lock()
    {
        owns_ = mutex_.try_lock();
#if VELKO_CHECK_LOCK_RANKS
        if (owns_) {
            noteRankLocked(rank_);
        }
#endif
        return owns_;
    }
    void unlock()
    {
#if VELKO_CHECK_LOCK_RANKS
        noteRankUnlocked(rank_);
#endif
        owns_ = false;
        mutex_.unlock();
    }
    bool owns_lock() const
    {
        return owns_;
    }

private:
    std::mutex& mutex_;
#if VELKO_CHECK_LOCK_RANKS
    const LockRank& rank_;
#endif
    bool owns_ = false;
};

}  // namespace base
