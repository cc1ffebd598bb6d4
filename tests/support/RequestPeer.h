#pragma once
// A scriptable request server on 127.0.0.1 for tests and benchmarks: it cuts the received
// bytes into frames, decodes message lists, and lets a handler answer each one through
// TPeerLink (whole, split, coalesced, compressed, pushed, or cut off mid-packet).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoding/MessageList.h"
#include "system/Mutex.h"
#include "tests/support/TestSockets.h"

namespace ns::test {

// The connection a handler answers on. Used from the handler's thread only.
class TPeerLink {
public:
    explicit TPeerLink(TSocketHandle fd) : fd_(fd) {}

    // Frames and sends a list; compress forces the compressed body.
    void SendList(TmList& list, bool compress = false);
    void SendPayload(const std::vector<uint8_t>& payload);
    // Raw bytes, no framing.
    void SendBytes(const void* data, size_t size);
    // The list's frame in pieces of piece bytes with delayMs between them.
    void SendSplit(TmList& list, size_t piece, int delayMs);
    // Frames sent between Hold and Flush go out in one write.
    void Hold() { holding_ = true; }
    void Flush();
    // Sends the first half of the list's frame, then closes the link.
    void CloseMidPacket(TmList& list);
    void Close();
    // Closes with a reset instead of an orderly shutdown.
    void Reset();
    bool Closed() const { return closed_; }

private:
    void Write(const void* data, size_t size);
    TSocketHandle fd_;
    bool holding_ = false;
    bool closed_ = false;
    std::vector<uint8_t> held_;
};

using TPeerHandler = std::function<void(TPeerLink& link, TmList& message)>;

// The saved bytes of a list, and the frame (length prefix first) around a payload.
std::vector<uint8_t> SaveList(TmList& list);
std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload);
// A reply to request: its "ID", then "RESULT".
std::unique_ptr<TmList> MakeReply(TmList& request, bool result);
// Answers request with RESULT True (plus nothing else).
void ReplyOk(TPeerLink& link, TmList& request);
// Answers with RESULT False, ERRCODE and MSG.
void ReplyRefused(TPeerLink& link, TmList& request, int32_t errCode, const std::string& msg);

class TRequestPeer {
public:
    // Listens at once; the default handler answers every list with ReplyOk.
    TRequestPeer();
    ~TRequestPeer();
    TRequestPeer(const TRequestPeer&) = delete;
    TRequestPeer& operator=(const TRequestPeer&) = delete;

    uint16_t Port() const { return port_; }
    void SetHandler(TPeerHandler handler);

    // Lists received so far, in order, each decoded again from its saved bytes.
    size_t MessageCount();
    std::unique_ptr<TmList> Message(size_t index);
    std::vector<uint8_t> Payload(size_t index);
    std::vector<std::string> Types();
    bool WaitForMessages(size_t count, int timeoutMs = 5000);
    int Connections() const { return connections_.load(); }
    int PingsSeen() const { return pings_.load(); }
    // Control packets "^PING^" are answered with a pong carrying PongVersion.
    std::atomic<bool> AnswerPings{true};
    std::atomic<int32_t> PongVersion{7};
    // Writes bytes to every open client link, unasked.
    void SendToClients(const std::vector<uint8_t>& bytes);
    // Closes every open client link.
    void DropClients();
    // Waits until no client link is open.
    bool WaitForNoClients(int timeoutMs = 5000);

private:
    void AcceptLoop();
    void Serve(TSocketHandle fd);

    TSocketHandle listenFd_ = kNoTestSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
    std::atomic<int> pings_{0};

    Mutex lock_;
    CondVar changed_;
    TPeerHandler handler_ NS_GUARDED_BY(lock_);
    std::vector<std::vector<uint8_t>> payloads_ NS_GUARDED_BY(lock_);
    std::vector<TSocketHandle> clientFds_ NS_GUARDED_BY(lock_);
    std::vector<std::thread> threads_ NS_GUARDED_BY(lock_);
    std::thread acceptThread_;
};

// Serves one in-memory file over "#FILESERV" (and accepts LOGIN); any other request is
// answered with ReplyOk. Records the FLE_PSIZE asked for in each FLE_NEXT.
class TFileServeScript {
public:
    explicit TFileServeScript(std::vector<uint8_t> content) : content_(std::move(content)) {}
    void operator()(TPeerLink& link, TmList& message);
    TPeerHandler Handler() {
        return [this](TPeerLink& link, TmList& message) { (*this)(link, message); };
    }

    // Set to make FLE_NEXT misbehave: answer this many more bytes than asked for in
    // FLE_PSIZE, or carry this many fewer bytes in DATA than FLE_PSIZE says.
    std::atomic<int32_t> ClaimExtra{0};
    std::atomic<int32_t> CarryShort{0};
    std::atomic<int> Opens{0};
    std::atomic<int> Closes{0};
    std::atomic<int> Nexts{0};

private:
    std::vector<uint8_t> content_;
    int64_t position_ = 0;
};

}  // namespace ns::test
