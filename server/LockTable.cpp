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

void TLockTable::CheckLockTime(int64_t lockTimeMs) const {
    if (lockTimeMs > limits_.MaxLockTimeMs)
        throw TServiceError(seLockTimeTooLong, "LOCKTIME may be at most " +
                                                   std::to_string(limits_.MaxLockTimeMs) + " ms");
}

void TLockTable::Erase(TLocks::iterator it) {
    TLock& lock = it->second;
    // The expiry entry and the owner's set both point at this lock's key, so they go first and the
    // lock itself last.
    if (lock.Expires) expiries_.erase(lock.Expiry);
    TOwner& owner = lock.Owner->second;
    owner.Names.erase(&it->first);
    if (owner.Names.empty()) {
        ownerBytes_ -= lock.Owner->first.size();
        // Erased by iterator, because the key passed to find lives inside the very entry that is
        // being removed. Its size is subtracted beforehand for the same reason.
        owners_.erase(owners_.find(lock.Owner->first));
    }
    locks_.erase(it);
}

void TLockTable::SweepLocked(TClock::time_point now) {
    // A lock is over at its expiry instant: taken at 1000 ms for 500 ms, it is gone for a call at
    // 1500 ms. The set is ordered by time, so the loop stops at the first live lock.
    while (!expiries_.empty() && expiries_.begin()->first <= now)
        Erase(locks_.find(*expiries_.begin()->second));
}

TLockTable::TLock* TLockTable::Find(const std::string& name) {
    const auto it = locks_.find(name);
    return it == locks_.end() ? nullptr : &it->second;
}

TLockTable::TLock& TLockTable::Add(const std::string& name, const std::string& owner) {
    auto found = owners_.find(owner);
    if (found == owners_.end()) {
        // The limits are all tested before anything is inserted, so a refusal leaves no owner
        // without locks behind. An owner already known does not count against MaxOwners again.
        if (owners_.size() >= static_cast<size_t>(limits_.MaxOwners))
            throw TServiceError(seLockOwnersFull, "The server holds locks of " +
                                                      std::to_string(limits_.MaxOwners) +
                                                      " owners already");
    } else if (found->second.Names.size() >= static_cast<size_t>(limits_.MaxLocksPerOwner)) {
        throw TServiceError(
            seTooManyLocks,
            "An owner may hold at most " + std::to_string(limits_.MaxLocksPerOwner) + " locks");
    }
    if (locks_.size() >= static_cast<size_t>(limits_.MaxLocks))
        throw TServiceError(
            seLockTableFull,
            "The server holds " + std::to_string(limits_.MaxLocks) + " locks already");
    if (found == owners_.end()) {
        found = owners_.emplace(owner, TOwner{}).first;
        ownerBytes_ += owner.size();
    }
    const auto [it, added] = locks_.emplace(name, TLock{});
    // Pointers to elements of an unordered_map survive rehashing, so this one and the key stored
    // below hold until the entry is erased.
    it->second.Owner = &*found;
    found->second.Names.insert(&it->first);
    return it->second;
}

void TLockTable::Lock(const std::string& name, const std::string& owner, int64_t lockTimeMs,
                      TClock::time_point now) {
    CheckName(name);
    CheckLockTime(lockTimeMs);
    MutexLock guard(lock_);
    SweepLocked(now);
    TLock* held = Find(name);
    if (held && held->Owner->first != owner)
        throw TServiceError(seLockHeld, "The lock \"" + Printable(name, 80) + "\" is held");
    if (!held) held = &Add(name, owner);
    // Taken again by its owner: the new time replaces the old.
    if (held->Expires) expiries_.erase(held->Expiry);
    held->Expires = lockTimeMs > 0;
    if (held->Expires)
        held->Expiry =
            expiries_
                .emplace(now + std::chrono::milliseconds(lockTimeMs), &locks_.find(name)->first)
                .first;
}

void TLockTable::Unlock(const std::string& name, const std::string& owner, TClock::time_point now) {
    CheckName(name);
    MutexLock guard(lock_);
    SweepLocked(now);
    const auto it = locks_.find(name);
    if (it == locks_.end() || it->second.Owner->first != owner)
        throw TServiceError(seNotLockOwner,
                            "The lock \"" + Printable(name, 80) + "\" is not held by this owner");
    Erase(it);
}

bool TLockTable::HeldByAnother(const std::string& name, const std::string& owner,
                               TClock::time_point now) {
    CheckName(name);
    MutexLock guard(lock_);
    SweepLocked(now);
    const TLock* held = Find(name);
    return held && held->Owner->first != owner;
}

void TLockTable::ReleaseAll(const std::string& owner) {
    MutexLock guard(lock_);
    const auto found = owners_.find(owner);
    if (found == owners_.end()) return;
    // Erasing the last one erases the owner: copy the names out first.
    const std::vector<const std::string*> names(found->second.Names.begin(),
                                                found->second.Names.end());
    for (const std::string* name : names) Erase(locks_.find(*name));
}

void TLockTable::Sweep(TClock::time_point now) {
    MutexLock guard(lock_);
    SweepLocked(now);
}

size_t TLockTable::Count() {
    MutexLock guard(lock_);
    return locks_.size();
}

size_t TLockTable::OwnerCount() {
    MutexLock guard(lock_);
    return owners_.size();
}

size_t TLockTable::OwnerBytes() {
    MutexLock guard(lock_);
    return ownerBytes_;
}

}  // namespace ns
