#include "request/PingThread.h"

namespace ns {

namespace {

constexpr auto kTick = std::chrono::milliseconds(TnsPingThread::kTickMs);

}  // namespace

std::shared_ptr<TnsPingThread> TnsPingThread::Create(uint64_t intervalMs, TPingEvent onPing,
                                                     TTimeoutEvent onTimeout, bool syncTimeout,
                                                     TTryPingEvent tryPing) {
    std::shared_ptr<TnsPingThread> ping(new TnsPingThread(
        intervalMs, std::move(onPing), std::move(onTimeout), syncTimeout, std::move(tryPing)));
    // The first check, with both counts at 0, is never due: the loop starts with its sleep.
    // The timer owns the loop too, so late calls from its own handlers (and from a receive
    // path that copied the pointer) find it whole.
    ping->deadline_ = TClock::now();
    ping->Sleep(true);
    TPingTimer::Instance().Start(ping);
    return ping;
}

TnsPingThread::TnsPingThread(uint64_t intervalMs, TPingEvent onPing, TTimeoutEvent onTimeout,
                             bool syncTimeout, TTryPingEvent tryPing)
    : interval_(intervalMs),
      onPing_(std::move(onPing)),
      onTimeout_(std::move(onTimeout)),
      syncTimeout_(syncTimeout),
      tryPing_(std::move(tryPing)) {}

void TnsPingThread::ResetSilence() {
    if (finished_.load() || !enabled_.load()) return;
    MutexLock lock(lock_);
    silence_ = 0;
    resetRequested_ = true;
}

void TnsPingThread::ResetIdle() {
    if (finished_.load()) return;
    MutexLock lock(lock_);
    resetRequested_ = true;
}

void TnsPingThread::SetEnabled(bool value) {
    enabled_.store(value);
    MutexLock lock(lock_);
    silence_ = 0;
    idle_ = 0;
}

void TnsPingThread::Stop() {
    terminated_.store(true);
    // A loop waiting for its tick or for a handler thread ends here and now.
    TPingTimer::Instance().Cancel(*this);
    mainWait_.Cancel();
}

void TnsPingThread::StopAndWait() {
    Stop();
    if (IsCurrentThread()) return;
    MutexLock lock(joinLock_);
    joined_.Wait(lock, [this] { return finished_.load(); });
}

void TnsPingThread::CallTimeout() {
    bool disconnect = disconnect_.load();
    if (onTimeout_) onTimeout_(this, disconnect);
    disconnect_.store(disconnect);
}

uint64_t TnsPingThread::Silence() const {
    MutexLock lock(lock_);
    return silence_;
}

uint64_t TnsPingThread::Idle() const {
    MutexLock lock(lock_);
    return idle_;
}

TPingTimer::TStep TnsPingThread::Sleep(bool counting) {
    // Ticks keep to a fixed grid, so time spent in handlers or lost to a loaded machine
    // does not stretch the counts.
    countingSleep_ = counting;
    deadline_ += kTick;
    return TPingTimer::TStep::Sleep;
}

TPingTimer::TStep TnsPingThread::OnDeadline(TClock::time_point now) {
    // Held up for whole ticks (a ping waiting behind a long packet): they are counted as
    // silence at once, and the grid starts again from now instead of running them in a burst.
    uint64_t ticks = 1;
    const auto late = now - deadline_;
    if (late >= kTick) {
        const auto missed = static_cast<uint64_t>(late / kTick);
        deadline_ += missed * kTick;
        ticks += missed;
    }
    if (countingSleep_) {
        MutexLock lock(lock_);
        if (pingSent_ || resetRequested_) {
            idle_ = 0;
            resetRequested_ = false;
            pingSent_ = false;
        } else {
            idle_ += kTickMs;
        }
        silence_ += ticks * kTickMs;
    }
    return Check();
}

TPingTimer::TStep TnsPingThread::Check() {
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    if (!enabled_.load()) return Sleep(false);
    MutexLock lock(lock_);
    if (silence_ > 2 * interval_ || idle_ > interval_) return TPingTimer::TStep::Handle;
    return Sleep(true);
}

// False when the loop is to end: the flag stayed set, or the loop was stopped while it
// waited for the main thread.
bool TnsPingThread::RaiseTimeout() {
    disconnect_.store(true);
    if (!syncTimeout_) {
        CallTimeout();
        return !disconnect_.load();
    }
    auto self = shared_from_this();
    if (!RunOnMainAndWait([self] { self->CallTimeout(); }, mainWait_)) return false;
    return !disconnect_.load();
}

namespace {

// Marks the calling thread as the one running a loop's handlers, for as long as it is in scope.
class TRunningHere {
public:
    explicit TRunningHere(std::atomic<std::thread::id>& id) : id_(id) {
        id_.store(std::this_thread::get_id());
    }
    ~TRunningHere() { id_.store(std::thread::id()); }
    TRunningHere(const TRunningHere&) = delete;
    TRunningHere& operator=(const TRunningHere&) = delete;

private:
    std::atomic<std::thread::id>& id_;
};

}  // namespace

// The steps of RunHandlers up to the ping, when the ping is all there is to do and goes out
// at once; anything else is left, untouched, to RunHandlers.
TPingTimer::TStep TnsPingThread::TryHandlers() {
    if (!tryPing_) return TPingTimer::TStep::Handle;
    TRunningHere running(id_);
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    if (!enabled_.load()) return Sleep(false);
    bool due = false;
    {
        MutexLock lock(lock_);
        if (silence_ > 2 * interval_) return TPingTimer::TStep::Handle;
        due = idle_ > interval_;
    }
    if (due) {
        try {
            if (!tryPing_(this)) return TPingTimer::TStep::Handle;
        } catch (...) {
            // Lost on the wire, as in RunHandlers.
        }
        pingSent_ = true;
    }
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    return Sleep(true);
}

TPingTimer::TStep TnsPingThread::RunHandlers() {
    TRunningHere running(id_);
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    // Enabled may have changed since the timer looked: a disabled loop sleeps uncounted.
    if (!enabled_.load()) return Sleep(false);
    bool timedOut = false;
    {
        MutexLock lock(lock_);
        timedOut = silence_ > 2 * interval_;
    }
    if (timedOut) {
        try {
            if (!RaiseTimeout()) return TPingTimer::TStep::Finish;
        } catch (...) {
            return TPingTimer::TStep::Finish;  // a failing handler ends the keep-alive, as a
                                               // disconnect would
        }
        MutexLock lock(lock_);
        silence_ = 0;
    }
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    bool due = false;
    {
        MutexLock lock(lock_);
        due = idle_ > interval_;
    }
    if (due) {
        if (onPing_) {
            try {
                onPing_(this);
            } catch (...) {
                // A ping that could not be written is as good as lost on the wire.
            }
        }
        pingSent_ = true;
    }
    if (terminated_.load()) return TPingTimer::TStep::Finish;
    return Sleep(true);
}

void TnsPingThread::OnFinished() {
    {
        MutexLock lock(joinLock_);
        finished_.store(true);
    }
    joined_.SignalAll();
}

}  // namespace ns
