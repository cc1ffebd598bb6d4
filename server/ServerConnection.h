#pragma once
// One client link: cuts the received bytes into packets, hands each to the dispatcher in
// order, writes the replies back, and closes on a framing error, an idle link or shutdown.
// Every handler runs on the connection's strand.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "server/AsioConfig.h"
#include "server/RequestDispatcher.h"
#include "server/ServerSession.h"
#include "wire/FrameCutter.h"

namespace ns {

class TServerConnection;

// What a connection needs from the server that accepted it.
class TConnectionHost {
public:
    virtual ~TConnectionHost() = default;
    virtual TRequestDispatcher& Dispatcher() = 0;
    virtual const TServerConfig& Config() const = 0;
    virtual TServerLog& Log() = 0;
    virtual void ConnectionClosed(TServerConnection* connection) = 0;
};

class TServerConnection : public std::enable_shared_from_this<TServerConnection> {
public:
    // socket's executor must be a strand of its own.
    TServerConnection(asio::ip::tcp::socket socket, TConnectionHost& host);
    TServerConnection(const TServerConnection&) = delete;
    TServerConnection& operator=(const TServerConnection&) = delete;

    void Start();
    // Safe from any thread.
    void Stop();

    // Replies queued beyond this many bytes stop the processing of further requests until
    // the client has read some, so a client that never reads cannot make us buffer without end.
    static constexpr int64_t kMaxQueuedReplyBytes = 4 << 20;
    static constexpr size_t kReadChunk = 64 << 10;

private:
    void ReadMore();
    void OnRead(const asio::error_code& error, size_t count);
    // Queues the payloads completed by the bytes read; false on a bad prefix.
    bool CutFrames(const uint8_t* data, size_t size);
    void ProcessReceived();
    void Enqueue(std::unique_ptr<TMemoryStream> frame);
    void WriteNext();
    void OnWritten(const asio::error_code& error);
    void RestartIdleTimer();
    void Close(const std::string& reason);

    TConnectionHost& host_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer idleTimer_;
    asio::steady_timer delayTimer_;
    TFrameCutter cutter_;
    std::unique_ptr<TMemoryStream> partial_;  // the payload being cut
    std::unique_ptr<uint8_t[]> readBuffer_;
    std::deque<std::unique_ptr<TMemoryStream>> received_;
    std::deque<std::unique_ptr<TMemoryStream>> outbox_;  // whole frames, prefix included
    std::unique_ptr<TMemoryStream> delayed_;
    int64_t outboxBytes_ = 0;
    uint64_t idleGeneration_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool delaying_ = false;
    bool peerDone_ = false;  // the client shut down its side: answer what came, then close
    bool closed_ = false;
    TServerSession session_;
};

}  // namespace ns
