#pragma once
// A list of owned objects guarded by its own lock. Users take entries out under the lock
// (WithLocked); FreeAll and destruction free what is still held.
#include <atomic>
#include <cstddef>
#include <vector>

#include "encoding/Object.h"
#include "system/Mutex.h"

namespace ns {

class TDummyList {
public:
    static constexpr size_t kInitialCapacity = 20480;

    TDummyList();
    ~TDummyList();
    TDummyList(const TDummyList&) = delete;
    TDummyList& operator=(const TDummyList&) = delete;

    // Takes ownership of obj. A failure to append is swallowed: it returns false and obj
    // stays with the caller.
    bool Add(TObject* obj) NS_EXCLUDES(lock_);
    // Empties the list, then frees what it held in order, outside the lock: an object's
    // destructor may use the list.
    void FreeAll() NS_EXCLUDES(lock_);
    size_t Count() NS_EXCLUDES(lock_);
    // Removes and returns the first object (the caller owns it), or none when empty.
    TObject* TakeFirst() NS_EXCLUDES(lock_);

    // Runs fn(items) under the list's lock; fn may take entries out (and then owns them),
    // and does not call the list.
    template <class F>
    decltype(auto) WithLocked(F&& fn) NS_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return fn(items_);
    }

    std::atomic<bool> Destroying{false};

private:
    Mutex lock_;  // a leaf, apart from what WithLocked's fn takes
    std::vector<TObject*> items_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
