/*
 * Runs a one-client echo-style server on a thread and times nothing itself: RoundTrip sends a
 * frame and blocks until the fixed-size reply is in. Both sides use frames whose 4-byte length
 * prefix counts itself.
 */
#include "tests/support/RawPingPong.h"

#include <chrono>
#include <stdexcept>

#include "encoding/Coding.h"
#include "system/Timer.h"
#include "wire/PacketTypes.h"

namespace ns::test {

TRawPingPong::TRawPingPong(size_t replyFrame) : replyFrame_(replyFrame) {
    uint16_t port = 0;
    // Listening starts before the thread does, so the connect below can complete from the backlog
    // even if the server has not reached its accept yet.
    listenFd_ = ListenLoopback(1, port);

    server_ = std::thread([this] {
        TSocketHandle fd = AcceptSocket(listenFd_);
        if (!IsValidSocket(fd)) return;
        SetNoDelay(fd);
        std::vector<uint8_t> reply(replyFrame_, 0);
        EncodeFixedInt32(reply.data(), static_cast<int32_t>(replyFrame_));
        std::vector<uint8_t> payload;
        for (;;) {
            uint8_t prefix[4];
            if (!ReadExactly(fd, prefix, 4)) break;
            const int32_t length = DecodeFixedInt32(prefix);
            // The prefix counts its own 4 bytes, so a length of 100 leaves 96 to read, and
            // anything below 4 would turn negative here.
            if (length < 4) break;
            payload.resize(static_cast<size_t>(length - 4));
            if (!ReadExactly(fd, payload.data(), payload.size())) break;
            if (!WriteAll(fd, reply.data(), reply.size())) break;
        }
        CloseSocket(fd);
    });

    clientFd_ = ConnectLoopback(port);
    SetNoDelay(clientFd_);
    in_.resize(replyFrame_);
}

TRawPingPong::~TRawPingPong() {
    // Ending the client link makes the server's blocked read fail, which ends its loop. The
    // listener is closed only after the join because the thread uses it.
    ShutdownSocket(clientFd_);
    CloseSocket(clientFd_);
    ShutdownSocket(listenFd_);
    server_.join();
    CloseSocket(listenFd_);
}

bool TRawPingPong::RoundTrip(size_t requestFrame, bool pauseAfterSend) {
    // The frame is built again only when the size changes, so repeated calls cost no allocation.
    // requestFrame must be at least 4 to hold the prefix.
    if (out_.size() != requestFrame) {
        out_.assign(requestFrame, 0);
        EncodeFixedInt32(out_.data(), static_cast<int32_t>(requestFrame));
    }
    if (!WriteAll(clientFd_, out_.data(), out_.size())) return false;
    // Slept as the request component sleeps its pause.
    if (pauseAfterSend) SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    return ReadExactly(clientFd_, in_.data(), in_.size());
}

}  // namespace ns::test
