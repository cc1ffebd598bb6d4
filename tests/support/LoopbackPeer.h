#pragma once
// A scriptable TCP peer on 127.0.0.1 for tests: it listens on an ephemeral port, and a
// script running on the peer's own thread accepts, sends, reads, closes or stays silent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSockets.h"

namespace ns::test {

class TLoopbackPeer {
public:
    explicit TLoopbackPeer(int backlog = 16);
    // Joins the script and closes everything.
    ~TLoopbackPeer();
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }

    // Runs script on the peer's thread (one at a time); Join waits for it.
    void Run(std::function<void(TLoopbackPeer&)> script);
    void Join();

    // Accepts one client, waiting at most timeoutMs. The accepted client becomes current.
    bool Accept(int timeoutMs = 5000);
    // Writes all bytes to the current client.
    bool Send(const void* data, size_t size);
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    // Reads exactly size bytes (fewer when the client closes or timeoutMs passes).
    std::vector<uint8_t> Read(size_t size, int timeoutMs = 5000);
    // Waits until the client closes its side (true) or timeoutMs passes.
    bool WaitForClose(int timeoutMs = 5000);
    // Closes the current client; abort sends a reset instead of an orderly close.
    void CloseClient(bool abort = false);
    void CloseListener();

private:
    TSocketHandle listenFd_ = kNoTestSocket;
    TSocketHandle clientFd_ = kNoTestSocket;
    uint16_t port_ = 0;
    std::thread script_;
};

// A loopback port with nothing listening on it: a connect there is refused.
uint16_t UnusedLoopbackPort();

// A listener whose accept queue is full, so a further connect gets no answer.
class TFullBacklogListener {
public:
    TFullBacklogListener();
    ~TFullBacklogListener();
    TFullBacklogListener(const TFullBacklogListener&) = delete;
    TFullBacklogListener& operator=(const TFullBacklogListener&) = delete;
    uint16_t Port() const { return port_; }

private:
    TSocketHandle listenFd_ = kNoTestSocket;
    std::vector<TSocketHandle> fillers_;
    uint16_t port_ = 0;
};

// Frames a payload with its 4-byte little-endian length prefix (which counts itself).
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload);

}  // namespace ns::test
