// The request's side of the keep-alive: pings when due, the silence time-out.
#include <chrono>
#include <mutex>
#include <thread>

#include "request/SocketRequest.h"

namespace ns {

namespace {

constexpr auto kConnectLockRetry = std::chrono::milliseconds(2);

}  // namespace

void TSocketRequest::PingDue(TnsPingThread* Sender) {
    if (Destroying.load() || InProcess() || !GetConnected()) return;
    // A request's own packets show the link is alive; its reply resets the silence.
    if (Busy.load()) {
        Sender->ResetIdle();
        return;
    }
    SendPing();
}

void TSocketRequest::DoPingTimeout(TnsPingThread* Sender, bool& disconnect) {
    if (OnPingTimeout) OnPingTimeout(Sender, disconnect);
}

void TSocketRequest::PingTimedOut(TnsPingThread* Sender, bool& disconnect) {
    if (Destroying.load() || !GetConnected()) return;
    DoPingTimeout(Sender, disconnect);
    if (!disconnect) return;
    // Whoever holds ConnectLock may be stopping this very thread and waiting for it: the
    // thread gives up once it is stopped instead of waiting for the lock.
    std::unique_lock<std::recursive_mutex> lock(connectLock_, std::defer_lock);
    while (!lock.try_lock()) {
        if (Sender->Terminated()) return;
        std::this_thread::sleep_for(kConnectLockRetry);
    }
    if (engine_ && GetConnected()) DisconnectLocked();
}

}  // namespace ns
