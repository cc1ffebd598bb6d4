#pragma once
// Named locks held on the server. A lock belongs to an owner: the LOCKID a client sent with
// its login (it may reconnect and keep its locks), else its session. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "encoding/ThreadAnnotations.h"

namespace ns {

struct TLockLimits {
    int32_t MaxNameLength = 256;
    int32_t MaxLocksPerOwner = 1000;
    int64_t MaxLockTimeMs = 7LL * 24 * 3600 * 1000;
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
    size_t Count();

private:
    struct TLock {
        std::string Owner;
        bool Expires = false;
        TClock::time_point Expiry;
    };
    static bool Expired(const TLock& lock, TClock::time_point now) {
        return lock.Expires && now >= lock.Expiry;
    }
    void CheckName(const std::string& name) const;
    // Forgets name's lock when it has expired; the lock still held, or nullptr.
    TLock* Live(const std::string& name, TClock::time_point now) NS_REQUIRES(lock_);
    void Erase(std::unordered_map<std::string, TLock>::iterator it) NS_REQUIRES(lock_);
    void DropExpiredOf(const std::string& owner, TClock::time_point now) NS_REQUIRES(lock_);

    const TLockLimits limits_;
    std::mutex lock_;  // a leaf
    std::unordered_map<std::string, TLock> locks_ NS_GUARDED_BY(lock_);
    // The names each owner holds, so that a closing session frees its own at once.
    std::unordered_map<std::string, std::unordered_set<std::string>> byOwner_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
