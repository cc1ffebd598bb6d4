#pragma once
// The keep-alive thread of a connected request. It counts, in 500 ms ticks, how long the
// link has been idle and how long nothing has been received; past the interval it asks for
// a ping (OnPing), past twice the interval it raises OnTimeout, whose disconnect flag ends
// the thread unless the handler clears it.
//
// The loop runs on the process's keep-alive timer (request/PingTimer.h) rather than on a
// thread of its own: its ticks are served by the timer's thread, and its handlers on a
// handler thread that runs no other keep-alive's handlers meanwhile. "The thread" below is
// whichever thread runs this loop's step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/MainLoop.h"
#include "request/PingTimer.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TnsPingThread : public TPingTimer::TEntry,
                      public std::enable_shared_from_this<TnsPingThread> {
public:
    using TPingEvent = std::function<void(TnsPingThread* Sender)>;
    using TTimeoutEvent = std::function<void(TnsPingThread* Sender, bool& disconnect)>;
    // OnPing if it can be done without waiting; false when it would wait, and OnPing is
    // then called on a thread that may.
    using TTryPingEvent = std::function<bool(TnsPingThread* Sender)>;
    using TClock = std::chrono::steady_clock;
    static constexpr uint64_t kTickMs = 500;

    // Starts the loop at once. intervalMs is 64-bit so that every positive PingInterval
    // in seconds, times 1000 and doubled, stays exact. syncTimeout: OnTimeout runs on the
    // main thread while this thread waits. tryPing, when given, is tried first for each ping
    // (on the timer's thread, which must never wait for a socket).
    static std::shared_ptr<TnsPingThread> Create(uint64_t intervalMs, TPingEvent onPing,
                                                 TTimeoutEvent onTimeout, bool syncTimeout,
                                                 TTryPingEvent tryPing = {});
    // The timer owns the object while the loop runs, so it is freed only once the loop ended.
    ~TnsPingThread() override = default;
    TnsPingThread(const TnsPingThread&) = delete;
    TnsPingThread& operator=(const TnsPingThread&) = delete;

    // Something was received: the silence count restarts, the idle count at the next tick.
    void ResetSilence();
    // The link is busy: the idle count restarts at the next tick.
    void ResetIdle();
    bool Enabled() const { return enabled_.load(); }
    // Pauses (false) or resumes (true) counting; both counts restart from 0.
    void SetEnabled(bool value);
    // Ends the loop: at once when it waits for its tick, else at its next check; gives up a
    // wait for the main thread (a time-out handler not yet started there is skipped). Safe
    // from any thread.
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
    TnsPingThread(uint64_t intervalMs, TPingEvent onPing, TTimeoutEvent onTimeout, bool syncTimeout,
                  TTryPingEvent tryPing);
    // The loop, a step at a time (see TPingTimer::TEntry).
    TPingTimer::TStep OnDeadline(TPingTimer::TClock::time_point now) override;
    TPingTimer::TStep TryHandlers() override;
    TPingTimer::TStep RunHandlers() override;
    void OnFinished() override;
    // The top of the loop, after a tick: Handle when a time-out or a ping is due.
    TPingTimer::TStep Check();
    // Ends a step that goes on to the next tick.
    TPingTimer::TStep Sleep(bool counting);
    bool RaiseTimeout();

    const uint64_t interval_;
    const TPingEvent onPing_;
    const TTimeoutEvent onTimeout_;
    const bool syncTimeout_;
    const TTryPingEvent tryPing_;

    // Guards the counters; the receive path and the loop both change them. A leaf.
    mutable Mutex lock_;
    uint64_t silence_ NS_GUARDED_BY(lock_) = 0;
    uint64_t idle_ NS_GUARDED_BY(lock_) = 0;
    bool resetRequested_ NS_GUARDED_BY(lock_) = false;

    // The loop's own state, handed between the timer's threads with the entry.
    bool pingSent_ = false;
    // The tick being slept through counts (it was entered enabled).
    bool countingSleep_ = false;

    std::atomic<bool> enabled_{true};
    std::atomic<bool> finished_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> disconnect_{true};
    // Ends a wait for the main thread at Stop.
    TMainWaitToken mainWait_;
    // Wakes StopAndWait when the loop has ended. A leaf.
    Mutex joinLock_;
    CondVar joined_;
    // The thread running the loop's handlers (or trying them), while it does.
    std::atomic<std::thread::id> id_{};
};

}  // namespace ns
