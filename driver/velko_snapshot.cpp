// GenJsonData: the snapshot rebuilt for the latest round, and published to
// the 801 text cache.
#include "driver/velko.h"
#include "presentation/snapshot.h"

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
    base::RankedGuard lock(recordMutex_, driver::kRecordLock);
    std::uint64_t round = 0;
    boost::posix_time::ptime roundTime;
    velko_Data_t record;
    {
        base::RankedGuard state(stateMutex_, driver::kStateLock);
        round = roundCount_;
        if (round == snapshotRound_) {
            return;
        }
        roundTime = lastRoundTime_;
        record = roundRecord_;
    }
    snapshotRound_ = round;
    snapshotTime_ = roundTime;
    presentation::buildSnapshot(valueJson_, snapshotSlots_, record);
    const std::uint64_t changes = snapshotChanges_.load(std::memory_order_relaxed) + 1;
    textCache_.publish(record, changes, valueJson_.size());
    snapshotChanges_.store(changes, std::memory_order_release);
}
