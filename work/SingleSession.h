#pragma once
// The default work model: every item's handler runs at once in the thread that throws it.
#include <cstdint>

#include "system/Mutex.h"
#include "work/ThreadedWork.h"

namespace ns {

enum TnsThreadModel : uint8_t {
    tmSingleThread = 0,
    tmThreadPooling = 1,
    tmSemiPooling = 2,
    tmSingleSession = 3,
};

class TSingleSession : public TThreadedWork {
public:
    // Runs handler(nullptr, data, obj) under Lock; a missing handler or a failing handler
    // is swallowed; frees obj afterwards, still under Lock.
    void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                   std::unique_ptr<TObject> obj) override;
    // The same, without the missing-handler check; still runs in the calling thread.
    void ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                       std::unique_ptr<TObject> obj) override;

    // The work-model lock: one handler at a time, and an owned object is freed under it.
    // Taken inside the reader's lock (packets arrive there); the handlers run under it and
    // take the request's locks. Re-entrant: a handler that waits for a reply may receive
    // further packets nested.
    RecursiveMutex Lock;
};

}  // namespace ns
