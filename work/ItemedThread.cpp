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

TItemedThread::TItemedThread(int32_t maxItems, int32_t maxThreads,
                             std::chrono::milliseconds starvedAfter)
    : maxItems_(std::max(maxItems, 0)),
      maxThreads_(std::max({maxThreads, maxItems, 1})),
      baseRunning_(static_cast<size_t>(std::max(maxItems, 1))),
      starvedAfter_(starvedAfter),
      allowed_(baseRunning_) {}

TItemedThread::~TItemedThread() {
    Shutdown();
}

size_t TItemedThread::ThreadCount() {
    MutexLock lock(lock_);
    return items_.size();
}

size_t TItemedThread::QueueCount() {
    MutexLock lock(lock_);
    return queue_.size();
}

void TItemedThread::StartWork() {
    MutexLock lock(lock_);
    accepting_ = true;
}

void TItemedThread::StopWork() {
    std::deque<std::unique_ptr<TWorkUnit>> dropped;
    TWorkQueue freed;
    {
        MutexLock lock(lock_);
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
        MutexLock lock(lock_);
        stopping_ = true;
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        wake_.SignalAll();
        watch_.SignalAll();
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
        MutexLock lock(lock_);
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
    TWorkQueue units;
    units.push_back(TWorkUnit::Make(key, data, synchronized, handler, std::move(obj)));
    ThrowUnits(units);
}

void TItemedThread::ThrowUnits(TWorkQueue& units) {
    // An ended thread has left the lock for good; its join, after the lock is let go, only
    // waits for its last steps.
    std::vector<std::unique_ptr<TThreadItem>> joining;
    TWorkQueue dropped;
    TWorkQueue freed;
    size_t wakes = 0;
    {
        MutexLock lock(lock_);
        TakeEnded(joining);
        freed = spent_.Take();
        if (stopping_ || !accepting_) {
            dropped.swap(units);  // each unit frees its object
            return;
        }
        for (auto& unit : units) queue_.push_back(std::move(unit));
        units.clear();
        queued_.store(queue_.size(), std::memory_order_release);
        wakes = Serve();
    }
    // The model outlives the call, so the condition does too.
    for (; wakes > 0; --wakes) wake_.Signal();
}

size_t TItemedThread::Serve() {
    if (queue_.size() <= Coming()) return 0;
    const size_t needed = queue_.size() - Coming();
    const size_t slots = allowed_ > Running() ? allowed_ - Running() : 0;
    const size_t sleepers = idle_ - woken_ - (watchCalled_ ? 1 : 0);
    const size_t wakes = std::min({needed, slots, sleepers});
    woken_ += wakes;
    if (wakes < std::min(needed, slots)) {
        // One thread is made at a time: the one starting serves the rest when it comes. A
        // burst of quick items is mostly taken by the threads already there meanwhile, and
        // the thrower does not pay for a thread per item.
        if (starting_ == 0) MakeThread(TThreadItem::TStart::kTake);
        return wakes;
    }
    if (needed <= slots) return wakes;
    // The rest wait for a running thread, and a watcher gives each a thread of its own if
    // the queue stands still.
    if (watching_ || watchCalled_ || watcherStarting_) return wakes;
    if (sleepers > wakes) {
        watchCalled_ = true;
        return wakes + 1;
    }
    if (MakeThread(TThreadItem::TStart::kWatch)) watcherStarting_ = true;
    return wakes;
}

bool TItemedThread::MakeThread(TThreadItem::TStart start) {
    if (items_.size() >= static_cast<size_t>(maxThreads_)) return false;  // waits for one
    const bool pooled = kept_ < maxItems_;
    try {
        auto item = std::make_unique<TThreadItem>(*this, pooled);
        item->start_ = start;
        item->Resume();
        items_.push_back(std::move(item));
    } catch (...) {
        return false;  // no thread to be had: the units wait for one that finishes
    }
    if (start == TThreadItem::TStart::kTake) ++starting_;
    if (pooled) ++kept_;
    return true;
}

void TItemedThread::CancelWork(int32_t key) {
    TWorkQueue dropped;  // freed once the lock is let go
    MutexLock lock(lock_);
    dropped = TakeUnitsWithKey(queue_, key);
    queued_.store(queue_.size(), std::memory_order_relaxed);
}

bool TItemedThread::Watch(MutexLock& lock) {
    watching_ = true;
    uint64_t seen = taken_;
    bool starved = false;
    // Settled: every unit has a taker, or a thread may take one now.
    auto settled = [this]() NS_REQUIRES(lock_) {
        return stopping_ || queue_.size() <= Coming() || Running() < allowed_;
    };
    while (!settled()) {
        if (watch_.WaitFor(lock, starvedAfter_, settled)) break;
        if (taken_ == seen) {
            starved = true;
            break;
        }
        seen = taken_;
    }
    watching_ = false;
    // The running items block: each waiting unit gets a thread.
    if (starved)
        allowed_ =
            std::min(static_cast<size_t>(maxThreads_), std::max(allowed_, busy_ + queue_.size()));
    return starved;
}

std::unique_ptr<TWorkUnit> TItemedThread::Take(TThreadItem& item, size_t& wakes) {
    std::unique_ptr<TWorkUnit> unit = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++taken_;
    ++busy_;
    item.busy_ = true;
    // The next thread is made here rather than by the thrower.
    wakes += Serve();
    return unit;
}

std::unique_ptr<TWorkUnit> TItemedThread::NextWork(TThreadItem& item,
                                                   std::unique_ptr<TWorkUnit>& spent) {
    size_t wakes = 0;
    std::unique_ptr<TWorkUnit> unit;
    {
        MutexLock lock(lock_);
        spent_.Add(std::move(spent));
        // Whether this thread counts among the allowed_ running ones.
        bool holds = false;
        if (item.busy_) {
            item.busy_ = false;
            --busy_;
            holds = Running() < allowed_;
        } else if (item.start_ == TThreadItem::TStart::kTake) {
            --starting_;
            holds = true;
        } else if (item.start_ == TThreadItem::TStart::kWatch) {
            watcherStarting_ = false;
        }
        item.start_ = TThreadItem::TStart::kNone;
        bool looked = false;
        for (;;) {
            if (stopping_) break;
            const bool untaken = queue_.size() > Coming();
            if (!holds && untaken && Running() < allowed_) holds = true;
            if (holds) {
                if (!queue_.empty()) {
                    unit = Take(item, wakes);
                    break;
                }
                if (!looked && looking_ < kMaxLooking) {
                    looked = true;
                    ++looking_;
                    lock.Unlock();
                    SpinFor(kWorkerSpin,
                            [this] { return queued_.load(std::memory_order_acquire) > 0; });
                    lock.Lock();
                    --looking_;
                    continue;
                }
                holds = false;
                allowed_ = baseRunning_;  // the queue ran dry
                continue;
            }
            if (untaken && !watching_) {
                holds = Watch(lock);
                continue;
            }
            ++idle_;
            bool timedOut = false;
            auto called = [this]() NS_REQUIRES(lock_) {
                return stopping_ || woken_ > 0 || watchCalled_;
            };
            if (item.Pooled)
                wake_.Wait(lock, called);
            else
                timedOut = !wake_.WaitFor(lock, kLinger, called);
            --idle_;
            if (woken_ > 0) {
                --woken_;
                holds = true;
            } else if (watchCalled_) {
                watchCalled_ = false;  // the loop finds the units that need a watcher
            } else if (timedOut && !stopping_) {
                // A thread beyond the kept ones ends; its owner joins it later.
                auto it = std::find_if(items_.begin(), items_.end(),
                                       [&](const auto& p) { return p.get() == &item; });
                if (it != items_.end()) {
                    ended_.push_back(std::move(*it));
                    items_.erase(it);
                }
                break;
            }
        }
    }
    for (; wakes > 0; --wakes) wake_.Signal();
    return unit;
}

}  // namespace ns
