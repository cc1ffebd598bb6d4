#pragma once
// tmSingleThread: every work item runs on one worker thread, one at a time, in the order
// it was thrown. Also the engine of the per-connection message queue.
#include <atomic>
#include <deque>
#include <memory>

#include "system/Mutex.h"
#include "work/ThreadedWork.h"

namespace ns {

class TSingleWork;

// The one worker of a TSingleWork: takes units from its queue and runs them.
class TSingleThread : public TNSThread {
public:
    explicit TSingleThread(TSingleWork& owner) : TNSThread(true), owner_(owner) {}
    ~TSingleThread() override { TerminateAndWait(); }

protected:
    void Execute() override;

private:
    TSingleWork& owner_;
};

class TSingleWork : public TThreadedWork {
public:
    // Created paused, with its worker not started.
    TSingleWork();
    // Stops and joins the worker; queued units are dropped.
    ~TSingleWork() override;

    // Starts the worker; later calls do nothing.
    void Start();
    // While paused, thrown work is dropped and the worker takes none from the queue; a
    // unit already running runs to its end; units the worker took with it wait in the queue
    // again.
    void SetPaused(bool value);
    bool Paused();
    // Frees every queued unit (and the objects they own); a running unit is not affected,
    // and the worker drops the units it took with it instead of starting them.
    void ClearQueue();
    size_t QueueCount();

    // At connect: started and unpaused. At disconnect: paused and emptied.
    void StartWork() override;
    void StopWork() override;
    void Shutdown() override;
    // Always through the model's own worker object, whatever thread is given.
    void RunSynchronized(TNSThread* thread, Variant& data, const TWorkEvent& handler,
                         TObject* obj) override;
    void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                   std::unique_ptr<TObject> obj) override;
    // Queues them all under one lock.
    void ThrowUnits(TWorkQueue& units) override;
    bool TakesBatches() const override { return true; }
    // Runs the handler on the main thread at once, in the calling thread's time; nothing
    // is queued, and the model's lock is not held across the run.
    void ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                       std::unique_ptr<TObject> obj) override;
    // Pauses the model, whatever the key.
    void CancelWork(int32_t key) override;

private:
    friend class TSingleThread;
    // The counts a batch was taken under.
    struct TBatchMark {
        uint64_t Drops = 0;
        uint64_t Clears = 0;
    };
    // Gives back the units in spent, waits for work and moves every queued unit to batch,
    // noting the counts in mark; false once the model is shutting down.
    bool NextWork(TWorkQueue& batch, TBatchMark& mark, TWorkQueue& spent);
    // The unstarted rest of a batch after a pause or clear: dropped when the queue was
    // cleared or the model is ending since mark, else queued again in front.
    void PutBack(TWorkQueue& rest, const TBatchMark& mark);

    // A leaf: guards the queue and the flags; no handler runs under it.
    Mutex lock_;
    CondVar wake_;
    std::deque<std::unique_ptr<TWorkUnit>> queue_ NS_GUARDED_BY(lock_);
    // Run units from the worker, freed by the next throw (or clear, or the shutdown).
    TSpentUnits spent_ NS_GUARDED_BY(lock_);
    bool paused_ NS_GUARDED_BY(lock_) = true;
    bool stopping_ NS_GUARDED_BY(lock_) = false;
    bool started_ NS_GUARDED_BY(lock_) = false;
    // The worker sleeps on wake_: a throw into a worker still looking for work skips the
    // wake-up call.
    bool sleeping_ NS_GUARDED_BY(lock_) = false;
    // queue_'s size as last written under lock_, for the worker's look before it sleeps.
    std::atomic<size_t> queued_{0};
    // Counts pauses, clears and the shutdown (written under lock_): the worker runs a unit
    // of its batch only while the count is the one it took the batch under.
    std::atomic<uint64_t> drops_{0};
    // Counts clears and the shutdown, which free a batch's rest instead of queueing it again.
    uint64_t clears_ NS_GUARDED_BY(lock_) = 0;
    const std::unique_ptr<TSingleThread> thread_;
};

}  // namespace ns
