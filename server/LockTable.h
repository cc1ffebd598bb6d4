#pragma once
// Named locks held on the server. A lock belongs to an owner: the user together with the
// LOCKID its login sent (it may reconnect and keep its locks), else its session. Owners are
// kept once each, however many locks they hold, and expired locks are swept in expiry
// order, so memory follows the live locks. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "system/Mutex.h"

namespace ns {

struct TLockLimits {
    int32_t MaxNameLength = 256;
    int32_t MaxLocksPerOwner = 1000;
    int64_t MaxLockTimeMs = 7LL * 24 * 3600 * 1000;
    int32_t MaxLocks = 100000;  // of all owners
    int32_t MaxOwners = 10000;  // distinct owners holding a lock
};

class TLockTable {
public:
    using TClock = std::chrono::steady_clock;
    explicit TLockTable(TLockLimits limits) : limits_(limits) {}

    // Takes or renews name for owner. lockTimeMs > 0 expires it that long after now; 0 or
    // less keeps it until it is unlocked. Raises TServiceError.
    void Lock(const std::string& name, const std::string& owner, int64_t lockTimeMs,
              TClock::time_point now = TClock::now());
    // Only the owner may unlock; raises TServiceError otherwise.
    void Unlock(const std::string& name, const std::string& owner,
                TClock::time_point now = TClock::now());
    // True when an owner other than owner holds name.
    bool HeldByAnother(const std::string& name, const std::string& owner,
                       TClock::time_point now = TClock::now());
    // Frees every lock of owner (a session that closed).
    void ReleaseAll(const std::string& owner);
    // Forgets the locks expired by now. Every other call does it too; a timer calls it so
    // that an idle server lets go of them as well.
    void Sweep(TClock::time_point now = TClock::now());
    size_t Count();
    // Owners holding at least one lock, and the bytes of their texts.
    size_t OwnerCount();
    size_t OwnerBytes();

    // Raise TServiceError for a name that is empty or too long, or a LOCKTIME above the
    // longest: what Lock and Unlock check first.
    void CheckName(const std::string& name) const;
    void CheckLockTime(int64_t lockTimeMs) const;

private:
    struct TOwner;
    using TExpiries = std::set<std::pair<TClock::time_point, const std::string*>>;
    struct TLock {
        // The owner's entry in owners_: its text is stored there once.
        std::pair<const std::string, TOwner>* Owner = nullptr;
        bool Expires = false;
        TExpiries::iterator Expiry;  // valid when Expires
    };
    using TLocks = std::unordered_map<std::string, TLock>;
    struct TOwner {
        // Keys of locks_, which stay put while their entries live.
        std::unordered_set<const std::string*> Names;
    };
    using TOwners = std::unordered_map<std::string, TOwner>;

    void SweepLocked(TClock::time_point now) NS_REQUIRES(lock_);
    // The lock on name, nullptr when there is none (expired ones are swept before).
    TLock* Find(const std::string& name) NS_REQUIRES(lock_);
    void Erase(TLocks::iterator it) NS_REQUIRES(lock_);
    // Makes a new lock name for owner; raises TServiceError at a limit.
    TLock& Add(const std::string& name, const std::string& owner) NS_REQUIRES(lock_);

    const TLockLimits limits_;
    Mutex lock_;  // a leaf
    TLocks locks_ NS_GUARDED_BY(lock_);
    TOwners owners_ NS_GUARDED_BY(lock_);
    size_t ownerBytes_ NS_GUARDED_BY(lock_) = 0;
    // The locks that expire, soonest first.
    TExpiries expiries_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
