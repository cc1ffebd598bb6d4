#pragma once
// The request component: the client end of a connection to a request server. It drives a
// client engine for the link, runs the LOGIN handshake, performs synchronous requests
// matched to their replies by ID, and routes what the server pushes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "encoding/Variant.h"
#include "platform/MainLoop.h"
#include "platform/UiHooks.h"
#include "request/KeepAlive.h"
#include "request/LockRenewal.h"
#include "request/Login.h"
#include "request/MessageQueue.h"
#include "request/MsgQueue.h"
#include "request/NsClientProps.h"
#include "request/PingThread.h"
#include "request/RequestBase.h"
#include "request/ServerLock.h"
#include "request/ServerLockThread.h"
#include "request/TransactionMembers.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"
#include "transport/ClientEngine.h"
#include "transport/NsVirtualReader.h"
#include "transport/WaitThread.h"
#include "work/ItemedThread.h"
#include "work/PooledWork.h"
#include "work/SingleSession.h"
#include "work/SingleWork.h"
#include "work/ThreadedWork.h"

namespace ns {

class TSocketRequest;
class TFileClient;

using TNotifyEvent = std::function<void(TSocketRequest& Sender)>;
// handled starts False; True suppresses the dialog and the raised error that would follow.
using TOnError = std::function<void(TSocketRequest& Sender, bool isTimeOut, int32_t errorCode,
                                    const std::string& errorMsg, bool& handled)>;
// Whole-payload transform. dest starts empty; setting it to a stream other than source
// replaces the payload (the request then owns dest and frees source).
using TnsOnStream = std::function<void(TSocketRequest& Sender, bool send, TMemoryStream* source,
                                       TMemoryStream*& dest)>;
using TOnReceiveUnboundData =
    std::function<void(TSocketRequest& Sender, uint8_t*& data, int32_t size)>;
using TNsReceiveCustomStream = std::function<void(TSocketRequest& Sender, TStream& stream)>;
using TOnPongEvent = std::function<void(TSocketRequest& Sender, int32_t version)>;
using TPingTimeoutEvent = std::function<void(TnsPingThread* Sender, bool& disconnect)>;
using TOnReceiveMsg = std::function<void(
    TSocketRequest& Sender, TNSThread* thread, const std::string& sender, int32_t counter,
    const std::string& cmd, const Variant& clientData, const Variant& serverData)>;
using TOnReceiveWaitMsg =
    std::function<void(TSocketRequest& Sender, TNSThread* thread, const std::string& sender,
                       const std::string& cmd, const Variant& data, Variant& result)>;
using TOnReceiveServerMsg = std::function<void(TSocketRequest& Sender, TNSThread* thread,
                                               const std::string& command, const Variant& data)>;

// The platform's short date format, which DateFormat falls back to.
std::string PlatformShortDateFormat();

// The protocol's whole behaviour, over parts it owns, one concept each: the keep-alive
// (TKeepAlive), the lock renewal (TLockRenewal), the message queue (TMessageQueue) and the
// login (TLogin, with the TLoginState of LoginState); each synchronous request holds the
// request through one TRequestScope.
class TSocketRequest : public TRequestBase, public TEngineRequest {
public:
    static constexpr int32_t kPieceSize = 8192;
    static constexpr uint32_t kDefaultBulkPacketSize = 40960;
    static constexpr int32_t kDefaultTimeOut = 5;

    TSocketRequest();
    // BeginDestruction, then disconnects.
    ~TSocketRequest() override;

    // ---- state readable by the application ----
    std::atomic<int32_t> LastPong{-1};
    // lsLoggedOut (0), lsLoggingIn (1) or lsLoggedIn (2; also when no login is needed).
    std::atomic<TLoginState> LoginState{lsLoggedOut};
    std::string DateFormat;
    std::atomic<bool> Busy{false};
    std::atomic<bool> Destroying{false};
    // ID of the awaited reply; 0 none; negative: cancelled by the destructor.
    std::atomic<int32_t> AwaitedID{0};
    std::string LocalAddr;
    int32_t LoginHash = 0;
    // Sent as DATA with LOGIN when it has parameters; replaced by the login reply's DATA.
    TnsParams& LoginData() { return login_.Data(); }
    TWaitThread& WaitObject() { return *waitObject_; }
    // The running keep-alive thread, or none; valid while the link is up.
    TnsPingThread* PingThread() const { return keepAlive_.Current().get(); }

    // ---- published properties ----
    uint32_t BulkPacketSize() const { return bulkPacketSize_.load(); }
    void SetBulkPacketSize(uint32_t value) { bulkPacketSize_.store(value); }
    TServerLock& ServerLock() { return *serverLock_; }
    void SetServerLock(const TServerLock& value) { serverLock_->CopyFrom(value); }
    TnsThreadModel ThreadModel() const { return threadModel_; }
    // Refused while connected, and from a handler running on the current model's worker.
    // The new model takes ThreadCount and ThreadLimit as they are now.
    void SetThreadModel(TnsThreadModel value);
    int32_t ThreadCount() const { return threadCount_; }
    void SetThreadCount(int32_t value);
    // tmSemiPooling's cap: most item threads at once; work beyond it waits in a queue.
    int32_t ThreadLimit() const { return threadLimit_; }
    void SetThreadLimit(int32_t value);
    // The message queue while connected with doStreaming, or none.
    std::shared_ptr<TMsgQueue> MessageQueue() const { return msgQueue_.Current(); }
    TCursor WaitCursor() const { return waitCursor_; }
    void SetWaitCursor(TCursor value) { waitCursor_ = value; }
    int32_t TimeOut() const { return timeOut_.load(); }
    void SetTimeOut(int32_t seconds) { timeOut_.store(seconds); }
    int32_t PingInterval() const { return pingInterval_.load(); }
    void SetPingInterval(int32_t seconds);
    TClientEngine* ClientEngine() const { return engine_; }
    void SetClientEngine(TClientEngine* value);
    TnsClientConnectProp& ConnectProp() { return *connectProp_; }
    void SetConnectProp(const TnsClientConnectProp& value) { connectProp_->Assign(value); }
    uint32_t MinCompressSize() const { return minCompressSize_; }
    void SetMinCompressSize(uint32_t value) { minCompressSize_ = value; }
    TnsLinkOption& LinkOption() { return *linkOption_; }
    void SetLinkOption(const TnsLinkOption& value);

    // ---- events ----
    TOnReceiveUnboundData OnReceiveUnboundData;
    TnsOnStream OnStream;
    TOnReceiveMsg OnReceiveMsg;
    TOnReceiveWaitMsg OnReceiveWaitMsg;
    TOnReceiveServerMsg OnReceiveServerMsg;
    TNotifyEvent OnConnected;
    TNotifyEvent OnDisconnected;
    TOnError OnError;
    // Reaches the engine's packet reader when ClientEngine is assigned (assign it first).
    TNsOnProgress OnProgress;
    TNsReceiveCustomStream OnReceiveCustomStream;
    TOnPongEvent OnPong;
    TPingTimeoutEvent OnPingTimeout;
    TNotifyEvent OnShakeHand;

    // ---- connection ----
    void SetConnected(bool value) override;
    bool GetConnected() override;
    int32_t GetTimeOut() override { return TimeOut(); }
    // The LOGIN handshake; called by SetConnected only.
    virtual void DoConnected();
    void DoDisconnected() override;
    virtual void DoBeforeLogin() {}
    virtual void DoShakeHand();

    // ---- requests ----
    bool SendWait(TmList* replyTarget, int32_t id, int32_t timeOut) override;
    bool RawSend(TStream& source, TStream& dest, bool wait) override;
    void SendPacket(TmList& list) override;
    // Handles one received payload; the work item that lends it frees it afterwards.
    // transformed: OnStream has already been applied to it.
    void ReceivePacket(TNSThread* thread, TMemoryStream& received, bool transformed = false);
    void RouteMessage(TNSThread* thread, TmList* list);
    // OnStream's replacement for the whole payload, or none when the payload stays.
    TStreamPtr DoStream(TMemoryStream& stream, bool send);
    // Sends a "CLIENTMSG" and waits for its reply; result gets the reply's DATA.
    bool SendClientMsg(const std::string& command, const Variant& data, Variant& result);

    // ---- pushed messages ----
    void HandleBroadcast(TNSThread* thread, const Variant& itemData, TmList& list);
    void HandleWaitMsg(TNSThread* thread, const Variant& itemData, TmList& list);
    void HandleServerMsg(TNSThread* thread, const Variant& itemData, TmList& list);

    // ---- keep-alive ----
    // Pauses (true) or resumes (false) the keep-alive thread around a request; returns
    // whether it was paused before.
    bool HoldPing(bool pause);
    // One control packet (type 13, the text) in two sends; never through OnStream.
    void SendControl(const std::string& text);
    void SendPing() { SendControl("^PING^"); }
    // The keep-alive thread's OnPing: a ping unless the link is busy or down.
    void PingDue(TnsPingThread* Sender);
    // The keep-alive thread's OnTimeout: OnPingTimeout, then the disconnect unless the
    // handler cleared disconnect.
    void PingTimedOut(TnsPingThread* Sender, bool& disconnect);

    // ---- server services ----
    bool StartTransaction() override;
    bool Commit() override;
    bool Rollback() override;
    bool InTransaction() override;
    bool Lock(const std::string& name, int32_t seconds) override;
    bool Unlock(const std::string& name, int32_t seconds) override;
    bool CheckLock(const std::string& name) override;
    int64_t GetUniqueID(const std::string& field, int32_t increment) override;
    void GetTableNames(std::vector<std::string>& names, bool systemTables) override;
    // As the calls above, telling the server's plain "no" from a failed request (whose
    // text is in LastError; Lock's seconds out of range raise as Lock does).
    TServiceAnswer InTransactionAnswer();
    TServiceAnswer LockAnswer(const std::string& name, int32_t seconds);
    TServiceAnswer CheckLockAnswer(const std::string& name);
    // True with value set when the server handed out a number; false (value untouched)
    // when the request failed or the reply carried none.
    bool TryGetUniqueID(const std::string& field, int32_t increment, int64_t& value);
    // GetTableNames, true when the request succeeded.
    bool TryGetTableNames(std::vector<std::string>& names, bool systemTables);
    TTransactionMembers& TransactionMembers() { return transactionMembers_; }
    // The running lock-renewal thread, or none; valid while the link is up.
    TServerLockThread* ServerLockThread() const { return lockRenewal_.Current().get(); }

    // A file client bound to this request; the caller owns it.
    std::unique_ptr<TFileClient> CreateFileClient();

protected:
    // Refuses new requests, cancels a waiting one and waits while one is busy, and ends the
    // keep-alive thread: the other threads inside the request call its virtual members, so
    // the most derived destructor calls this first, before the object's dynamic type changes
    // under them.
    void BeginDestruction();

    // ---- what the engine asks, through TEngineRequest ----
    bool UnboundMode() override { return HasOption(doUnBound); }
    void ReceiveUnboundData(uint8_t* data, int32_t size) override;
    TWaitThread& RequestWaitObject() override { return *waitObject_; }
    TThreadedWork& WorkModel() override { return *workModel_; }
    TWorkEvent PacketHandler() override;
    bool TakeAwaitedReply(std::unique_ptr<TObject>& payload, Variant& data) override;
    void EngineDestroyed(TClientEngine* engine) override;

    // Reports a failed request whose text is in LastError: OnError first; unless that
    // handled it, the error dialog when dialogOption is set, or else true when the caller
    // is to raise LastError (mayRaise and doTimeoutException).
    bool ReportFailure(bool isTimeOut, int32_t errorCode, TRequestOption dialogOption,
                       bool mayRaise = false);

private:
    void ConnectLink();
    void DisconnectLink();
    void SendInProcess(TmList& outgoing);
    void WritePayload(TStream& payload);
    bool RunEngineRequest(TmList* replyTarget, int32_t id) NS_REQUIRES(RequestLock());
    // The engine's link is up (Connected also counts the in-process host).
    bool LinkUp() { return engine_ && engine_->IsConnected(); }
    bool Exchange(TmList* replyTarget, bool& raiseTimeout) NS_REQUIRES(RequestLock());
    // Whether a request of this thread reads the socket itself (doBlockOnRequest) instead
    // of waiting on the wait object. Only the main thread may: a second thread reading the
    // socket would tear the framing of the main thread's reads.
    bool WaitsOnSocket() const;
    TWaitOutcome SendOnWaitObject();
    // Hands list to the waiting request when it is its reply; true when it was.
    bool MatchReply(TmList& list);
    void ClearAwaited() NS_EXCLUDES(idLock_);
    // True (with LastError set) when this thread is already running a request on this
    // object: a push handler or an event of that request wants another.
    bool RefuseNestedRequest();
    void AnswerWaitMsg(TNSThread* thread, TmList& list, TmList& answer);
    void StopLinkServices();
    // Closes the link and stops its services; the caller holds connectLock_.
    void DisconnectLocked() NS_REQUIRES(connectLock_);
    void StartPing();
    // PingDue without waiting: false, with nothing done, when another packet is being written
    // or the socket would not take the ping at once.
    bool TryPingDue(TnsPingThread* Sender) NS_EXCLUDES(sendLock_);
    void DoPingTimeout(TnsPingThread* Sender, bool& disconnect);
    // One transaction message: its type, whether SendList is cleared first, and the prefix
    // of the error raised on failure.
    bool TransactionStep(const char* type, bool clearFirst, const char* errorPrefix);
    // Builds and sends one lock message; the caller holds RequestLock.
    bool SendLockMessage(const char* type, const std::string& name, int32_t seconds)
        NS_REQUIRES(RequestLock());
    TServiceAnswer AnswerOf(bool ok) NS_REQUIRES(RequestLock()) {
        return ok ? saYes : answeredNo_ ? saNo : saFailed;
    }
    // With AutoRepeat and a LockName, after the login: the renewal thread.
    void StartLockRenewal();
    // One renewal, on the main thread.
    TServerLockThread::TRenewal RenewServerLock(const std::string& name, int32_t seconds);

    std::unique_ptr<TWaitThread> waitObject_;
    std::unique_ptr<TThreadedWork> workModel_;
    std::unique_ptr<TServerLock> serverLock_;
    TTransactionMembers transactionMembers_;
    std::unique_ptr<TnsClientConnectProp> connectProp_;
    std::unique_ptr<TnsLinkOption> linkOption_;
    // The parts, each stopped by the request's own teardown before the members go (the
    // keep-alive and the renewal call back into the request).
    TLogin login_;
    TKeepAlive keepAlive_;
    TLockRenewal lockRenewal_;
    TMessageQueue msgQueue_;

    // The request's locks, outermost first: connectLock_, RequestLock(), then (taken by
    // others) the wait object's, the socket events', the reader's and the work model's
    // lock, then idLock_ or sendLock_; the parts' leaf locks last. docs/architecture.md has
    // the whole order and the paths that break it.

    // Serializes connecting and disconnecting: opening the link, the login handshake and
    // stopping the link's services. Held while the connect waits (the main loop runs).
    // Re-entrant because, under the single-session model, the connect's wait runs socket
    // events on this thread, and a socket error's handler disconnects (SetConnected(false)
    // takes it again); so does a briefcase answer to a pushed message that a connect's
    // wait dispatched.
    RecursiveMutex connectLock_;
    // Guards the writes of AwaitedID and the hand-over of a reply into ReplyList, so that a
    // match, its move and the clearing of AwaitedID are one step for a waiter giving up.
    // A leaf: under it only lists change (a freed stream may go to its pool).
    Mutex idLock_ NS_ACQUIRED_AFTER(connectLock_);
    // Keeps the pieces of one packet together on the link whoever sends; only the socket's
    // own lock is taken under it (a send that fails posts its error to the main loop).
    Mutex sendLock_ NS_ACQUIRED_AFTER(connectLock_);

    TClientEngine* engine_ = nullptr;
    std::atomic<bool> linkOpen_{false};
    // The last reply was the server's plain "no" (ERRCODE -1).
    bool answeredNo_ NS_GUARDED_BY(RequestLock()) = false;
    // The thread whose request is running (Busy), so that a handler it runs cannot start
    // another request on this object.
    std::atomic<std::thread::id> requestThread_{};
    std::atomic<uint32_t> bulkPacketSize_{kDefaultBulkPacketSize};
    TnsThreadModel threadModel_ = tmSingleSession;
    int32_t threadCount_ = 1;
    int32_t threadLimit_ = TItemedThread::kDefaultMaxThreads;
    TCursor waitCursor_ = crHourGlass;
    std::atomic<int32_t> timeOut_{kDefaultTimeOut};
    std::atomic<int32_t> pingInterval_{0};
    uint32_t minCompressSize_ = 0;
};

}  // namespace ns
