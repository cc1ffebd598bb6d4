#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestSockets.h"

namespace ns::test {

TFullBacklogListener::TFullBacklogListener() {
    listenFd_ = ListenLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // Connect until the accept queue is full (for a listener the kernel reports the queue
    // length as tcpi_unacked and its limit as tcpi_sacked); from then on the listener drops
    // further connection attempts without answering.
    for (int i = 0; i < 16; ++i) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(listenFd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            info.tcpi_unacked > info.tcpi_sacked)
            break;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno == EINPROGRESS)
            WaitSocket(fd, true, 5000);
    }
}

TFullBacklogListener::~TFullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace ns::test
