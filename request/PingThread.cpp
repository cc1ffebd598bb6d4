#include "request/PingThread.h"

namespace ns {

std::shared_ptr<TnsPingThread> TnsPingThread::Create(uint64_t intervalMs, TPingEvent onPing,
                                                     TTimeoutEvent onTimeout, bool syncTimeout) {
    std::shared_ptr<TnsPingThread> ping(
        new TnsPingThread(intervalMs, std::move(onPing), std::move(onTimeout), syncTimeout));
    std::lock_guard<std::mutex> lock(ping->joinLock_);
    // The running loop owns the object too, so late calls from its own handlers (and from
    // a receive path that copied the pointer) find it whole.
    ping->thread_ = std::thread([self = ping] { self->Execute(); });
    ping->id_.store(ping->thread_.get_id());
    return ping;
}

TnsPingThread::TnsPingThread(uint64_t intervalMs, TPingEvent onPing, TTimeoutEvent onTimeout,
                             bool syncTimeout)
    : interval_(intervalMs),
      onPing_(std::move(onPing)),
      onTimeout_(std::move(onTimeout)),
      syncTimeout_(syncTimeout) {}

TnsPingThread::~TnsPingThread() {
    std::lock_guard<std::mutex> lock(joinLock_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void TnsPingThread::ResetSilence() {
    if (finished_.load() || !enabled_.load()) return;
    std::lock_guard<std::mutex> lock(lock_);
    silence_ = 0;
    resetRequested_ = true;
}

void TnsPingThread::ResetIdle() {
    if (finished_.load()) return;
    std::lock_guard<std::mutex> lock(lock_);
    resetRequested_ = true;
}

void TnsPingThread::SetEnabled(bool value) {
    enabled_.store(value);
    std::lock_guard<std::mutex> lock(lock_);
    silence_ = 0;
    idle_ = 0;
}

void TnsPingThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(sleepLock_);
        terminated_.store(true);
    }
    wake_.notify_all();
    mainWait_.Cancel();
}

void TnsPingThread::StopAndWait() {
    Stop();
    if (IsCurrentThread()) return;
    std::lock_guard<std::mutex> lock(joinLock_);
    if (thread_.joinable()) thread_.join();
}

void TnsPingThread::CallTimeout() {
    bool disconnect = disconnect_.load();
    if (onTimeout_) onTimeout_(this, disconnect);
    disconnect_.store(disconnect);
}

uint64_t TnsPingThread::Silence() const {
    std::lock_guard<std::mutex> lock(lock_);
    return silence_;
}

uint64_t TnsPingThread::Idle() const {
    std::lock_guard<std::mutex> lock(lock_);
    return idle_;
}

uint64_t TnsPingThread::SleepTick(TClock::time_point& deadline) {
    // Ticks keep to a fixed grid, so time spent in handlers or lost to a loaded machine
    // does not stretch the counts.
    constexpr auto kTick = std::chrono::milliseconds(kTickMs);
    deadline += kTick;
    {
        std::unique_lock<std::mutex> lock(sleepLock_);
        if (wake_.wait_until(lock, deadline, [this] { return terminated_.load(); })) return 0;
    }
    // Held up for whole ticks (a ping waiting behind a long packet): they are counted as
    // silence at once, and the grid starts again from now instead of running them in a burst.
    const auto late = TClock::now() - deadline;
    if (late < kTick) return 1;
    const auto missed = static_cast<uint64_t>(late / kTick);
    deadline += missed * kTick;
    return 1 + missed;
}

// False when the loop is to end: the flag stayed set, or the thread was stopped while it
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

void TnsPingThread::Execute() {
    id_.store(std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(lock_);
        silence_ = 0;
        idle_ = 0;
        resetRequested_ = false;
    }
    bool pingSent = false;
    TClock::time_point deadline = TClock::now();
    while (!terminated_.load()) {
        if (!enabled_.load()) {
            if (SleepTick(deadline) == 0) break;
            continue;
        }
        bool timedOut = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
            timedOut = silence_ > 2 * interval_;
        }
        if (timedOut) {
            try {
                if (!RaiseTimeout()) break;
            } catch (...) {
                break;  // a failing handler ends the keep-alive, as a disconnect would
            }
            std::lock_guard<std::mutex> lock(lock_);
            silence_ = 0;
        }
        if (terminated_.load()) break;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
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
            pingSent = true;
        }
        if (terminated_.load()) break;
        const uint64_t ticks = SleepTick(deadline);
        if (ticks == 0) break;
        std::lock_guard<std::mutex> lock(lock_);
        if (pingSent || resetRequested_) {
            idle_ = 0;
            resetRequested_ = false;
            pingSent = false;
        } else {
            idle_ += kTickMs;
        }
        silence_ += ticks * kTickMs;
    }
    finished_.store(true);
}

}  // namespace ns
