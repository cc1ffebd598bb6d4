#pragma once
// The work-model interface: every received packet is handed to a work model as one work
// item, and the model decides on which thread the item's handler runs.
#include <cstdint>
#include <deque>
#include <memory>

#include "encoding/Object.h"
#include "encoding/Variant.h"
#include "work/DummyList.h"
#include "work/NsThread.h"

namespace ns {

// The key under which an owner (a request) throws its work items.
inline int32_t WorkKeyOf(const void* owner) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(owner));
}

// One queued or running work item. Created empty: no thread, empty data, no object, not
// synchronized, no handler, key 0.
class TWorkUnit {
public:
    TWorkUnit() = default;
    TWorkUnit(const TWorkUnit&) = delete;
    TWorkUnit& operator=(const TWorkUnit&) = delete;

    TNSThread* Thread = nullptr;  // set just before a synchronized run
    Variant Data;
    // Lent to the handler; the unit frees it after the run, or with itself when it is
    // dropped without running (a stopped or cleared model).
    std::unique_ptr<TObject> Obj;
    bool Synchronized = false;
    TWorkEvent Handler;
    int32_t Key = 0;

    // Runs the handler for thread (on the main thread when Synchronized and a thread is
    // given), then drops the data and frees the object. Never throws.
    void Run(TNSThread* thread) noexcept;
    // Runs the handler as Run does, then frees all but the unit itself and a payload that is
    // a plain memory stream of at most kReturnedPayloadLimit bytes: what is left is given
    // back (TSpentUnits) for the thread that throws work to free. Never throws.
    void RunForReturn(TNSThread* thread) noexcept;
    static constexpr int64_t kReturnedPayloadLimit = 64 * 1024;
    // Handler(Thread, Data, Obj) when there is a handler.
    void CallHandler();

    // A unit holding one thrown item, owning obj.
    static std::unique_ptr<TWorkUnit> Make(int32_t key, const Variant& data, bool synchronized,
                                           const TWorkEvent& handler, std::unique_ptr<TObject> obj);

private:
    // The handler's run, failures swallowed.
    void RunHandlerOnly(TNSThread* thread) noexcept;
};

using TWorkQueue = std::deque<std::unique_ptr<TWorkUnit>>;

// Units whose handler has run (RunForReturn), on their way from a worker back to the thread
// that throws work, to be freed there. The receiving thread makes a unit and its payload
// for every packet: freed on a worker instead, glibc's allocator has both threads take one
// arena's lock for every packet, and that, not the hand-over, was the models' main cost.
// The owner guards it with its own lock.
class TSpentUnits {
public:
    // By a worker, under the owner's lock.
    void Add(std::unique_ptr<TWorkUnit> unit) {
        if (unit) units_.push_back(std::move(unit));
    }
    void Add(TWorkQueue& units) {
        for (auto& unit : units) units_.push_back(std::move(unit));
        units.clear();
    }
    // By the thrower, under the owner's lock: the units to free once the lock is let go.
    TWorkQueue Take() {
        TWorkQueue taken;
        taken.swap(units_);
        return taken;
    }

private:
    TWorkQueue units_;
};

// Moves the units carrying key out of queue, in order. The caller frees them after letting go
// of the lock that guards queue.
TWorkQueue TakeUnitsWithKey(TWorkQueue& queue, int32_t key);

class TThreadedWork {
public:
    virtual ~TThreadedWork() = default;

    // Readies the model for a new connection (workers started, work accepted).
    virtual void StartWork() {}
    // Stops the model's threads and drops work not yet started. Does not wait for a
    // handler still running: the caller may hold a lock that handler needs.
    virtual void StopWork() {}
    // Stops the model for good and waits for every thread it started. Not from one of its
    // workers, nor under a lock a handler may take.
    virtual void Shutdown() { StopWork(); }
    // True on one of this model's own worker threads.
    bool RunsOnWorker() const { return CurrentModel() == this; }
    // Runs handler on the main thread with obj lent to it: through thread when one is given,
    // else directly in the calling thread with no thread.
    virtual void RunSynchronized(TNSThread* thread, Variant& data, const TWorkEvent& handler,
                                 TObject* obj);
    // Hands over one work item. The item owns obj (none is allowed), lends it to the
    // handler and frees it after the handler ran, or when the item is dropped.
    virtual void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                           std::unique_ptr<TObject> obj) = 0;
    // Same, for a handler that must run on the main thread.
    virtual void ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                               std::unique_ptr<TObject> obj) = 0;
    // Drops or stops the work that carries key.
    virtual void CancelWork(int32_t /*key*/) {}
    // Hands over units made by TWorkUnit::Make (not synchronized), in order, as ThrowWork
    // would one at a time; units ends empty. A model that takes batches queues them under
    // one lock.
    virtual void ThrowUnits(TWorkQueue& units);
    // True when a thrower may collect units and throw them together (ThrowUnits): the
    // model runs them later on threads of its own anyway.
    virtual bool TakesBatches() const { return false; }

    // Marks the calling thread as a worker of model for its lifetime.
    class TWorkerScope {
    public:
        explicit TWorkerScope(const TThreadedWork* model);
        ~TWorkerScope();
        TWorkerScope(const TWorkerScope&) = delete;
        TWorkerScope& operator=(const TWorkerScope&) = delete;
    };

private:
    static const TThreadedWork* CurrentModel();
};

}  // namespace ns
