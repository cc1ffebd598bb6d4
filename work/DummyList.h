#pragma once
// A list of owned objects guarded by its own lock. Users take entries out under the lock
// (WithLocked); FreeAll and destruction free what is still held.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "encoding/Object.h"
#include "system/ThreadAnnotations.h"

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
    bool Add(TObject* obj);
    // Frees every held object in order, then empties the list.
    void FreeAll();
    size_t Count();
    // Removes and returns the first object (the caller owns it), or none when empty.
    TObject* TakeFirst();

    // Runs fn(items) under the list's lock; fn may take entries out (and then owns them).
    template <class F>
    decltype(auto) WithLocked(F&& fn) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return fn(items_);
    }

    std::atomic<bool> Destroying{false};

private:
    std::recursive_mutex lock_;  // a leaf, apart from what WithLocked's fn takes
    std::vector<TObject*> items_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
