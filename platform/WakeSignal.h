#pragma once
// A wake-up one thread waits for, alone or together with a socket (TClientSocket::
// WaitReadable), and other threads set. It stays set until drained.
#include "platform/SocketWatch.h"

namespace ns {

class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    // Any thread. Setting a set signal changes nothing.
    void Set();
    // Clears the signal; the waiting thread calls it.
    void Drain();
    // Waits at most timeoutMs for the signal; true when it is set. Should the system have
    // refused the signal its resources, this only sleeps.
    bool Wait(int timeoutMs) const;

    // What a socket wait polls along with its socket: readable while the signal is set
    // (an eventfd, or on Windows a loopback datagram socket). kNoWakeHandle when the
    // system refused it.
    TSocketHandle PollHandle() const { return handle_; }
    static constexpr TSocketHandle kNoWakeHandle = static_cast<TSocketHandle>(-1);

private:
    TSocketHandle handle_ = kNoWakeHandle;
};

}  // namespace ns
