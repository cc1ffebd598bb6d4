/*
 * Implements the tests' socket helpers on Winsock. ListenLoopback and ConnectLoopback start
 * Winsock before they create a socket, and the other helpers rely on that having happened, since
 * they work on existing handles. MakeSocketPair builds its pair from a short-lived loopback
 * listener and makes both ends non-blocking; the other sockets stay blocking. Failures are read
 * through WSAGetLastError, not errno.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "platform/Winsock.h"
#include "tests/support/TestSockets.h"

namespace ns::test {

const int kErrConnRefused = WSAECONNREFUSED;
const int kErrConnReset = WSAECONNRESET;

void MakeSocketPair(TSocketHandle (&ends)[2]) {
    uint16_t port = 0;
    // This call also starts Winsock, so it must come before the socket call below; port 0 comes
    // back as the port the system picked.
    SOCKET listener = ListenLoopback(1, port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const bool connected = client != INVALID_SOCKET &&
                           ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // One thread can do both steps: the listener's backlog completes the connect before accept is
    // called, and accept then takes the waiting link. It is skipped after a failed connect, where
    // it would block forever.
    SOCKET server = connected ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    ::closesocket(listener);
    if (server == INVALID_SOCKET) {
        // The client may exist even though connect or accept failed, so it is closed before the
        // throw.
        if (client != INVALID_SOCKET) ::closesocket(client);
        throw std::runtime_error("loopback socket pair failed");
    }
    // Non-blocking mode is set only now because connect and accept above rely on blocking; a
    // non-blocking connect would report WSAEWOULDBLOCK instead of finishing.
    for (SOCKET s : {client, server}) {
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        // Without TCP_NODELAY small writes could be held back and merged, which a local socket
        // pair would not do.
        BOOL one = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    ends[0] = client;
    ends[1] = server;
}

TSocketHandle ListenLoopback(int backlog, uint16_t& port) {
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, backlog) != 0) {
        ::closesocket(s);
        throw std::runtime_error("bind/listen on loopback failed");
    }
    // With port 0 the system chooses at bind time, so the real number is known only from
    // getsockname; a port given by the caller comes back unchanged.
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

TSocketHandle AcceptSocket(TSocketHandle listener) {
    return ::accept(listener, nullptr, nullptr);
}

TSocketHandle ConnectLoopback(uint16_t port) {
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        throw std::runtime_error("connect on loopback failed");
    }
    return s;
}

void SetNoDelay(TSocketHandle socket) {
    BOOL one = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void ShutdownSocket(TSocketHandle socket) {
    ::shutdown(socket, SD_BOTH);
}

bool IsValidSocket(TSocketHandle socket) {
    // SOCKET is unsigned, so a test for negative values would accept every handle, INVALID_SOCKET
    // included.
    return socket != INVALID_SOCKET;
}

void CloseSocket(TSocketHandle socket) {
    ::closesocket(socket);
}

void ResetOnClose(TSocketHandle socket) {
    // Linger on with a time of 0 makes closesocket discard unsent data and send a reset.
    linger lg{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

long WriteSome(TSocketHandle socket, const void* data, size_t size) {
    // Winsock takes the length as an int, so size must fit in one; there is no SIGPIPE here, so no
    // flag is needed.
    return ::send(socket, static_cast<const char*>(data), static_cast<int>(size), 0);
}

long ReadSome(TSocketHandle socket, void* data, size_t size) {
    return ::recv(socket, static_cast<char*>(data), static_cast<int>(size), 0);
}

int LastSocketError() {
    return ::WSAGetLastError();
}

bool IsInterrupted(int error) {
    return error == WSAEINTR;
}

bool IsWouldBlock(int error) {
    return error == WSAEWOULDBLOCK;
}

bool WaitSocket(TSocketHandle socket, bool forWrite, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    // A timeout gives 0 and a failure SOCKET_ERROR (-1), so both return false; an error or hang-up
    // on the socket counts as ready.
    return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

}  // namespace ns::test
