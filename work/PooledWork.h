#pragma once
// tmThreadPooling: ThreadCount workers, made at connect and ended at disconnect, take work
// items from one first-in first-out queue. Items run concurrently and may end out of order.
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "system/Mutex.h"
#include "work/ThreadedWork.h"

namespace ns {

class TPooledWork;

class TWorkInPool : public TNSThread {
public:
    explicit TWorkInPool(TPooledWork& owner) : TNSThread(true), owner_(owner) {}
    ~TWorkInPool() override { TerminateAndWait(); }

    // Set under the pool's lock: the worker ends once its current unit is done.
    bool StopRequested = false;

protected:
    void Execute() override;

private:
    TPooledWork& owner_;
};

class TPooledWork : public TThreadedWork {
public:
    static constexpr int32_t kDefaultThreadCount = 1;

    TPooledWork() = default;
    // Stops the pool and waits for every worker it made.
    ~TPooledWork() override;

    // Ignored while the pool is active: the size holds for a whole connection.
    void SetThreadCount(int32_t value);
    int32_t ThreadCount();
    bool Active();
    size_t QueueCount();

    // Makes ThreadCount fresh workers; does nothing while the pool is active.
    void StartPool();
    void StartWork() override { StartPool(); }
    // Ends the workers (each after its current unit) and drops the queue. Workers of
    // earlier connections that have ended are joined; busy ones are joined later, by
    // Shutdown or destruction, so that a disconnect never waits under its locks.
    void StopWork() override;
    void Shutdown() override;
    void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                   std::unique_ptr<TObject> obj) override;
    // The same; the worker runs the handler on the main thread and waits for it.
    void ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                       std::unique_ptr<TObject> obj) override;
    // Queues them all under one lock and wakes as many sleepers as they need.
    void ThrowUnits(TWorkQueue& units) override;
    bool TakesBatches() const override { return true; }
    // Drops queued units carrying key; units already taken by a worker run to their end.
    void CancelWork(int32_t key) override;
    void ClearQueue();

private:
    friend class TWorkInPool;
    void AddWork(int32_t key, const Variant& data, bool synchronized, const TWorkEvent& handler,
                 std::unique_ptr<TObject> obj);
    // Sleepers to wake for what is queued now: one per unit the looking worker will not take.
    size_t WakesNeeded() NS_REQUIRES(lock_);
    // Gives back spent, then waits for the next unit; none once worker is told to stop.
    std::unique_ptr<TWorkUnit> NextWork(TWorkInPool& worker, std::unique_ptr<TWorkUnit>& spent);
    // Joins retired workers that have ended (all of them when wait is set), apart from the
    // calling thread.
    void JoinRetired(bool wait);

    // A leaf: guards the queue, the worker lists and the flags; handlers run outside it.
    Mutex lock_;
    CondVar wake_;
    std::deque<std::unique_ptr<TWorkUnit>> queue_ NS_GUARDED_BY(lock_);
    // Run units from the workers, freed by the next throw (or stop).
    TSpentUnits spent_ NS_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TWorkInPool>> threads_ NS_GUARDED_BY(lock_);
    // Workers of connections that have ended, some perhaps still finishing a unit.
    std::vector<std::unique_ptr<TWorkInPool>> retired_ NS_GUARDED_BY(lock_);
    int32_t threadCount_ NS_GUARDED_BY(lock_) = kDefaultThreadCount;
    bool active_ NS_GUARDED_BY(lock_) = false;
    bool shutDown_ NS_GUARDED_BY(lock_) = false;
    // Workers asleep on wake_, and whether one idle worker is looking for work instead (only
    // one does, so that idle workers leave the cores to the rest). A throw wakes a sleeper
    // only for an item the looking worker will not take.
    size_t sleepers_ NS_GUARDED_BY(lock_) = 0;
    bool spinning_ NS_GUARDED_BY(lock_) = false;
    // queue_'s size as last written under lock_, for the looking worker.
    std::atomic<size_t> queued_{0};
};

}  // namespace ns
