#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestSockets.h"

namespace ns::test {

// Winsock cannot tell how full the accept queue is, so a few connects more than a
// zero-backlog queue holds are made. Under Wine the queue is the Linux kernel's, which then
// drops further attempts unanswered; Windows itself refuses them instead.
TFullBacklogListener::TFullBacklogListener() {
    listenFd_ = ListenLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        fillers_.push_back(s);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            ::WSAGetLastError() == WSAEWOULDBLOCK)
            WaitSocket(s, true, 200);
    }
}

TFullBacklogListener::~TFullBacklogListener() {
    for (TSocketHandle s : fillers_) CloseSocket(s);
    CloseSocket(listenFd_);
}

}  // namespace ns::test
