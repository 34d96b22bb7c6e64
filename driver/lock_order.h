// The lock order of a device: every lock of UniDataDevice and velko, in the
// one order a thread may take them (lowest rank first). A thread holding one
// of them takes only locks further down this list, and never waits for one
// higher up. Checked in debug builds (base/lock_rank.h).
//
// The library starts no thread. The polling thread (the one that delivers
// the Modbus replies) completes rounds; DeviceIoControl, Get_Value and
// InitSetting come on any host thread. Host services and Modbus requests
// are called with no lock of the device held, except evalMutex_: a round's
// alarm evaluation and InitSetting's replacement of the alarm definitions
// hold it across their host calls, and a host service may call back into
// the device from there (801, 803, Get_Value, writes), taking the locks
// below it. InitSetting and LoadFromCache from inside such a call are
// refused rather than wait for the thread itself.
#pragma once

#include "base/lock_rank.h"

namespace driver {

// evalMutex_: serialises a round's alarm evaluation, from its snapshot
// rebuild to its last host call, with InitSetting's replacement of the alarm
// definitions (the mode, the rule maps, the threshold tables).
inline constexpr base::LockRank kEvaluationLock{1, "evalMutex_"};

// The 801 text cache's text lock: held by an 801 caller while it makes or
// copies the text, and around its wait for recordMutex_. The polling
// thread never takes it.
inline constexpr base::LockRank kSnapshotTextLock{2, "snapshot text lock"};

// recordMutex_: valueJson_, snapshotTime_, the rule maps and threshold
// tables as a round reads them, the analog-report settings. A rebuild holds
// it to build the snapshot and publish it to the text cache; 801 takes it
// with try_lock first, and waits for it only for a snapshot it cannot write
// from the published record.
inline constexpr base::LockRank kRecordLock{3, "recordMutex_"};

// The 801 text cache's source lock: the record, the count of changes and the
// members of the last rebuild, published under recordMutex_ and copied by
// 801. Nothing is taken under it.
inline constexpr base::LockRank kSnapshotSourceLock{4, "snapshot source lock"};

// stateMutex_: data_, the round's record copy, b_mode_ (written under
// evalMutex_ as well, and read under either), the host's
// pollStep_, dataReady_ and lastRoundTime_, the write outcome and its
// expected echo. Held only for short copies; nothing is taken under it.
inline constexpr base::LockRank kStateLock{5, "stateMutex_"};

}  // namespace driver
