#pragma once
// The baseline a request's round trip is measured against: the same number of bytes each
// way over a plain loopback TCP connection, with no message lists and no engine.
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/TestSockets.h"

namespace ns::test {

class TRawPingPong {
public:
    // The server answers every request frame with a frame of replyFrame bytes.
    explicit TRawPingPong(size_t replyFrame);
    ~TRawPingPong();
    TRawPingPong(const TRawPingPong&) = delete;
    TRawPingPong& operator=(const TRawPingPong&) = delete;

    // Sends one frame of requestFrame bytes and reads the whole answer; true on success.
    // pauseAfterSend sleeps 1 ms between the two, as a bulk sender does after each piece.
    bool RoundTrip(size_t requestFrame, bool pauseAfterSend = false);

private:
    TSocketHandle listenFd_ = kNoTestSocket;
    TSocketHandle clientFd_ = kNoTestSocket;
    size_t replyFrame_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    std::thread server_;
};

}  // namespace ns::test
