#include "tests/support/RawPingPong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "encoding/Coding.h"
#include "wire/PacketTypes.h"

namespace ns::test {

namespace {

bool ReadAll(int fd, uint8_t* p, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TRawPingPong::TRawPingPong(size_t replyFrame) : replyFrame_(replyFrame) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0)
        throw std::runtime_error("raw ping-pong: listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);

    server_ = std::thread([this] {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        NoDelay(fd);
        std::vector<uint8_t> reply(replyFrame_, 0);
        EncodeFixedInt32(reply.data(), static_cast<int32_t>(replyFrame_));
        std::vector<uint8_t> payload;
        for (;;) {
            uint8_t prefix[4];
            if (!ReadAll(fd, prefix, 4)) break;
            const int32_t length = DecodeFixedInt32(prefix);
            if (length < 4) break;
            payload.resize(static_cast<size_t>(length - 4));
            if (!ReadAll(fd, payload.data(), payload.size())) break;
            if (!WriteAll(fd, reply.data(), reply.size())) break;
        }
        ::close(fd);
    });

    clientFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientFd_ < 0 || ::connect(clientFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("raw ping-pong: connect failed");
    NoDelay(clientFd_);
    in_.resize(replyFrame_);
}

TRawPingPong::~TRawPingPong() {
    ::shutdown(clientFd_, SHUT_RDWR);
    ::close(clientFd_);
    ::shutdown(listenFd_, SHUT_RDWR);
    server_.join();
    ::close(listenFd_);
}

bool TRawPingPong::RoundTrip(size_t requestFrame, bool pauseAfterSend) {
    if (out_.size() != requestFrame) {
        out_.assign(requestFrame, 0);
        EncodeFixedInt32(out_.data(), static_cast<int32_t>(requestFrame));
    }
    if (!WriteAll(clientFd_, out_.data(), out_.size())) return false;
    if (pauseAfterSend) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ReadAll(clientFd_, in_.data(), in_.size());
}

}  // namespace ns::test
