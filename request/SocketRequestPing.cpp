// The request's side of the keep-alive: pings when due, the silence time-out.
#include <chrono>
#include <thread>
#include <vector>

#include "request/SocketRequest.h"
#include "wire/PacketTypes.h"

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

bool TSocketRequest::TryPingDue(TnsPingThread* Sender) {
    if (Destroying.load() || InProcess() || !GetConnected()) return true;
    if (Busy.load()) {
        Sender->ResetIdle();
        return true;
    }
    // Whoever holds the send lock is writing a packet the ping must not split.
    if (!sendLock_.TryLock()) return false;
    MutexLock lock(sendLock_, std::adopt_lock);
    if (!engine_) return true;
    // The same bytes as SendControl("^PING^") writes in two sends.
    static const std::vector<uint8_t> payload = BuildControlPayload("^PING^");
    const int32_t size = static_cast<int32_t>(payload.size());
    uint8_t prefix[packet_format::kFramePrefixSize];
    int32_t prefixSize = 0;
    if (engine_->LengthPrefix) {
        EncodeFramePrefix(prefix, size);
        prefixSize = sizeof prefix;
    }
    return engine_->TrySendAtOnce(prefix, prefixSize, payload.data(), size);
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
    while (!connectLock_.TryLock()) {
        if (Sender->Terminated()) return;
        std::this_thread::sleep_for(kConnectLockRetry);
    }
    RecursiveMutexLock lock(connectLock_, std::adopt_lock);
    if (engine_ && GetConnected()) DisconnectLocked();
}

}  // namespace ns
