#include "work/SingleWork.h"

#include "work/Spin.h"

namespace ns {

void TSingleThread::Execute() {
    TThreadedWork::TWorkerScope scope(&owner_);
    TWorkQueue batch;
    TWorkQueue spent;
    TSingleWork::TBatchMark mark;
    while (owner_.NextWork(batch, mark, spent)) {
        while (!batch.empty()) {
            // A pause or clear since the take: what is not started is no longer ours to run.
            if (owner_.drops_.load(std::memory_order_acquire) != mark.Drops) {
                owner_.PutBack(batch, mark);
                break;
            }
            std::unique_ptr<TWorkUnit> unit = std::move(batch.front());
            batch.pop_front();
            unit->RunForReturn(this);
            spent.push_back(std::move(unit));
        }
    }
}

TSingleWork::TSingleWork() : thread_(std::make_unique<TSingleThread>(*this)) {}

TSingleWork::~TSingleWork() {
    Shutdown();
}

void TSingleWork::Start() {
    {
        MutexLock lock(lock_);
        if (started_ || stopping_) return;
        started_ = true;
    }
    thread_->Resume();
}

void TSingleWork::SetPaused(bool value) {
    MutexLock lock(lock_);
    paused_ = value;
    if (value) drops_.fetch_add(1, std::memory_order_release);
    if (!value) wake_.Signal();
}

bool TSingleWork::Paused() {
    MutexLock lock(lock_);
    return paused_;
}

void TSingleWork::ClearQueue() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    MutexLock lock(lock_);
    dropped.swap(queue_);
    freed = spent_.Take();
    queued_.store(0, std::memory_order_relaxed);
    ++clears_;
    drops_.fetch_add(1, std::memory_order_release);
}

size_t TSingleWork::QueueCount() {
    MutexLock lock(lock_);
    return queue_.size();
}

void TSingleWork::StartWork() {
    Start();
    SetPaused(false);
}

void TSingleWork::StopWork() {
    SetPaused(true);
    ClearQueue();
}

void TSingleWork::Shutdown() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    {
        MutexLock lock(lock_);
        stopping_ = true;
        paused_ = true;
        dropped.swap(queue_);
        freed = spent_.Take();
        queued_.store(0, std::memory_order_relaxed);
        ++clears_;
        drops_.fetch_add(1, std::memory_order_release);
        wake_.SignalAll();
    }
    if (!thread_->IsCurrentThread()) thread_->WaitForEnd();
}

void TSingleWork::RunSynchronized(TNSThread*, Variant& data, const TWorkEvent& handler,
                                  TObject* obj) {
    thread_->RunSynchronized(data, obj, handler);
}

void TSingleWork::ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                            std::unique_ptr<TObject> obj) {
    auto unit = TWorkUnit::Make(key, data, false, handler, std::move(obj));
    TWorkQueue freed;  // once the lock is let go
    MutexLock lock(lock_);
    freed = spent_.Take();
    if (paused_ || stopping_) return;  // dropped: the unit frees its object
    queue_.push_back(std::move(unit));
    queued_.store(queue_.size(), std::memory_order_release);
    if (sleeping_) wake_.Signal();
}

void TSingleWork::ThrowUnits(TWorkQueue& units) {
    TWorkQueue dropped;  // both freed once the lock is let go
    TWorkQueue freed;
    MutexLock lock(lock_);
    freed = spent_.Take();
    if (paused_ || stopping_) {
        dropped.swap(units);
        return;
    }
    if (queue_.empty()) {
        queue_.swap(units);
    } else {
        for (auto& unit : units) queue_.push_back(std::move(unit));
        units.clear();
    }
    queued_.store(queue_.size(), std::memory_order_release);
    if (sleeping_) wake_.Signal();
}

void TSingleWork::ThrowSyncWork(int32_t, const Variant& data, const TWorkEvent& handler,
                                std::unique_ptr<TObject> obj) {
    {
        MutexLock lock(lock_);
        if (paused_ || stopping_) return;
    }
    // The main thread may be throwing to this model right now: it must find the lock free.
    Variant copy = data;
    try {
        RunSynchronized(nullptr, copy, handler, obj.get());
    } catch (...) {
        // Handler failures stay inside the model.
    }
}

void TSingleWork::CancelWork(int32_t) {
    SetPaused(true);
}

bool TSingleWork::NextWork(TWorkQueue& batch, TBatchMark& mark, TWorkQueue& spent) {
    MutexLock lock(lock_);
    spent_.Add(spent);
    auto ready = [this]() NS_REQUIRES(lock_) { return stopping_ || (!paused_ && !queue_.empty()); };
    if (!ready()) {
        lock.Unlock();
        SpinFor(kWorkerSpin, [this] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.Lock();
        sleeping_ = true;
        wake_.Wait(lock, ready);
        sleeping_ = false;
    }
    if (stopping_) return false;
    // All that is queued in one go: the thrower finds the lock free more often, and the
    // worker takes it once per burst rather than once per item.
    batch.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    mark.Drops = drops_.load(std::memory_order_relaxed);
    mark.Clears = clears_;
    return true;
}

void TSingleWork::PutBack(TWorkQueue& rest, const TBatchMark& mark) {
    TWorkQueue dropped;
    MutexLock lock(lock_);
    if (stopping_ || clears_ != mark.Clears) {
        dropped.swap(rest);  // freed after the lock is let go, as ClearQueue does
        return;
    }
    // Only paused: the units wait in the queue again, ahead of anything thrown since.
    while (!rest.empty()) {
        queue_.push_front(std::move(rest.back()));
        rest.pop_back();
    }
    queued_.store(queue_.size(), std::memory_order_release);
}

}  // namespace ns
