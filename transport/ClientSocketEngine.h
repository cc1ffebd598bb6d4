#pragma once
// The client engine over the platform's non-blocking TCP client socket.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ClientSocket.h"
#include "system/Mutex.h"
#include "transport/ClientEngine.h"
#include "transport/WaitThread.h"

namespace ns {

class TClientSocketEngine : public TClientEngine {
public:
    // Bytes read per read event or receive-loop turn.
    static constexpr int32_t kReadChunk = 8384;
    // The least of a payload that BlockingReceive reads straight into the packet.
    static constexpr int32_t kInPlaceLeast = 4096;
    // The largest packet TrySendAtOnce writes.
    static constexpr int32_t kAtOnceLimit = 64;

    TClientSocketEngine();
    ~TClientSocketEngine() override;

    void Disconnect() override;
    TClientSocket* GetSocket() override { return Socket.get(); }
    // A fresh socket each time. host made only of digits and points is an address, anything
    // else a name to resolve (an unresolvable name raises ns::Exception). Waits at most the
    // request's time-out; a failing connect ends the wait at once.
    bool Connect(const std::string& host, int32_t port) override;
    // Why the last Connect failed, in the system's words and lower case ("connection
    // refused", "host not found", "timed out"); empty after one that succeeded.
    std::string LastConnectFailure() const;
    void Send(const void* buffer, int32_t count) override;
    void SendMore(const void* buffer, int32_t count) override;
    // Up to kAtOnceLimit bytes in all.
    bool TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                       int32_t bodyCount) override;
    bool IsConnected() override;
    int32_t Receive(void* buffer, int32_t count) override;
    TWaitOutcome BlockingReceive() override;
    // Not offered by this engine: 0 and false.
    int32_t ExecuteRequest(TmList& requestList, TmList& replyList) override;
    bool ExchangeLists(TmList& list, TmList* replyList) override;

    std::unique_ptr<TClientSocket> Socket;
    std::unique_ptr<TWaitThread> WaitObject;

    // Limit of a connect wait when the request's time-out is 0 or less.
    static constexpr int32_t kUnboundedConnectWaitMs = 30000;

private:
    void SendAll(const void* buffer, int32_t count, bool more);
    // Sends the rest of a write, waiting while the socket takes nothing, until all is sent
    // or the link closes.
    void SendRest(TClientSocket& socket, const uint8_t* p, int32_t count, bool more)
        NS_REQUIRES(socket.SendLock());
    void BindHandlers(TClientSocket& socket);
    void SocketConnect(TClientSocket& socket);
    void SocketDisconnect(TClientSocket& socket);
    void SocketRead(TClientSocket& socket);
    void SocketError(TClientSocket& socket, TErrorEvent kind, int& errorCode);
    int32_t RequestTimeOut();
    // One read of BlockingReceive once the socket is readable: into the payload being cut
    // when enough of it is missing, else into buffer and fed to Reader.
    void ReceiveAvailable(uint8_t (&buffer)[kReadChunk]);

    void SetConnectFailure(std::string reason);

    std::atomic<bool> connecting_{false};
    mutable Mutex failureLock_;
    std::string connectFailure_ NS_GUARDED_BY(failureLock_);
};

}  // namespace ns
