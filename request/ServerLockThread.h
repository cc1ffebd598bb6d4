#pragma once
// The thread that keeps a named server lock: it takes the lock at once, renews it every
// interval, and reports the first renewal that fails (OnLockLost), after which it ends.
//
// The thread only keeps time. Each renewal, and OnLockLost, runs on the main thread
// (RunOnMainAndWait with a token that Stop cancels), so
// the request it makes is an ordinary main-thread request: the main thread is never left
// blocked on the request lock while the reply it alone can dispatch waits for it, and no
// second thread ever reads the socket. A renewal therefore needs the main loop running, as
// every reply that arrives through it does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/MainLoop.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TServerLockThread : public std::enable_shared_from_this<TServerLockThread> {
public:
    // What one renewal came to. rnBusy: another request was running, try again shortly.
    enum TRenewal : int { rnRenewed, rnBusy, rnFailed };
    // Runs on the main thread; an exception counts as rnFailed.
    using TRenew = std::function<TRenewal()>;
    using TLockLostEvent =
        std::function<void(TServerLockThread* Sender, const std::string& lockName)>;
    using TClock = std::chrono::steady_clock;

    // Pause before a renewal that found the request busy is tried again.
    static constexpr auto kBusyRetry = std::chrono::milliseconds(50);

    // Starts the thread at once; its first renewal is due at once.
    static std::shared_ptr<TServerLockThread> Create(std::string lockName, int32_t lockTime,
                                                     std::chrono::milliseconds interval,
                                                     TRenew renew, TLockLostEvent onLockLost);
    // The last owner may be the thread itself, leaving its loop: it is then let go.
    ~TServerLockThread();
    TServerLockThread(const TServerLockThread&) = delete;
    TServerLockThread& operator=(const TServerLockThread&) = delete;

    // Ends the loop at its next check, wakes its sleep and gives up its wait for the main
    // thread (a renewal not started there never runs). OnLockLost is not raised after it.
    // Safe from any thread.
    void Stop();
    // Stop, then wait until the loop has ended. From the thread itself (OnLockLost
    // disconnecting) this is only Stop.
    void StopAndWait();

    bool Stopped() const { return stopped_.load(); }
    bool Finished() const { return finished_.load(); }
    bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }
    const std::string& LockName() const { return lockName_; }
    // Seconds, as passed to Lock.
    int32_t LockTime() const { return lockTime_; }
    std::chrono::milliseconds Interval() const { return interval_; }
    // Renewals the server granted so far.
    uint64_t Renewals() const { return renewals_.load(); }
    bool LockLost() const { return lost_.load(); }

private:
    TServerLockThread(std::string lockName, int32_t lockTime, std::chrono::milliseconds interval,
                      TRenew renew, TLockLostEvent onLockLost);
    void Execute();
    // False when stopped before the deadline.
    bool SleepUntil(TClock::time_point deadline);
    TRenewal RenewOnMain();

    const std::string lockName_;
    const int32_t lockTime_;
    const std::chrono::milliseconds interval_;
    const TRenew renew_;
    const TLockLostEvent onLockLost_;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> renewals_{0};
    // Wakes the sleep at Stop. A leaf.
    Mutex sleepLock_;
    CondVar wake_;
    // Ends a wait for the main thread at Stop.
    TMainWaitToken mainWait_;
    // Held to join or let go of thread_, so that only one caller does either.
    Mutex joinLock_;
    std::thread thread_ NS_GUARDED_BY(joinLock_);
    std::atomic<std::thread::id> id_{};
};

}  // namespace ns
