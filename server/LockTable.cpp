#include "server/LockTable.h"

#include <vector>

#include "server/ServerLog.h"
#include "server/ServiceError.h"

namespace ns {

void TLockTable::CheckName(const std::string& name) const {
    if (name.empty()) throw TServiceError(seBadLockName, "A lock needs a name");
    if (name.size() > static_cast<size_t>(limits_.MaxNameLength))
        throw TServiceError(seBadLockName, "A lock name may be at most " +
                                               std::to_string(limits_.MaxNameLength) + " bytes");
}

void TLockTable::Erase(std::unordered_map<std::string, TLock>::iterator it) {
    const auto owner = byOwner_.find(it->second.Owner);
    if (owner != byOwner_.end()) {
        owner->second.erase(it->first);
        if (owner->second.empty()) byOwner_.erase(owner);
    }
    locks_.erase(it);
}

TLockTable::TLock* TLockTable::Live(const std::string& name, TClock::time_point now) {
    const auto it = locks_.find(name);
    if (it == locks_.end()) return nullptr;
    if (!Expired(it->second, now)) return &it->second;
    Erase(it);
    return nullptr;
}

void TLockTable::DropExpiredOf(const std::string& owner, TClock::time_point now) {
    const auto names = byOwner_.find(owner);
    if (names == byOwner_.end()) return;
    std::vector<std::string> expired;
    for (const std::string& name : names->second)
        if (Expired(locks_.at(name), now)) expired.push_back(name);
    for (const std::string& name : expired) Erase(locks_.find(name));
}

void TLockTable::Lock(const std::string& name, const std::string& owner, int64_t lockTimeMs,
                      TClock::time_point now) {
    CheckName(name);
    if (lockTimeMs > limits_.MaxLockTimeMs)
        throw TServiceError(seLockTimeTooLong, "LOCKTIME may be at most " +
                                                   std::to_string(limits_.MaxLockTimeMs) + " ms");
    std::lock_guard<std::mutex> guard(lock_);
    TLock* held = Live(name, now);
    if (held && held->Owner != owner)
        throw TServiceError(seLockHeld, "The lock \"" + Printable(name, 80) + "\" is held");
    if (!held) {
        auto& names = byOwner_[owner];
        if (names.size() >= static_cast<size_t>(limits_.MaxLocksPerOwner)) {
            DropExpiredOf(owner, now);
            if (byOwner_[owner].size() >= static_cast<size_t>(limits_.MaxLocksPerOwner))
                throw TServiceError(seTooManyLocks, "An owner may hold at most " +
                                                        std::to_string(limits_.MaxLocksPerOwner) +
                                                        " locks");
        }
        byOwner_[owner].insert(name);
        held = &locks_[name];
        held->Owner = owner;
    }
    // Taken again by its owner: the new time replaces the old.
    held->Expires = lockTimeMs > 0;
    if (held->Expires) held->Expiry = now + std::chrono::milliseconds(lockTimeMs);
}

void TLockTable::Unlock(const std::string& name, const std::string& owner, TClock::time_point now) {
    CheckName(name);
    std::lock_guard<std::mutex> guard(lock_);
    TLock* held = Live(name, now);
    if (!held || held->Owner != owner)
        throw TServiceError(seNotLockOwner,
                            "The lock \"" + Printable(name, 80) + "\" is not held by this owner");
    Erase(locks_.find(name));
}

bool TLockTable::HeldByAnother(const std::string& name, const std::string& owner,
                               TClock::time_point now) {
    CheckName(name);
    std::lock_guard<std::mutex> guard(lock_);
    const TLock* held = Live(name, now);
    return held && held->Owner != owner;
}

void TLockTable::ReleaseAll(const std::string& owner) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto names = byOwner_.find(owner);
    if (names == byOwner_.end()) return;
    for (const std::string& name : names->second) locks_.erase(name);
    byOwner_.erase(names);
}

size_t TLockTable::Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return locks_.size();
}

}  // namespace ns
