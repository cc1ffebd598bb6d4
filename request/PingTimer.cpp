#include "request/PingTimer.h"

#include <system_error>
#include <thread>
#include <utility>

namespace ns {

namespace {

// Handler threads beyond this many that find nothing to do for kIdleExit end.
constexpr int kKeptIdleHandlers = 1;
constexpr auto kIdleExit = std::chrono::seconds(10);

}  // namespace

TPingTimer& TPingTimer::Instance() {
    // Never destroyed: its threads may outlive every static destructor.
    static TPingTimer* timer = new TPingTimer();
    return *timer;
}

TPingTimer::TPingTimer() {
    std::thread([this] { RunTimer(); }).detach();
}

void TPingTimer::Start(std::shared_ptr<TEntry> entry) {
    std::deque<std::shared_ptr<TEntry>> done;
    {
        MutexLock lock(lock_);
        Place(std::move(entry), TStep::Sleep, done);
    }
    Finish(done);
}

void TPingTimer::Cancel(TEntry& entry) {
    std::deque<std::shared_ptr<TEntry>> done;
    {
        MutexLock lock(lock_);
        entry.cancelled_ = true;
        if (entry.state_ == TEntry::TState::Scheduled) {
            done.push_back(std::move(entry.where_->second));
            sleeping_.erase(entry.where_);
        } else if (entry.state_ == TEntry::TState::Queued) {
            for (auto it = queued_.begin(); it != queued_.end(); ++it) {
                if (it->get() != &entry) continue;
                done.push_back(std::move(*it));
                queued_.erase(it);
                break;
            }
        }
        for (auto& e : done) e->state_ = TEntry::TState::Finished;
    }
    // A Running entry finishes when its handlers return.
    Finish(done);
}

void TPingTimer::Place(std::shared_ptr<TEntry> entry, TStep step,
                       std::deque<std::shared_ptr<TEntry>>& done) {
    if (entry->cancelled_) step = TStep::Finish;
    switch (step) {
        case TStep::Sleep: {
            entry->state_ = TEntry::TState::Scheduled;
            const auto wakeAt = entry->deadline_ + kLateness;
            TEntry* raw = entry.get();
            raw->where_ = sleeping_.emplace(raw->deadline_, std::move(entry));
            if (wakeAt < timerWakeAt_) {
                timerWakeAt_ = wakeAt;
                timerWoken_ = true;
                timerWake_.Signal();
            }
            break;
        }
        case TStep::Handle:
            entry->state_ = TEntry::TState::Queued;
            queued_.push_back(std::move(entry));
            break;
        case TStep::Finish:
            entry->state_ = TEntry::TState::Finished;
            done.push_back(std::move(entry));
            break;
    }
}

void TPingTimer::Finish(std::deque<std::shared_ptr<TEntry>>& done) {
    // The entries' last owner may be the timer: they are let go here, outside its lock.
    while (!done.empty()) {
        done.front()->OnFinished();
        done.pop_front();
    }
}

void TPingTimer::ServeQueue(TClock::time_point now) {
    if (queued_.empty()) return;
    if (idleHandlers_ > 0) {
        handlerWake_.Signal();
        return;
    }
    // Busy threads that keep taking entries will come to the queue; one stuck in a handler
    // for longer than the lateness will not.
    if (busyHandlers_ > 0 && now - lastProgress_ < kLateness) return;
    try {
        std::thread([this] { RunHandlerThread(); }).detach();
        ++busyHandlers_;  // counted as busy until it first looks at the queue
        lastProgress_ = now;
    } catch (const std::system_error&) {
        // No thread to be had now: the next wake-up tries again.
    }
}

void TPingTimer::RunTimer() {
    MutexLock lock(lock_);
    for (;;) {
        // A copy: timerWakeAt_ may change while the wait has let go of the lock. Wake-ups
        // asked for by this thread's own steps are already in it.
        const TClock::time_point wakeAt = timerWakeAt_;
        timerWoken_ = false;
        const auto woken = [this] {
            lock_.AssertHeld();
            return timerWoken_;
        };
        if (wakeAt == TClock::time_point::max())
            timerWake_.Wait(lock, woken);
        else
            timerWake_.WaitUntil(lock, wakeAt, woken);
        const auto now = TClock::now();
        std::deque<std::shared_ptr<TEntry>> done;
        while (!sleeping_.empty() && sleeping_.begin()->first <= now) {
            std::shared_ptr<TEntry> entry = std::move(sleeping_.begin()->second);
            sleeping_.erase(sleeping_.begin());
            const TStep step = entry->OnDeadline(now);
            if (step == TStep::Handle) {
                // Running: a Cancel meanwhile takes effect when it is placed again.
                entry->state_ = TEntry::TState::Running;
                trying_.push_back(std::move(entry));
                continue;
            }
            Place(std::move(entry), step, done);
        }
        if (!trying_.empty()) {
            lock.Unlock();
            for (auto& entry : trying_) tried_.push_back(entry->TryHandlers());
            lock.Lock();
            for (size_t i = 0; i < trying_.size(); ++i)
                Place(std::move(trying_[i]), tried_[i], done);
            trying_.clear();
            tried_.clear();
        }
        ServeQueue(TClock::now());
        timerWakeAt_ =
            sleeping_.empty() ? TClock::time_point::max() : sleeping_.begin()->first + kLateness;
        // Until a handler thread has taken the queue, keep an eye on it.
        if (!queued_.empty() && now + kLateness < timerWakeAt_) timerWakeAt_ = now + kLateness;
        if (!done.empty()) {
            lock.Unlock();
            Finish(done);
            lock.Lock();
        }
    }
}

void TPingTimer::RunHandlerThread() {
    MutexLock lock(lock_);
    --busyHandlers_;
    for (;;) {
        if (queued_.empty()) {
            ++idleHandlers_;
            const bool woken = handlerWake_.WaitFor(lock, kIdleExit, [this] {
                lock_.AssertHeld();
                return !queued_.empty();
            });
            --idleHandlers_;
            if (!woken && idleHandlers_ >= kKeptIdleHandlers) return;
            continue;
        }
        std::shared_ptr<TEntry> entry = std::move(queued_.front());
        queued_.pop_front();
        entry->state_ = TEntry::TState::Running;
        ++busyHandlers_;
        lastProgress_ = TClock::now();
        lock.Unlock();
        const TStep step = entry->RunHandlers();
        std::deque<std::shared_ptr<TEntry>> done;
        lock.Lock();
        --busyHandlers_;
        lastProgress_ = TClock::now();
        Place(std::move(entry), step, done);
        if (!done.empty()) {
            lock.Unlock();
            Finish(done);
            lock.Lock();
        }
    }
}

}  // namespace ns
