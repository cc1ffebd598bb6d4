#include "work/SingleSession.h"

#include "system/NsErrors.h"

namespace ns {

namespace {

void RunInPlace(RecursiveMutex& lock, const Variant& source, const TWorkEvent& handler,
                std::unique_ptr<TObject> ownedObj, bool requireHandler) {
    RecursiveMutexLock guard(lock);
    const std::unique_ptr<TObject> obj = std::move(ownedObj);  // freed before the lock is let go
    try {
        if (!handler && requireHandler)
            throw Exception("Internal error: Invalid event to throw work");
        if (handler) {
            Variant data = source;
            handler(nullptr, data, obj.get());
        }
    } catch (...) {
        // Handler failures stay inside the model; the next item runs as usual.
    }
}

}  // namespace

void TSingleSession::ThrowWork(int32_t, const Variant& data, const TWorkEvent& handler,
                               std::unique_ptr<TObject> obj) {
    RunInPlace(Lock, data, handler, std::move(obj), true);
}

void TSingleSession::ThrowSyncWork(int32_t, const Variant& data, const TWorkEvent& handler,
                                   std::unique_ptr<TObject> obj) {
    RunInPlace(Lock, data, handler, std::move(obj), false);
}

}  // namespace ns
