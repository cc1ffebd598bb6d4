/*
 * A script thread plays the far end of a TCP connection against this listener, with one accepted
 * client held at a time. Accept puts that client in place, and the send, read and close calls then
 * work on it until another replaces it. The sockets carry no lock, so while a script runs they
 * belong to its thread; other threads should call Join before touching them.
 */
#include "tests/support/LoopbackPeer.h"

#include <algorithm>
#include <cstring>

#include "tests/support/TestSockets.h"

namespace ns::test {

TLoopbackPeer::TLoopbackPeer(int backlog) {
    listenFd_ = ListenLoopback(backlog, port_);
}

TLoopbackPeer::~TLoopbackPeer() {
    // The script must end first, since it may still be using both sockets closed below.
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
    if (!WaitSocket(listenFd_, false, timeoutMs)) return false;
    TSocketHandle fd = AcceptSocket(listenFd_);
    if (!IsValidSocket(fd)) return false;
    // The previous client is closed only once a new one is in hand, so a timed-out accept leaves
    // it usable.
    CloseClient();
    clientFd_ = fd;
    return true;
}

bool TLoopbackPeer::Send(const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        long n = WriteSome(clientFd_, p, size);
        if (n < 0 && IsInterrupted(LastSocketError())) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> TLoopbackPeer::Read(size_t size, int timeoutMs) {
    std::vector<uint8_t> out;
    // One deadline covers all pieces: if the first takes 3000 of 5000 ms, 2000 remain for the
    // rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitSocket(clientFd_, false, static_cast<int>(left.count())))
            break;
        uint8_t buf[65536];
        // Capped at what is still missing, so bytes beyond size stay in the socket for the next
        // Read.
        long n = ReadSome(clientFd_, buf, std::min(sizeof buf, size - out.size()));
        if (n < 0 && IsInterrupted(LastSocketError())) continue;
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
        if (left.count() <= 0 || !WaitSocket(clientFd_, false, static_cast<int>(left.count())))
            return false;
        // Data arriving before the close is read and dropped; otherwise the end of the stream
        // would never come up.
        uint8_t buf[4096];
        long n = ReadSome(clientFd_, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            const int err = LastSocketError();
            // Errors such as a reset count as closed too; only an interrupted or not-ready read
            // goes on waiting.
            if (!IsInterrupted(err) && !IsWouldBlock(err)) return true;
        }
    }
}

void TLoopbackPeer::CloseClient(bool abort) {
    if (!IsValidSocket(clientFd_)) return;
    if (abort) ResetOnClose(clientFd_);
    CloseSocket(clientFd_);
    clientFd_ = kNoTestSocket;
}

void TLoopbackPeer::CloseListener() {
    if (IsValidSocket(listenFd_)) CloseSocket(listenFd_);
    listenFd_ = kNoTestSocket;
}

uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    TSocketHandle fd = ListenLoopback(1, port);
    CloseSocket(fd);
    return port;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(4 + payload.size());
    // A 300-byte payload gives 304, or 0x130, written as 30 01 00 00.
    auto total = static_cast<uint32_t>(frame.size());
    frame[0] = uint8_t(total);
    frame[1] = uint8_t(total >> 8);
    frame[2] = uint8_t(total >> 16);
    frame[3] = uint8_t(total >> 24);
    if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

}  // namespace ns::test
