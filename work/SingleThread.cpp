/*
 * Runs each item's handler at once in the throwing thread, under the model's recursive lock, and
 * swallows what it throws. Both throw methods share one helper; they differ only in whether an
 * empty handler raises an error, which the helper then catches itself.
 */
#include "work/SingleThread.h"

#include "encoding/NsErrors.h"

namespace ns {

namespace {

void RunInPlace(std::recursive_mutex& lock, const Variant& aData, const TWorkEvent& aHandler,
                TObject* aObj, bool aOwnsObj, bool requireHandler) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    try {
        if (!aHandler && requireHandler)
            throw Exception("Internal error: Invalid event to throw work");
        if (aHandler) {
            Variant data = aData;
            aHandler(nullptr, data, aObj);
        }
    } catch (...) {
        // Handler failures stay inside the model; the next item runs as usual.
    }
    // Reached after a failure too, so an owned object is freed either way, still under the lock.
    if (aOwnsObj && aObj) delete aObj;
}

}  // namespace

void TSingleSession::ThrowWork(int32_t, const Variant& aData, const TWorkEvent& aHandler,
                               TObject* aObj, bool aOwnsObj) {
    RunInPlace(Lock, aData, aHandler, aObj, aOwnsObj, true);
}

void TSingleSession::ThrowSyncWork(int32_t, const Variant& aData, const TWorkEvent& aHandler,
                                   TObject* aObj, bool aOwnsObj) {
    RunInPlace(Lock, aData, aHandler, aObj, aOwnsObj, false);
}

}  // namespace ns
