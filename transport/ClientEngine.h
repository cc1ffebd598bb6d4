#pragma once
// The client engine: what a request talks to instead of a socket. It opens and closes the
// link, sends bytes, and turns received bytes into packets through its packet reader.
#include <cstdint>
#include <memory>
#include <string>

#include "encoding/MessageList.h"
#include "transport/ByteReaderClient.h"
#include "transport/WaitThread.h"
#include "work/ThreadedWork.h"

namespace ns {

class TClientEngine;
class TClientSocket;

// The request as its engine sees it.
class TEngineRequest {
public:
    virtual ~TEngineRequest() = default;
    virtual void SetConnected(bool value) = 0;  // a socket error disconnects the request
    virtual void DoDisconnected() = 0;          // the link closed
    virtual bool UnboundMode() = 0;             // doUnBound among the options
    // OnReceiveUnboundData, when assigned.
    virtual void ReceiveUnboundData(uint8_t* data, int32_t size) = 0;
    virtual int32_t GetTimeOut() = 0;  // seconds
    virtual TWaitThread& RequestWaitObject() = 0;
    virtual TThreadedWork& WorkModel() = 0;
    // The request's ReceivePacket; the payload memory stream is lent to it as obj.
    virtual TWorkEvent PacketHandler() = 0;
    // Called on the receiving thread before a payload goes to the work model: true when
    // it was the reply a waiting request awaits, taken and handed to it here. It may
    // replace payload (and data) with what the model is to get instead.
    virtual bool TakeAwaitedReply(std::unique_ptr<TObject>& /*payload*/, Variant& /*data*/) {
        return false;
    }
    virtual void EngineDestroyed(TClientEngine* engine) = 0;  // free notification
};

class TClientEngine {
public:
    // Creates Reader with OnPacket bound to PacketReceived.
    TClientEngine();
    // Tells an attached request (EngineDestroyed) first.
    virtual ~TClientEngine();
    TClientEngine(const TClientEngine&) = delete;
    TClientEngine& operator=(const TClientEngine&) = delete;

    // Set by the request when it attaches the engine; not owned.
    TEngineRequest* Request = nullptr;
    std::unique_ptr<TByteReaderClient> Reader;
    bool RequiresLogin = true;
    bool LengthPrefix = true;
    bool ListTransport = false;

    virtual void Disconnect() = 0;
    virtual TClientSocket* GetSocket() = 0;
    // Frames the bytes through Reader (under its lock), or hands them unframed to the
    // request in unbound mode.
    virtual void DataReceived(uint8_t* buffer, int32_t count);
    virtual bool SupportsPing() { return true; }
    // Opens the link; true when it is up within the request's time-out.
    virtual bool Connect(const std::string& host, int32_t port) = 0;
    // Sends all count bytes, or drops the rest silently when the link closes.
    virtual void Send(const void* buffer, int32_t count) = 0;
    // Send, with more bytes to follow straight away: a socket may hold these back to send
    // them together (a packet written in two sends then costs one segment, not two).
    virtual void SendMore(const void* buffer, int32_t count) { Send(buffer, count); }
    // A small packet, head then body, in one write if the link takes it at once: false, with
    // nothing written, when the engine would have to wait for the socket (or cannot tell),
    // and the caller sends it the ordinary way. The caller keeps other packets off the link
    // meanwhile, as for Send.
    virtual bool TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                               int32_t bodyCount) {
        (void)head, (void)headCount, (void)body, (void)bodyCount;
        return false;
    }
    virtual bool IsConnected() = 0;
    virtual int32_t Receive(void* buffer, int32_t count) = 0;
    // Reads the link in the calling thread until the request's wait object is released,
    // its time-out passes or the link closes.
    virtual TWaitOutcome BlockingReceive() = 0;
    // List-level interface, used only when HandlesRequests / ListTransport say so.
    virtual int32_t ExecuteRequest(TmList& requestList, TmList& replyList) = 0;
    virtual bool HandlesRequests() { return false; }
    virtual bool ExchangeLists(TmList& list, TmList* replyList) = 0;
    virtual void BeforeBlockingSend() {}

    // Reader's OnPacket: hands the payload to the request's work model as the object of a
    // work item, which owns it from then on; the reference is cleared, whatever happened.
    // For a model that takes batches the items of one read are held until Reader's
    // OnFeedEnd and then thrown together, in order.
    void PacketReceived(int32_t tag, std::unique_ptr<TMemoryStream>& payload);
    // Tells the request that the link closed.
    void NotifyDisconnected();

protected:
    // Gives an attached request its free notification and forgets it. A concrete engine
    // calls it first in its destructor, while its own operations still work.
    void DetachRequest();

private:
    // Reader's OnFeedEnd: throws the held items (or frees them when no request is left).
    void ThrowHeldItems() noexcept;

    // Items of the read being cut, for a model that takes batches. Touched only under
    // Reader's lock (OnPacket and OnFeedEnd run under it).
    TWorkQueue held_;
};

}  // namespace ns
