#pragma once
// The members enlisted in a request's current transaction: objects holding changes that
// belong to it (in-memory datasets and the like). A successful Commit asks each to finish
// its pending changes and empties the list; a successful StartTransaction or Rollback only
// empties it. The list does not own its members: a member withdraws before it goes.
#include <algorithm>
#include <mutex>
#include <vector>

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
        std::lock_guard<std::mutex> lock(lock_);
        if (std::find(members_.begin(), members_.end(), member) == members_.end())
            members_.push_back(member);
    }
    void Withdraw(TTransactionMember* member) {
        std::lock_guard<std::mutex> lock(lock_);
        std::erase(members_, member);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(lock_);
        return members_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(lock_);
        members_.clear();
    }
    // Empties the list, then asks each member in enlisting order, outside the lock (a
    // member may enlist in the next transaction). The first member that raises stops the
    // round and its error passes on; the list is empty either way.
    void FinishAll() {
        std::vector<TTransactionMember*> finishing;
        {
            std::lock_guard<std::mutex> lock(lock_);
            finishing.swap(members_);
        }
        for (TTransactionMember* member : finishing) member->FinishPending();
    }

private:
    // A leaf: guards members_ only.
    std::mutex lock_;
    std::vector<TTransactionMember*> members_;
};

}  // namespace ns
