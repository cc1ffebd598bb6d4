#pragma once
// The work-model interface: every received packet is handed to a work model as one work
// item, and the model decides on which thread the item's handler runs.
#include <cstdint>
#include <memory>

#include "encoding/Object.h"
#include "encoding/Variant.h"
#include "work/DummyList.h"
#include "work/NSThread.h"

namespace ns {

// The key under which an owner (a request) throws its work items.
inline int32_t WorkKeyOf(const void* owner) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(owner));
}

// One queued or running work item. Created empty: no thread, empty data, no object, both
// flags false, no handler, key 0.
class TWorkUnit {
public:
    TWorkUnit() = default;
    // Frees Obj when OwnsObj is set.
    ~TWorkUnit();
    TWorkUnit(const TWorkUnit&) = delete;
    TWorkUnit& operator=(const TWorkUnit&) = delete;

    TNSThread* Thread = nullptr;  // set just before a synchronized run
    Variant Data;
    TObject* Obj = nullptr;
    bool Synchronized = false;
    bool OwnsObj = false;
    TWorkEvent Handler;
    int32_t Key = 0;

    // Runs the handler for aThread (on the main thread when Synchronized and aThread is
    // given), then drops the data and frees an owned object. Never throws.
    void Run(TNSThread* aThread) noexcept;
    // Handler(Thread, Data, Obj) when there is a handler.
    void CallHandler();
    // CallHandler, then frees the unit, also when the handler throws (the error goes on).
    static void CallAndFree(std::unique_ptr<TWorkUnit> unit);
};

class TThreadedWork {
public:
    virtual ~TThreadedWork() = default;

    // Stops the model's threads and drops work not yet started.
    virtual void StopWork() {}
    // Runs aHandler on the main thread: through aThread when given, else directly in the
    // calling thread with no thread.
    virtual void RunSynchronized(TNSThread* aThread, Variant& aData, const TWorkEvent& aHandler,
                                 TObject* aObj);
    // Hands over one work item; with aOwnsObj the item frees aObj after its handler ran (or
    // when it is discarded).
    virtual void ThrowWork(int32_t aKey, const Variant& aData, const TWorkEvent& aHandler,
                           TObject* aObj, bool aOwnsObj) = 0;
    // Same, for a handler that must run on the main thread.
    virtual void ThrowSyncWork(int32_t aKey, const Variant& aData, const TWorkEvent& aHandler,
                               TObject* aObj, bool aOwnsObj) = 0;
    // Drops or stops the work that carries aKey.
    virtual void CancelWork(int32_t /*aKey*/) {}
};

}  // namespace ns
