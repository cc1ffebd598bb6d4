#include "platform/SocketOps.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/Winsock.h"
#include "system/NsErrors.h"

namespace ns::sockops {

const int kErrConnRefused = WSAECONNREFUSED;

namespace {

const sockaddr* Raw(const TAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

// The lenient dotted forms ("127.1", hex and octal parts) that inet_aton reads elsewhere;
// inet_addr reads them too but cannot tell 255.255.255.255 from a failure.
bool ParseIPv4(const std::string& text, in_addr& out) {
    if (text.empty()) return false;
    if (text == "255.255.255.255") {
        // INADDR_NONE is all ones, the same bits as this address in either byte order.
        out.s_addr = INADDR_NONE;
        return true;
    }
    const unsigned long value = ::inet_addr(text.c_str());
    if (value == INADDR_NONE) return false;
    out.s_addr = value;
    return true;
}

// Wine delivers a reset link as an orderly end (recv returns 0, no error pending) and leaves
// only POLLERR as its trace; Windows itself fails the recv with WSAECONNRESET.
bool Aborted(SOCKET socket) {
    // With a zero timeout the poll only looks at the present state; a poll that fails counts as
    // not aborted.
    WSAPOLLFD fd{};
    fd.fd = socket;
    fd.events = POLLRDNORM;
    return ::WSAPoll(&fd, 1, 0) > 0 && (fd.revents & POLLERR) != 0;
}

}  // namespace

bool ParseAddress(const std::string& text, int32_t port, TAddress& out) {
    static_assert(sizeof out.bytes >= sizeof(sockaddr_storage));
    StartWinsock();
    out = TAddress{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out.bytes);
    // The address comes out in network byte order already; the port still needs htons.
    if (ParseIPv4(text, v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out.bytes);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::vector<std::string> Resolve(const std::string& host) {
    StartWinsock();
    std::vector<std::string> result;
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; the loop below takes whatever is not AF_INET as a
    // sockaddr_in6.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            ai->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (::inet_ntop(ai->ai_family, addr, text, sizeof text)) result.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return result;
}

TSocketHandle Open(const TAddress& address) {
    StartWinsock();
    // The overlapped flag is what plain socket() sets as well; the other keeps child processes
    // from inheriting the handle.
    SOCKET s = ::WSASocketW(Raw(address)->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        throw Exception("Socket error: " + std::to_string(::WSAGetLastError()));
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

int Connect(TSocketHandle socket, const TAddress& address) {
    if (::connect(socket, Raw(address), address.length) == 0) return 0;
    // WSAEWOULDBLOCK is the usual result on a non-blocking socket: the connect has started and
    // goes on.
    return ::WSAGetLastError();
}

void Close(TSocketHandle socket) {
    ::closesocket(socket);
}

std::string ErrorText(int code) {
    char text[256] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string result(text, length);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == '.' || result.back() == ' '))
        result.pop_back();
    return result.empty() ? "error " + std::to_string(code) : result;
}

int PendingError(TSocketHandle socket) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        err = ::WSAGetLastError();
    return err;
}

int64_t Receive(TSocketHandle socket, void* buffer, size_t count, int& error) {
    const int n = ::recv(socket, static_cast<char*>(buffer), static_cast<int>(count), 0);
    error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    // A 0 is checked before it is passed on as a close, so a reset reaches the caller as -1 with
    // WSAECONNRESET under Wine as well.
    if (n == 0 && Aborted(socket)) {
        error = WSAECONNRESET;
        return -1;
    }
    return n == SOCKET_ERROR ? -1 : n;
}

// Windows has no "more follows" flag; the hint is dropped and each send leaves as it comes.
int64_t Send(TSocketHandle socket, const void* buffer, size_t count, bool, int& error) {
    const int n = ::send(socket, static_cast<const char*>(buffer), static_cast<int>(count), 0);
    error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    return n == SOCKET_ERROR ? -1 : n;
}

bool WaitReadable(TSocketHandle socket, const TWakeSignal* wake, int timeoutMs) {
    const SOCKET wakeSocket = wake ? wake->PollHandle() : TWakeSignal::kNoWakeHandle;
    WSAPOLLFD fds[2] = {};
    fds[0].fd = socket;
    fds[0].events = POLLRDNORM;
    fds[1].fd = wakeSocket;
    fds[1].events = POLLRDNORM;
    // Without a wake signal the second entry holds no valid socket, so it is left out of the poll.
    const ULONG count = wakeSocket != TWakeSignal::kNoWakeHandle ? 2 : 1;
    const int rc = ::WSAPoll(fds, count, timeoutMs < 0 ? 0 : timeoutMs);
    // A timeout, a failed poll and a wake with nothing on the socket all give false. A hang-up or
    // error gives true, so that the caller's next Receive can report it.
    return rc > 0 && (fds[0].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

}  // namespace ns::sockops
