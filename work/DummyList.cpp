/*
 * Keeps owned pointers in a vector, with each method holding the recursive lock for its whole run.
 */
#include "work/DummyList.h"

namespace ns {

TDummyList::TDummyList() {
    items_.reserve(kInitialCapacity);
}

TDummyList::~TDummyList() {
    // Raised before the freeing, so that object destructors can already see it.
    Destroying.store(true);
    FreeAll();
}

bool TDummyList::Add(TObject* obj) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        items_.push_back(obj);
        return true;
    } catch (...) {
        return false;
    }
}

void TDummyList::FreeAll() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (TObject*& obj : items_) {
        TObject* doomed = obj;
        // Cleared before the delete: a destructor that looks into the list on this thread, which
        // the recursive lock permits, finds null instead of a dying object.
        obj = nullptr;
        try {
            delete doomed;
        } catch (...) {
            // One object's failure does not keep the others alive.
        }
    }
    items_.clear();
}

size_t TDummyList::Count() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return items_.size();
}

TObject* TDummyList::TakeFirst() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (items_.empty()) return nullptr;
    TObject* first = items_.front();
    items_.erase(items_.begin());
    return first;
}

}  // namespace ns
