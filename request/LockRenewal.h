#pragma once
// The request's lock renewal while it is logged in: the running renewal thread
// (request/ServerLockThread.h) behind a leaf lock, swapped out before it is stopped, and
// the rule for when the settings ask for one.
#include <chrono>
#include <memory>
#include <optional>

#include "request/ServerLock.h"
#include "request/ServerLockThread.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TLockRenewal {
public:
    // Interval 0 renews as often as this rather than without pause.
    static constexpr auto kShortestInterval = std::chrono::milliseconds(500);

    // How often settings renew their lock, or none when they ask for no renewal: no
    // AutoRepeat, no LockName, a negative Interval, or a briefcase request, which keeps no
    // link for a lock to be held on (a renewal would connect while a disconnect waits).
    static std::optional<std::chrono::milliseconds> IntervalFor(const TServerLock& settings,
                                                                bool briefcase);

    TLockRenewal() = default;
    // Stop.
    ~TLockRenewal();
    TLockRenewal(const TLockRenewal&) = delete;
    TLockRenewal& operator=(const TLockRenewal&) = delete;

    // thread becomes the running one; one that ran before is stopped first.
    void Start(std::shared_ptr<TServerLockThread> thread) NS_EXCLUDES(lock_);
    // Stops the thread and waits for it. Its renewals and OnLockLost run on the main thread,
    // which it only waits for on a cancellable token, so whoever stops it may hold any lock
    // of the request, or be the main thread inside one of those calls.
    void Stop() NS_EXCLUDES(lock_);
    // The running thread, or none.
    std::shared_ptr<TServerLockThread> Current() const NS_EXCLUDES(lock_);

private:
    // A leaf: held only to read or swap the pointer.
    mutable Mutex lock_;
    std::shared_ptr<TServerLockThread> running_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
