#pragma once
// The keep-alive thread of a connected request. It counts, in 500 ms ticks, how long the
// link has been idle and how long nothing has been received; past the interval it asks for
// a ping (OnPing), past twice the interval it raises OnTimeout, whose disconnect flag ends
// the thread unless the handler clears it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "encoding/ThreadAnnotations.h"
#include "platform/MainLoop.h"

namespace ns {

class TnsPingThread : public std::enable_shared_from_this<TnsPingThread> {
public:
    using TPingEvent = std::function<void(TnsPingThread* Sender)>;
    using TTimeoutEvent = std::function<void(TnsPingThread* Sender, bool& disconnect)>;
    using TClock = std::chrono::steady_clock;
    static constexpr uint64_t kTickMs = 500;

    // Starts the thread at once. intervalMs is 64-bit so that every positive PingInterval
    // in seconds, times 1000 and doubled, stays exact. syncTimeout: OnTimeout runs on the
    // main thread while this thread waits.
    static std::shared_ptr<TnsPingThread> Create(uint64_t intervalMs, TPingEvent onPing,
                                                 TTimeoutEvent onTimeout, bool syncTimeout);
    // The last owner may be the thread itself, leaving its loop: it is then let go.
    ~TnsPingThread();
    TnsPingThread(const TnsPingThread&) = delete;
    TnsPingThread& operator=(const TnsPingThread&) = delete;

    // Something was received: the silence count restarts, the idle count at the next tick.
    void ResetSilence();
    // The link is busy: the idle count restarts at the next tick.
    void ResetIdle();
    bool Enabled() const { return enabled_.load(); }
    // Pauses (false) or resumes (true) counting; both counts restart from 0.
    void SetEnabled(bool value);
    // Ends the loop at its next check, wakes its sleep and gives up a wait for the main
    // thread (a time-out handler not yet started there is skipped). Safe from any thread.
    void Stop();
    // Stop, then wait until the loop has ended. From the thread itself (its own handlers
    // stopping it) this is only Stop.
    void StopAndWait();
    void CallTimeout();

    bool Terminated() const { return terminated_.load(); }
    bool Finished() const { return finished_.load(); }
    bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }
    uint64_t Interval() const { return interval_; }
    uint64_t Silence() const;
    uint64_t Idle() const;

private:
    TnsPingThread(uint64_t intervalMs, TPingEvent onPing, TTimeoutEvent onTimeout,
                  bool syncTimeout);
    void Execute();
    // Sleeps until the next tick's deadline: the ticks that have passed, 0 when stopped.
    uint64_t SleepTick(TClock::time_point& deadline);
    bool RaiseTimeout();

    const uint64_t interval_;
    const TPingEvent onPing_;
    const TTimeoutEvent onTimeout_;
    const bool syncTimeout_;

    // Guards the counters; the receive path and the thread both change them. A leaf.
    mutable std::mutex lock_;
    uint64_t silence_ NS_GUARDED_BY(lock_) = 0;
    uint64_t idle_ NS_GUARDED_BY(lock_) = 0;
    bool resetRequested_ NS_GUARDED_BY(lock_) = false;

    std::atomic<bool> enabled_{true};
    std::atomic<bool> finished_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> disconnect_{true};
    // Wakes the tick's sleep at Stop. A leaf.
    std::mutex sleepLock_;
    std::condition_variable wake_;
    // Ends a wait for the main thread at Stop.
    TMainWaitToken mainWait_;
    // Held to join or let go of thread_, so that only one caller does either.
    std::mutex joinLock_;
    std::thread thread_ NS_GUARDED_BY(joinLock_);
    std::atomic<std::thread::id> id_{};
};

}  // namespace ns
