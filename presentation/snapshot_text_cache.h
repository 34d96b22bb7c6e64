// The text control code 801 hands out, made at most once per change of the
// snapshot and copied out until the next: a rebuild, or members gained (a
// mode-1 round adds a null member for a name the snapshot lacks, and so may
// a reader of the live object). A snapshot of the 84 keys alone has its text
// made from the record it was built from, with the snapshot's lock not held;
// any other is written from the live object under that lock.
#pragma once

#include "acquisition/velko_record.h"
#include "base/lock_rank.h"
#include "presentation/snapshot_text.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace presentation {

class SnapshotTextCache {
public:
    // The ranks of the cache's two locks and of the snapshot's, in the
    // owner's lock order: text, then snapshot, then source.
    struct Ranks {
        const base::LockRank& text;
        const base::LockRank& snapshot;
        const base::LockRank& source;
    };

    // The live snapshot: the object, the lock that guards it, and the count
    // of its changes so far, counted under that lock as each is complete.
    SnapshotTextCache(std::mutex& snapshotMutex, const Json::Value& snapshot,
                      const std::atomic<std::uint64_t>& snapshotChanges, const Ranks& ranks)
        : snapshotMutex_(snapshotMutex),
          snapshot_(snapshot),
          snapshotChanges_(snapshotChanges),
          ranks_(ranks)
    {
    }
    SnapshotTextCache(const SnapshotTextCache&) = delete;
    SnapshotTextCache& operator=(const SnapshotTextCache&) = delete;

    // Caller holds the snapshot's lock and has just rebuilt it from record:
    // changes is the count of changes the rebuild leaves, members the
    // members the snapshot then has.
    void publish(const velko_Data_t& record, std::uint64_t changes, Json::ArrayIndex members)
    {
        base::RankedGuard source(sourceMutex_, ranks_.source);
        sourceRecord_ = record;
        sourceChanges_ = changes;
        sourceMembers_ = members;
    }

    // Copies the text out: 0, or -1 when out is null or shorter than the
    // text; outUsed is the text's length either way. Caller holds no lock of
    // the snapshot's.
    int handOut(void* out, int outLen, int& outUsed);

private:
    std::mutex& snapshotMutex_;
    const Json::Value& snapshot_;
    const std::atomic<std::uint64_t>& snapshotChanges_;
    const Ranks ranks_;

    // What the last rebuild made, for the text: its record, the count of
    // snapshot changes it left, and the members the snapshot then had.
    // Guarded by sourceMutex_, which a rebuild takes under the snapshot's
    // lock to publish and handOut alone to copy; no other lock is taken
    // while it is held.
    std::mutex sourceMutex_;
    velko_Data_t sourceRecord_{};
    std::uint64_t sourceChanges_ = 0;  // 0: no rebuild yet
    Json::ArrayIndex sourceMembers_ = 0;

    // Thread rule: textMutex_ is taken by handOut alone, before the
    // snapshot's lock or sourceMutex_; it guards the text and what it was
    // made from. A rebuild never takes it, so the thread that rebuilds never
    // waits while a text is made or copied out.
    std::mutex textMutex_;
    TextWriter textWriter_;
    RecordTextWriter recordTextWriter_;
    std::string text_;
    bool textMade_ = false;
    std::uint64_t textChanges_ = 0;  // snapshotChanges_ when the text was made
    Json::ArrayIndex textMembers_ = 0;
};

}  // namespace presentation
