/*
 * Holds owned object pointers in insertion order behind one lock, which covers only work on the
 * vector.
 */
#include "work/DummyList.h"

namespace ns {

TDummyList::TDummyList() {
    items_.reserve(kInitialCapacity);
}

TDummyList::~TDummyList() {
    // Set before the objects are freed, so a destructor that reads it sees true.
    Destroying.store(true);
    FreeAll();
}

bool TDummyList::Add(TObject* obj) {
    MutexLock guard(lock_);
    try {
        items_.push_back(obj);
        return true;
    } catch (...) {
        return false;
    }
}

void TDummyList::FreeAll() {
    std::vector<TObject*> doomed;
    {
        MutexLock guard(lock_);
        doomed.swap(items_);
    }
    for (TObject* obj : doomed) {
        try {
            delete obj;
        } catch (...) {
            // One object's failure does not keep the others alive.
        }
    }
}

size_t TDummyList::Count() {
    MutexLock guard(lock_);
    return items_.size();
}

TObject* TDummyList::TakeFirst() {
    MutexLock guard(lock_);
    if (items_.empty()) return nullptr;
    TObject* first = items_.front();
    // Moves every later pointer down one place: order is kept, at a cost linear in the count.
    items_.erase(items_.begin());
    return first;
}

}  // namespace ns
