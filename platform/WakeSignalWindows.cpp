#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "platform/WakeSignal.h"
#include "platform/Winsock.h"

namespace ns {

// A datagram socket on loopback that sends to itself: set while a datagram waits in it.
// An event could not do: a socket wait has to poll the signal together with its socket, and
// that socket is already bound to the socket watch's event (WSAEventSelect allows one).
TWakeSignal::TWakeSignal() {
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return;
    }
    handle_ = s;
}

TWakeSignal::~TWakeSignal() {
    if (handle_ != kNoWakeHandle) ::closesocket(handle_);
}

void TWakeSignal::Set() {
    if (handle_ == kNoWakeHandle) return;
    const char one = 1;
    ::send(handle_, &one, 1, 0);  // a full buffer is still readable, which is all that matters
}

void TWakeSignal::Drain() {
    if (handle_ == kNoWakeHandle) return;
    char buffer[16];
    while (::recv(handle_, buffer, sizeof buffer, 0) > 0) {
    }
}

bool TWakeSignal::Wait(int timeoutMs) const {
    if (handle_ == kNoWakeHandle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    WSAPOLLFD fd{};
    fd.fd = handle_;
    fd.events = POLLRDNORM;
    return ::WSAPoll(&fd, 1, timeoutMs) > 0;
}

}  // namespace ns
