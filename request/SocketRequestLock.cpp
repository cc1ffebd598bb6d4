// The request's side of the lock-renewal thread: when it runs, and what one renewal does.
#include <exception>

#include "request/SocketRequest.h"

namespace ns {

void TSocketRequest::StartLockRenewal() {
    const TServerLock& settings = *serverLock_;
    const auto interval = TLockRenewal::IntervalFor(settings, HasOption(doBriefcase));
    if (!interval) return;
    // The settings are read once, here: the application may change them meanwhile.
    lockRenewal_.Start(TServerLockThread::Create(
        settings.LockName, settings.Timeout, *interval,
        [this, name = settings.LockName, seconds = settings.Timeout] {
            return RenewServerLock(name, seconds);
        },
        settings.OnLockLost));
}

TServerLockThread::TRenewal TSocketRequest::RenewServerLock(const std::string& name,
                                                            int32_t seconds) {
    // Whoever takes the link down or destroys the request stops the thread; until then a
    // renewal waits.
    if (Destroying.load() || LoginState.load() != lsLoggedIn || !GetConnected())
        return TServerLockThread::rnBusy;
    // Another request is running: on this thread (the renewal runs nested in its wait) or
    // on another one, whose reply may need this thread to dispatch it.
    if (!RequestLock().TryLock()) return TServerLockThread::rnBusy;
    RecursiveMutexLock lock(RequestLock(), std::adopt_lock);
    if (Busy.load()) return TServerLockThread::rnBusy;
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
