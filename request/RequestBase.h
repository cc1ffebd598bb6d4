#pragma once
// The request component's base layers: the list stream hooks (lent to every list the
// request makes), the message lists, the request counter and the business-object call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "encoding/StreamPool.h"
#include "request/InProcessLink.h"
#include "request/RequestOptions.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

// Holds OnSendStream and OnReceiveStream, which lists made by the component copy.
class TNSStreamBase : public TListStreamHooks {
public:
    virtual ~TNSStreamBase() = default;
};

// The answer to a yes-or-no service call. The server's plain "no" (ERRCODE -1) fails
// silently like any reply with that code; here it is told apart from a failed request.
enum TServiceAnswer : int { saYes, saNo, saFailed };

class TRequestBase : public TNSStreamBase {
public:
    TRequestBase();
    ~TRequestBase() override;
    TRequestBase(const TRequestBase&) = delete;
    TRequestBase& operator=(const TRequestBase&) = delete;

    // The ID most recently taken from the counter.
    std::atomic<int32_t> LastRequestID{0};
    // Counts request IDs; never reset, so IDs go on across reconnects.
    std::atomic<int32_t> RequestCounter{0};
    // Text of the last connection or request failure.
    std::string LastError;
    // Where the next outgoing request is built (under RequestLock), and where the awaited
    // reply lands (its entries change under the request's IDLock).
    TmListPtr SendList;
    TmListPtr ReplyList;
    // The in-process host, used instead of the socket when InProcess is set.
    TnsDllOwner DllOwner;

    TRequestOptions Options() const { return TRequestOptions::FromBits(options_.load()); }
    // Stores the set; options that requests read take effect at once.
    void SetOptions(TRequestOptions value) { options_.store(value.Bits()); }
    bool HasOption(TRequestOption o) const { return Options().Contains(o); }

    bool InProcess() const { return DllOwner.InProcess; }
    // Routes every request to host instead of the socket.
    void SetInProcessHost(TnsHostCallback callback, void* hostData);

    virtual void SetConnected(bool value) = 0;
    virtual bool GetConnected() = 0;
    bool Connected() { return GetConnected(); }
    virtual int32_t GetTimeOut() { return 0; }
    virtual bool RawSend(TStream& source, TStream& dest, bool wait) = 0;
    // Connected := True; an error of the general error class disconnects again, then is
    // raised again with raiseErrors or turned into a False result.
    virtual bool Connect(bool raiseErrors);
    virtual void Disconnect();
    virtual void SendPacket(TmList& list) = 0;
    virtual bool SendWait(TmList* replyTarget, int32_t id, int32_t timeOut) = 0;
    // Adds 1 to RequestCounter, stores it in LastRequestID and returns it.
    virtual int32_t NextRequestID();

    // Calls business object boName with inParams (either list may be none); on success
    // outParams (when given) holds what the server returned under "BORESULT".
    bool ExecuteBO(const std::string& boName, TnsParams* inParams, TnsParams* outParams);

    // ---- server services: each one synchronous request ----
    // True on success; a failure raises Exception: the operation's prefix and LastError.
    virtual bool StartTransaction() = 0;
    virtual bool Commit() = 0;
    virtual bool Rollback() = 0;
    // SendWait's result: false for "no" and for a failed request alike.
    virtual bool InTransaction() = 0;
    // seconds > 0: held that long; 0: no time sent; Lock with seconds < 0 sends it as is.
    // Seconds whose milliseconds do not fit LOCKTIME raise NsException, nothing sent.
    virtual bool Lock(const std::string& name, int32_t seconds) = 0;
    virtual bool Unlock(const std::string& name, int32_t seconds) = 0;
    // True when another owner holds the lock.
    virtual bool CheckLock(const std::string& name) = 0;
    // The next number of field's counter, or 0 when the request failed.
    virtual int64_t GetUniqueID(const std::string& field, int32_t increment) = 0;
    // On success names holds the server's table names; on failure it is left as it was.
    virtual void GetTableNames(std::vector<std::string>& names, bool systemTables) = 0;

    // Held for one whole synchronous request, building of SendList included, so requests
    // of several threads on one request object never mix. Re-entrant.
    RecursiveMutex& RequestLock() NS_RETURN_CAPABILITY(requestLock_) { return requestLock_; }

private:
    // Guards SendList and the request in flight. Taken inside the connect lock (the login
    // is a request) and outside the request's other locks; a packet handler that makes a
    // request takes it under the reader's and the work model's locks. Re-entrant by design:
    // each service call builds SendList under it and its SendWait takes it again; a
    // briefcase or auto-connecting request runs its login's request inside its own; and
    // under the single-session model a handler that a request's wait dispatches on this
    // thread may make a request (refused as nested, after taking it).
    RecursiveMutex requestLock_;
    std::atomic<uint16_t> options_{kDefaultRequestOptions.Bits()};
};

}  // namespace ns
