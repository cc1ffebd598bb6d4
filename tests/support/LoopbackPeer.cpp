#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ns::test {

namespace {

int ListenLoopback(int backlog, uint16_t& port) {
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
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

bool WaitFd(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

TLoopbackPeer::TLoopbackPeer(int backlog) {
    listenFd_ = ListenLoopback(backlog, port_);
}

TLoopbackPeer::~TLoopbackPeer() {
    Join();
    CloseClient();
    CloseListener();
}

void TLoopbackPeer::Run(std::function<void(TLoopbackPeer&)> script) {
    Join();
    script_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void TLoopbackPeer::Join() {
    if (script_.joinable()) script_.join();
}

bool TLoopbackPeer::Accept(int timeoutMs) {
    if (!WaitFd(listenFd_, POLLIN, timeoutMs)) return false;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    CloseClient();
    clientFd_ = fd;
    return true;
}

bool TLoopbackPeer::Send(const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(clientFd_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> TLoopbackPeer::Read(size_t size, int timeoutMs) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitFd(clientFd_, POLLIN, static_cast<int>(left.count()))) break;
        uint8_t buf[65536];
        ssize_t n = ::recv(clientFd_, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool TLoopbackPeer::WaitForClose(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitFd(clientFd_, POLLIN, static_cast<int>(left.count())))
            return false;
        uint8_t buf[4096];
        ssize_t n = ::recv(clientFd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

void TLoopbackPeer::CloseClient(bool abort) {
    if (clientFd_ < 0) return;
    if (abort) {
        linger lg{1, 0};
        ::setsockopt(clientFd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(clientFd_);
    clientFd_ = -1;
}

void TLoopbackPeer::CloseListener() {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    int fd = ListenLoopback(1, port);
    ::close(fd);
    return port;
}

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
            WaitFd(fd, POLLOUT, 5000);
    }
}

TFullBacklogListener::~TFullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(4 + payload.size());
    auto total = static_cast<uint32_t>(frame.size());
    frame[0] = uint8_t(total);
    frame[1] = uint8_t(total >> 8);
    frame[2] = uint8_t(total >> 16);
    frame[3] = uint8_t(total >> 24);
    if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

}  // namespace ns::test
