#include "platform/SocketOps.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/NsErrors.h"

namespace ns::sockops {

const int kErrConnRefused = ECONNREFUSED;

namespace {

#ifdef MSG_MORE
constexpr int kSendMoreFlag = MSG_MORE;
#else
constexpr int kSendMoreFlag = 0;  // no such hint here: each send goes out as it comes
#endif

const sockaddr* Raw(const TAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

}  // namespace

bool ParseAddress(const std::string& text, int32_t port, TAddress& out) {
    static_assert(sizeof out.bytes >= sizeof(sockaddr_storage));
    // Zeroes the whole structure, so a failed parse leaves length 0 and IPv6 fields not set below,
    // such as the scope, are 0.
    out = TAddress{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out.bytes);
    // inet_aton fills in missing parts: "127.1" becomes 127.0.0.1.
    if (!text.empty() && inet_aton(text.c_str(), &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out.bytes);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::vector<std::string> Resolve(const std::string& host) {
    std::vector<std::string> result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the lookup could list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            ai->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(ai->ai_family, addr, text, sizeof text)) result.emplace_back(text);
    }
    freeaddrinfo(list);
    return result;
}

TSocketHandle Open(const TAddress& address) {
    // Both flags are set in the creating call, so a child started by another thread at that moment
    // cannot inherit the descriptor across its exec.
    int fd = ::socket(Raw(address)->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception(std::string("Socket error: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int Connect(TSocketHandle socket, const TAddress& address) {
    int rc;
    do {
        rc = ::connect(socket, Raw(address), static_cast<socklen_t>(address.length));
    } while (rc != 0 && errno == EINTR);
    // EINPROGRESS is the usual result on a non-blocking socket: the connect goes on.
    return rc == 0 ? 0 : errno;
}

void Close(TSocketHandle socket) {
    ::close(socket);
}

std::string ErrorText(int code) {
    return std::strerror(code);
}

int PendingError(TSocketHandle socket) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so asking again would give 0.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
}

int64_t Receive(TSocketHandle socket, void* buffer, size_t count, int& error) {
    ssize_t n;
    do {
        n = ::recv(socket, buffer, count, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

int64_t Send(TSocketHandle socket, const void* buffer, size_t count, bool more, int& error) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; SIGPIPE would by default
        // end the process. Fewer bytes than count may be taken.
        n = ::send(socket, buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? kSendMoreFlag : 0));
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

bool WaitReadable(TSocketHandle socket, const TWakeSignal* wake, int timeoutMs) {
    const int wakeFd = wake ? wake->PollHandle() : TWakeSignal::kNoWakeHandle;
    pollfd fds[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc;
    do {
        // poll takes a negative timeout as no limit, so it is raised to 0.
        rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (rc < 0 && errno == EINTR);
    // A wake alone makes rc positive but leaves the socket's revents empty, so the result is
    // false.
    return rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace ns::sockops
