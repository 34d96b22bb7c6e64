#include "presentation/snapshot_text_cache.h"

#include <cstring>

namespace presentation {

// While another thread holds the snapshot's lock, whatever it changes now
// comes after this request: the text stands unless a change has been counted
// since it was made, and a text of the 84 keys is made from the last
// rebuild's record without waiting. Only a snapshot with other members, or
// one whose record does not match its count of changes, waits for the lock.
int SnapshotTextCache::handOut(void* out, int outLen, int& outUsed)
{
    base::RankedGuard textLock(textMutex_, ranks_.text);
    std::uint64_t changes = snapshotChanges_.load(std::memory_order_acquire);
    base::RankedLock lock(snapshotMutex_, ranks_.snapshot, std::try_to_lock);
    if (lock.owns_lock()) {
        changes = snapshotChanges_.load(std::memory_order_relaxed);
    }
    const Json::ArrayIndex members = lock.owns_lock() ? snapshot_.size() : textMembers_;
    if (!textMade_ || textChanges_ != changes || textMembers_ != members) {
        textMade_ = false;
        velko_Data_t record;
        bool fromRecord = false;
        {
            base::RankedGuard source(sourceMutex_, ranks_.source);
            fromRecord = sourceChanges_ == changes && sourceMembers_ == kSnapshotKeyCount &&
                         (!lock.owns_lock() || members == kSnapshotKeyCount);
            if (fromRecord) {
                record = sourceRecord_;
            }
        }
        if (fromRecord) {
            if (lock.owns_lock()) {
                lock.unlock();
            }
            recordTextWriter_.write(record, text_);
            textMembers_ = kSnapshotKeyCount;
        } else {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            changes = snapshotChanges_.load(std::memory_order_relaxed);
            textWriter_.write(snapshot_, text_);
            textMembers_ = snapshot_.size();
            lock.unlock();
        }
        textMade_ = true;
        textChanges_ = changes;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    outUsed = static_cast<int>(text_.size());
    if (out == nullptr || outLen < outUsed) {
        return -1;
    }
    std::memcpy(out, text_.data(), text_.size());
    return 0;
}

}  // namespace presentation
