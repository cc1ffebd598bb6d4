#include "request/ServerLockThread.h"

namespace ns {

std::shared_ptr<TServerLockThread> TServerLockThread::Create(std::string lockName, int32_t lockTime,
                                                             std::chrono::milliseconds interval,
                                                             TRenew renew,
                                                             TLockLostEvent onLockLost) {
    std::shared_ptr<TServerLockThread> thread(new TServerLockThread(
        std::move(lockName), lockTime, interval, std::move(renew), std::move(onLockLost)));
    MutexLock lock(thread->joinLock_);
    // The running loop owns the object too, so that a renewal still running on the main
    // thread after a stop, and OnLockLost, find it whole.
    thread->thread_ = std::thread([self = thread] { self->Execute(); });
    thread->id_.store(thread->thread_.get_id());
    return thread;
}

TServerLockThread::TServerLockThread(std::string lockName, int32_t lockTime,
                                     std::chrono::milliseconds interval, TRenew renew,
                                     TLockLostEvent onLockLost)
    : lockName_(std::move(lockName)),
      lockTime_(lockTime),
      interval_(interval),
      renew_(std::move(renew)),
      onLockLost_(std::move(onLockLost)) {}

TServerLockThread::~TServerLockThread() {
    MutexLock lock(joinLock_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void TServerLockThread::Stop() {
    {
        MutexLock lock(sleepLock_);
        stopped_.store(true);
    }
    wake_.SignalAll();
    mainWait_.Cancel();
}

void TServerLockThread::StopAndWait() {
    Stop();
    if (IsCurrentThread()) return;
    MutexLock lock(joinLock_);
    if (thread_.joinable()) thread_.join();
}

bool TServerLockThread::SleepUntil(TClock::time_point deadline) {
    MutexLock lock(sleepLock_);
    return !wake_.WaitUntil(lock, deadline, [this] { return stopped_.load(); });
}

TServerLockThread::TRenewal TServerLockThread::RenewOnMain() {
    // A renewal cancelled while it runs on the main thread goes on after this wait has
    // ended, so its outcome lives in what the call owns.
    auto outcome = std::make_shared<std::atomic<int>>(rnFailed);
    auto self = shared_from_this();
    const bool ran = RunOnMainAndWait(
        [self, outcome] {
            try {
                outcome->store(self->renew_ ? self->renew_() : rnFailed);
            } catch (...) {
                outcome->store(rnFailed);
            }
        },
        mainWait_);
    if (!ran) return rnBusy;  // stopped meanwhile; the loop ends at its check
    return static_cast<TRenewal>(outcome->load());
}

void TServerLockThread::Execute() {
    id_.store(std::this_thread::get_id());
    TClock::time_point due = TClock::now();
    while (!stopped_.load()) {
        if (!SleepUntil(due)) break;
        const TRenewal renewal = RenewOnMain();
        if (stopped_.load()) break;
        if (renewal == rnBusy) {
            due = TClock::now() + kBusyRetry;
            continue;
        }
        if (renewal == rnRenewed) {
            renewals_.fetch_add(1);
            due = TClock::now() + interval_;
            continue;
        }
        // Reported once: the lock is no longer ours, and renewing it again would only take
        // it anew behind the application's back.
        lost_.store(true);
        if (onLockLost_) {
            // On the main thread, like the renewal: a handler that disconnects then never
            // waits for a stopper that waits for it.
            auto self = shared_from_this();
            RunOnMainAndWait(
                [self] {
                    try {
                        self->onLockLost_(self.get(), self->lockName_);
                    } catch (...) {
                        // A failing handler has nothing to report to.
                    }
                },
                mainWait_);
        }
        break;
    }
    finished_.store(true);
}

}  // namespace ns
