/*
 * Implements the tests' socket helpers on POSIX calls, mostly one system call to a helper.
 * ListenLoopback, AcceptSocket and ConnectLoopback give blocking TCP sockets, while the ends from
 * MakeSocketPair are non-blocking and go with WaitSocket. Setup failures throw; AcceptSocket,
 * WriteSome and ReadSome hand back the system's negative result, and LastSocketError must then be
 * read before another call changes errno.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/TestSockets.h"

namespace ns::test {

const int kErrConnRefused = ECONNREFUSED;
const int kErrConnReset = ECONNRESET;

void MakeSocketPair(TSocketHandle (&ends)[2]) {
    // A local pair needs no port or listener, and SOCK_NONBLOCK applies to both ends from the
    // start.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
}

TSocketHandle ListenLoopback(int backlog, uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on loopback failed");
    }
    // The bound port is read back in network byte order, so ntohs is needed before the caller can
    // pass it to ConnectLoopback.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

TSocketHandle AcceptSocket(TSocketHandle listener) {
    // Close-on-exec is not inherited from the listener, so it is asked for again; without it a
    // program started meanwhile could hold the link open.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TSocketHandle ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect on loopback failed");
    }
    return fd;
}

void SetNoDelay(TSocketHandle socket) {
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void ShutdownSocket(TSocketHandle socket) {
    ::shutdown(socket, SHUT_RDWR);
}

bool IsValidSocket(TSocketHandle socket) {
    return socket >= 0;
}

void CloseSocket(TSocketHandle socket) {
    ::close(socket);
}

void ResetOnClose(TSocketHandle socket) {
    // Linger switched on with a time of 0 makes close drop unsent data and send RST, which the
    // peer sees as kErrConnReset.
    linger lg{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

long WriteSome(TSocketHandle socket, const void* data, size_t size) {
    // Without MSG_NOSIGNAL, writing to a link the peer has closed would raise SIGPIPE and end the
    // test process; this way it returns -1 with EPIPE.
    return ::send(socket, data, size, MSG_NOSIGNAL);
}

long ReadSome(TSocketHandle socket, void* data, size_t size) {
    return ::recv(socket, data, size, 0);
}

int LastSocketError() {
    return errno;
}

bool IsInterrupted(int error) {
    return error == EINTR;
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool WaitSocket(TSocketHandle socket, bool forWrite, int timeoutMs) {
    pollfd p{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int rc;
    do {
        // A signal that interrupts the wait is not a timeout, so poll is called again.
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    // Errors and hang-ups also count as ready: true means the next call will not block, not that
    // it will succeed.
    return rc > 0;
}

}  // namespace ns::test
