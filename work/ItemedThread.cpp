#include "work/ItemedThread.h"

#include <algorithm>

#include "work/Spin.h"

namespace ns {

void TThreadItem::Execute() {
    TThreadedWork::TWorkerScope scope(&owner_);
    std::unique_ptr<TWorkUnit> spent;
    while (std::unique_ptr<TWorkUnit> unit = owner_.NextWork(*this, spent)) {
        unit->RunForReturn(this);
        spent = std::move(unit);
    }
}

TItemedThread::TItemedThread(int32_t maxItems, int32_t maxThreads)
    : maxItems_(std::max(maxItems, 0)), maxThreads_(std::max({maxThreads, maxItems, 1})) {}

TItemedThread::~TItemedThread() {
    Shutdown();
}

size_t TItemedThread::ThreadCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return items_.size();
}

size_t TItemedThread::QueueCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return queue_.size();
}

void TItemedThread::StartWork() {
    std::lock_guard<std::mutex> lock(lock_);
    accepting_ = true;
}

void TItemedThread::StopWork() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    {
        std::lock_guard<std::mutex> lock(lock_);
        freed = spent_.Take();
        accepting_ = false;
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
    }
    JoinEnded();
}

void TItemedThread::Shutdown() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    std::vector<std::unique_ptr<TThreadItem>> joining;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        wake_.notify_all();
        for (auto* list : {&items_, &ended_})
            for (auto& item : *list)
                if (!item->IsCurrentThread()) joining.push_back(std::move(item));
        std::erase(items_, nullptr);
        std::erase(ended_, nullptr);
    }
    for (auto& item : joining) item->WaitForEnd();
}

void TItemedThread::JoinEnded() {
    std::vector<std::unique_ptr<TThreadItem>> joining;
    {
        std::lock_guard<std::mutex> lock(lock_);
        TakeEnded(joining);
    }
    for (auto& item : joining) item->TerminateAndWait();
}

void TItemedThread::TakeEnded(std::vector<std::unique_ptr<TThreadItem>>& joining) {
    for (auto& item : ended_)
        if (!item->IsCurrentThread()) joining.push_back(std::move(item));
    std::erase(ended_, nullptr);
}

void TItemedThread::ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                              std::unique_ptr<TObject> obj) {
    AddWork(key, data, false, handler, std::move(obj));
}

void TItemedThread::ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                                  std::unique_ptr<TObject> obj) {
    AddWork(key, data, true, handler, std::move(obj));
}

void TItemedThread::AddWork(int32_t key, const Variant& data, bool synchronized,
                            const TWorkEvent& handler, std::unique_ptr<TObject> obj) {
    auto unit = TWorkUnit::Make(key, data, synchronized, handler, std::move(obj));
    // An ended thread has left the lock for good; its join, after the lock is let go, only
    // waits for its last steps.
    std::vector<std::unique_ptr<TThreadItem>> joining;
    TWorkQueue freed;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        TakeEnded(joining);
        freed = spent_.Take();
        if (stopping_ || !accepting_) return;  // dropped: the unit frees its object
        wake = Place(std::move(unit));
    }
    // The model outlives the call, so the condition does too.
    if (wake) wake_.notify_one();
}

void TItemedThread::ThrowUnits(TWorkQueue& units) {
    std::vector<std::unique_ptr<TThreadItem>> joining;
    TWorkQueue dropped;
    TWorkQueue freed;
    size_t wakes = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        TakeEnded(joining);
        freed = spent_.Take();
        if (stopping_ || !accepting_) {
            dropped.swap(units);
            return;
        }
        for (auto& unit : units) wakes += Place(std::move(unit)) ? 1 : 0;
        units.clear();
    }
    for (; wakes > 0; --wakes) wake_.notify_one();
}

bool TItemedThread::Place(std::unique_ptr<TWorkUnit> unit) {
    queue_.push_back(std::move(unit));
    queued_.store(queue_.size(), std::memory_order_release);
    // Every queued unit has a thread that will take it: one looking or starting, or else a
    // sleeper woken for it, or else a new thread.
    const size_t coming = looking_ + starting_;
    if (queue_.size() <= coming) return false;
    if (idle_ + coming >= queue_.size()) return true;
    // One thread is made at a time: the one starting makes the next if the queue still needs
    // it then. A burst of quick items is mostly taken by the threads already there meanwhile,
    // and the thrower does not pay for a thread per item.
    if (starting_ == 0) MakeThread();
    return false;
}

void TItemedThread::MakeThread() {
    if (items_.size() >= static_cast<size_t>(maxThreads_)) return;  // waits for a thread
    const bool pooled = kept_ < maxItems_;
    try {
        auto item = std::make_unique<TThreadItem>(*this, pooled);
        item->Resume();
        items_.push_back(std::move(item));
        ++starting_;
        if (pooled) ++kept_;
    } catch (...) {
        // No thread to be had: the unit waits for one that finishes.
    }
}

void TItemedThread::CancelWork(int32_t key) {
    TWorkQueue dropped;  // freed once the lock is let go
    std::lock_guard<std::mutex> lock(lock_);
    dropped = TakeUnitsWithKey(queue_, key);
    queued_.store(queue_.size(), std::memory_order_relaxed);
}

std::unique_ptr<TWorkUnit> TItemedThread::NextWork(TThreadItem& item,
                                                   std::unique_ptr<TWorkUnit>& spent) {
    std::unique_lock<std::mutex> lock(lock_);
    spent_.Add(std::move(spent));
    if (item.starting_) {
        item.starting_ = false;
        --starting_;
    }
    auto ready = [this] { return stopping_ || !queue_.empty(); };
    if (!ready() && looking_ < kMaxLooking) {
        ++looking_;
        lock.unlock();
        SpinFor(kWorkerSpin, [this] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.lock();
        --looking_;
    }
    if (!ready()) {
        ++idle_;
        if (item.Pooled)
            wake_.wait(lock, ready);
        else
            wake_.wait_for(lock, kLinger, ready);
        --idle_;
    }
    if (stopping_) return nullptr;
    if (queue_.empty()) {
        // A thread beyond the kept ones ends; its owner joins it later.
        auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const auto& p) { return p.get() == &item; });
        if (it != items_.end()) {
            ended_.push_back(std::move(*it));
            items_.erase(it);
        }
        return nullptr;
    }
    std::unique_ptr<TWorkUnit> unit = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Units that no thread is coming for: the next thread is made here, off the thrower.
    if (starting_ == 0 && queue_.size() > looking_ + idle_) MakeThread();
    return unit;
}

}  // namespace ns
