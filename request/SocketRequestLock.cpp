// The request's side of the lock-renewal thread: when it runs, and what one renewal does.
#include <chrono>
#include <exception>
#include <mutex>

#include "request/SocketRequest.h"

namespace ns {

namespace {

// Interval 0 renews as often as this rather than without pause.
constexpr auto kShortestInterval = std::chrono::milliseconds(500);

}  // namespace

void TSocketRequest::StartLockRenewal() {
    const TServerLock& settings = *serverLock_;
    // A briefcase request connects and disconnects around each request: there is no link
    // for a lock to be kept on, and a renewal would connect while a disconnect waits for it.
    if (!settings.AutoRepeat || settings.LockName.empty() || settings.Interval < 0 ||
        HasOption(doBriefcase))
        return;
    const auto interval = settings.Interval == 0
                              ? kShortestInterval
                              : std::chrono::milliseconds(int64_t{settings.Interval} * 1000);
    // The settings are read once, here: the application may change them meanwhile.
    auto thread = TServerLockThread::Create(
        settings.LockName, settings.Timeout, interval,
        [this, name = settings.LockName, seconds = settings.Timeout] {
            return RenewServerLock(name, seconds);
        },
        settings.OnLockLost);
    std::lock_guard<std::mutex> lock(lockThreadLock_);
    lockThread_ = std::move(thread);
}

void TSocketRequest::StopLockRenewal() {
    std::shared_ptr<TServerLockThread> stopping;
    {
        std::lock_guard<std::mutex> lock(lockThreadLock_);
        stopping.swap(lockThread_);
    }
    // Its renewals and OnLockLost run on the main thread, which it only waits for: the
    // wait is cancelled, so whoever stops it may hold any lock of the request, or be the
    // main thread inside one of those calls.
    if (stopping) stopping->StopAndWait();
}

std::shared_ptr<TServerLockThread> TSocketRequest::LockThread() const {
    std::lock_guard<std::mutex> lock(lockThreadLock_);
    return lockThread_;
}

TServerLockThread::TRenewal TSocketRequest::RenewServerLock(const std::string& name,
                                                            int32_t seconds) {
    // Whoever takes the link down or destroys the request stops the thread; until then a
    // renewal waits.
    if (Destroying.load() || LoginState.load() != 2 || !GetConnected())
        return TServerLockThread::rnBusy;
    // Another request is running: on this thread (the renewal runs nested in its wait) or
    // on another one, whose reply may need this thread to dispatch it.
    std::unique_lock<std::recursive_mutex> lock(RequestLock(), std::try_to_lock);
    if (!lock.owns_lock() || Busy.load()) return TServerLockThread::rnBusy;
    TServiceAnswer answer = saFailed;
    try {
        answer = LockAnswer(name, seconds);
    } catch (const std::exception& e) {
        // A Timeout too long for LOCKTIME, or a time-out under doTimeoutException.
        LastError = e.what();
    }
    if (answer == saYes) return TServerLockThread::rnRenewed;
    // A link that went down, or a request being destroyed, ended the renewal: that is not
    // the server taking the lock away.
    if (Destroying.load() || !GetConnected()) return TServerLockThread::rnBusy;
    return TServerLockThread::rnFailed;
}

}  // namespace ns
