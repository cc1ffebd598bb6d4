/*
 * Feeds one first-in first-out queue to a fixed set of worker threads. Throws append units under
 * lock_ and signal sleepers; each worker loops through NextWork, runs its unit outside the lock
 * and hands it back on the next call, to be freed by a later throw, clear or stop. StartPool has
 * to come before the throws, which are dropped otherwise. Stopping moves the workers to retired_,
 * where later starts and stops join those that have finished; Shutdown waits for the others too,
 * apart from a calling worker.
 */
#include "work/PooledWork.h"

#include <algorithm>

#include "work/Spin.h"

namespace ns {

void TWorkInPool::Execute() {
    TThreadedWork::TWorkerScope scope(&owner_);
    std::unique_ptr<TWorkUnit> spent;
    while (std::unique_ptr<TWorkUnit> unit = owner_.NextWork(*this, spent)) {
        unit->RunForReturn(this);
        spent = std::move(unit);
    }
}

TPooledWork::~TPooledWork() {
    Shutdown();
}

void TPooledWork::SetThreadCount(int32_t value) {
    MutexLock lock(lock_);
    if (!active_ && value > 0) threadCount_ = value;
}

int32_t TPooledWork::ThreadCount() {
    MutexLock lock(lock_);
    return threadCount_;
}

bool TPooledWork::Active() {
    MutexLock lock(lock_);
    return active_;
}

size_t TPooledWork::QueueCount() {
    MutexLock lock(lock_);
    return queue_.size();
}

void TPooledWork::StartPool() {
    JoinRetired(false);
    MutexLock lock(lock_);
    if (active_ || shutDown_) return;
    for (int32_t i = 0; i < threadCount_; ++i) {
        threads_.push_back(std::make_unique<TWorkInPool>(*this));
        threads_.back()->Resume();
    }
    active_ = true;
}

void TPooledWork::StopWork() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    {
        MutexLock lock(lock_);
        freed = spent_.Take();
        for (auto& worker : threads_) {
            // A worker looks at this only in NextWork, so a unit already running completes, and
            // the stop does not wait for it.
            worker->StopRequested = true;
            retired_.push_back(std::move(worker));
        }
        threads_.clear();
        active_ = false;
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        wake_.SignalAll();
    }
    JoinRetired(false);
}

void TPooledWork::Shutdown() {
    {
        MutexLock lock(lock_);
        // Set before StopWork, so a StartPool on another thread cannot bring up new workers once
        // the current ones are retired.
        shutDown_ = true;
    }
    StopWork();
    JoinRetired(true);
}

void TPooledWork::JoinRetired(bool wait) {
    std::vector<std::unique_ptr<TWorkInPool>> joining;
    {
        MutexLock lock(lock_);
        for (auto& worker : retired_)
            if ((wait || worker->Finished()) && !worker->IsCurrentThread())
                joining.push_back(std::move(worker));
        std::erase(retired_, nullptr);
    }
    // Joined with lock_ free, because a worker needs it to get through NextWork and end.
    for (auto& worker : joining) worker->WaitForEnd();
}

void TPooledWork::ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                            std::unique_ptr<TObject> obj) {
    AddWork(key, data, false, handler, std::move(obj));
}

void TPooledWork::ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                                std::unique_ptr<TObject> obj) {
    AddWork(key, data, true, handler, std::move(obj));
}

void TPooledWork::AddWork(int32_t key, const Variant& data, bool synchronized,
                          const TWorkEvent& handler, std::unique_ptr<TObject> obj) {
    // Made before the lock is taken and destroyed after it is released, so neither making a unit
    // nor freeing a refused one holds up the workers.
    auto unit = TWorkUnit::Make(key, data, synchronized, handler, std::move(obj));
    TWorkQueue freed;  // once the lock is let go
    MutexLock lock(lock_);
    freed = spent_.Take();
    if (!active_) return;  // dropped: the unit frees its object
    queue_.push_back(std::move(unit));
    queued_.store(queue_.size(), std::memory_order_release);
    if (WakesNeeded() > 0) wake_.Signal();
}

void TPooledWork::ThrowUnits(TWorkQueue& units) {
    TWorkQueue dropped;  // both freed once the lock is let go
    TWorkQueue freed;
    MutexLock lock(lock_);
    freed = spent_.Take();
    if (!active_) {
        dropped.swap(units);
        return;
    }
    for (auto& unit : units) queue_.push_back(std::move(unit));
    units.clear();
    queued_.store(queue_.size(), std::memory_order_release);
    for (size_t wakes = WakesNeeded(); wakes > 0; --wakes) wake_.Signal();
}

// The spinning worker counts as a taker for one unit. With 3 units queued, a spinner and 5
// sleepers, 3 - 1 = 2 are woken; with 1 unit and a spinner, none.
size_t TPooledWork::WakesNeeded() {
    // Workers decide to sleep under the lock with the queue in their predicate, and the
    // looking one takes the queue under the lock once it stops looking: no item is left
    // without a worker that will see it.
    const size_t looked = spinning_ ? 1u : 0u;
    if (queue_.size() <= looked) return 0;
    return std::min(sleepers_, queue_.size() - looked);
}

void TPooledWork::CancelWork(int32_t key) {
    TWorkQueue dropped;  // freed once the lock is let go
    MutexLock lock(lock_);
    dropped = TakeUnitsWithKey(queue_, key);
    queued_.store(queue_.size(), std::memory_order_relaxed);
}

void TPooledWork::ClearQueue() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    MutexLock lock(lock_);
    freed = spent_.Take();
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
}

std::unique_ptr<TWorkUnit> TPooledWork::NextWork(TWorkInPool& worker,
                                                 std::unique_ptr<TWorkUnit>& spent) {
    MutexLock lock(lock_);
    spent_.Add(std::move(spent));
    auto ready = [&]() NS_REQUIRES(lock_) { return worker.StopRequested || !queue_.empty(); };
    // One worker at a time looks for work awake; the others go straight to the wait. It lets go of
    // the lock meanwhile so that throwers can append. The count it polls is only a hint: ready
    // decides again under the lock.
    if (!ready() && !spinning_) {
        spinning_ = true;
        lock.Unlock();
        SpinFor(kWorkerSpin, [this] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.Lock();
        spinning_ = false;
    }
    ++sleepers_;
    wake_.Wait(lock, ready);
    --sleepers_;
    // Tested before the queue is touched, as units found here after a restart are meant for the
    // new workers.
    if (worker.StopRequested) return nullptr;
    std::unique_ptr<TWorkUnit> unit = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return unit;
}

}  // namespace ns
