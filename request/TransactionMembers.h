#pragma once
// The members enlisted in a request's current transaction: objects holding changes that
// belong to it (in-memory datasets and the like). A successful Commit asks each to finish
// its pending changes and empties the list; a successful StartTransaction or Rollback only
// empties it. The list does not own its members: a member withdraws before it goes.
#include <algorithm>
#include <vector>

#include "system/Mutex.h"

namespace ns {

class TTransactionMember {
public:
    virtual ~TTransactionMember() = default;
    // The transaction was committed: pending changes are now the server's.
    virtual void FinishPending() = 0;
};

class TTransactionMembers {
public:
    // Enlisting twice keeps one entry.
    void Enlist(TTransactionMember* member) {
        MutexLock lock(lock_);
        if (std::find(members_.begin(), members_.end(), member) == members_.end())
            members_.push_back(member);
    }
    void Withdraw(TTransactionMember* member) {
        MutexLock lock(lock_);
        std::erase(members_, member);
    }
    size_t Count() {
        MutexLock lock(lock_);
        return members_.size();
    }
    void Clear() {
        MutexLock lock(lock_);
        members_.clear();
    }
    // Empties the list, then asks each member in enlisting order, outside the lock (a
    // member may enlist in the next transaction). The first member that raises stops the
    // round and its error passes on; the list is empty either way.
    void FinishAll() {
        std::vector<TTransactionMember*> finishing;
        {
            MutexLock lock(lock_);
            finishing.swap(members_);
        }
        for (TTransactionMember* member : finishing) member->FinishPending();
    }

private:
    // A leaf: guards members_ only.
    Mutex lock_;
    std::vector<TTransactionMember*> members_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
