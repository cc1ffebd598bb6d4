// Synchronous requests: SendWait, RawSend and the engine-handled request path.
#include <string>

#include "encoding/StreamPool.h"
#include "platform/MainLoop.h"
#include "request/RequestScope.h"
#include "request/SocketRequest.h"
#include "system/Cleanup.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

const char kDisconnectedText[] =
    "RazIreruv: Can not perform operation on disconnected client (SendWait)";
const char kTimeoutText[] = "Error: Request Timeout";
const char kAbortedText[] = "Error: Request to server is timed out";
const char kLinkLostText[] = "Error: Connection to server lost";
const char kNestedText[] =
    "RazIreruv: A request is already running on this thread; a handler cannot start another "
    "(SendWait)";
constexpr int32_t kTimeoutErrorCode = 101;

}  // namespace

bool TSocketRequest::ReportFailure(bool isTimeOut, int32_t errorCode, TRequestOption dialogOption,
                                   bool mayRaise) {
    bool handled = false;
    if (OnError) OnError(*this, isTimeOut, errorCode, LastError, handled);
    if (handled) return false;
    if (HasOption(dialogOption)) {
        ShowErrorMessage(LastError);
        return false;
    }
    return mayRaise && HasOption(doTimeoutException);
}

bool TSocketRequest::RefuseNestedRequest() {
    // A second request from the thread that waits for the first would take over its
    // awaited ID and reply (or, on the wait object, wait for itself for ever).
    // The login a request brings up on its way (briefcase, auto-connect) is part of it;
    // a push handled while that login waits is not.
    if (login_.TakeMark()) return false;
    if (!Busy.load() || requestThread_.load() != std::this_thread::get_id()) return false;
    LastError = kNestedText;
    return true;
}

void TSocketRequest::ClearAwaited() {
    MutexLock lock(idLock_);
    ReplyList->ClearEntries();
    AwaitedID.store(0);
}

// Arms the wait object, sends SendList and waits for the reply; an Arm that found the
// object busy for good counts as a time-out without sending.
TWaitOutcome TSocketRequest::SendOnWaitObject() {
    if (!waitObject_->Arm()) return woTimedOut;
    // An Arm is always paired, or later Arms would wait for ever.
    auto cancel = Cleanup([this] { waitObject_->Disarm(); });
    SendPacket(*SendList);
    cancel.Cancel();
    return waitObject_->WaitFor(TimeOut() * 1000);
}

bool TSocketRequest::SendWait(TmList* replyTarget, int32_t id, int32_t /*timeOut*/) {
    // Every wait is governed by TimeOut; the argument is kept for the callers' sake.
    if (Destroying.load()) return false;
    if (RefuseNestedRequest()) return false;
    TRequestScope scope(RequestLock(), Busy, requestThread_);
    {
        MutexLock lock(idLock_);
        ReplyList->ClearEntries();
    }
    if (engine_ && engine_->HandlesRequests()) {
        scope.Enter();
        scope.SetEnding([this] { AwaitedID.store(0); });
        const bool result = RunEngineRequest(replyTarget, id);
        scope.End();
        return result;
    }

    const bool briefcase = LoginState.load() != lsLoggingIn && HasOption(doBriefcase);
    if (briefcase && !(Connect(true) && GetConnected())) return false;
    // From here on a request of this thread is nested in this one (the login above is not).
    scope.Enter();
    scope.SetEnding([this, briefcase] {
        ClearAwaited();
        if (briefcase)
            Disconnect();
        else
            HoldPing(false);
    });

    HoldPing(true);
    {
        MutexLock lock(idLock_);
        AwaitedID.store(Destroying.load() ? -1 : id);
    }
    bool raiseTimeout = false;
    const bool result = Exchange(replyTarget, raiseTimeout);
    const std::string timeoutText = raiseTimeout ? LastError : std::string();
    scope.End();
    if (raiseTimeout) throw Exception(timeoutText);
    return result;
}

bool TSocketRequest::WaitsOnSocket() const {
    return HasOption(doBlockOnRequest) && (IsMainThread() || !HasMainThread());
}

// Sends SendList, waits for the reply and judges it (SendWait's steps after the ID is
// awaited).
bool TSocketRequest::Exchange(TmList* replyTarget, bool& raiseTimeout) {
    if (!GetConnected()) {
        LastError = kDisconnectedText;
        if (HasOption(doShowDlgOnTimeOut)) ShowErrorMessage(LastError);
        return false;
    }

    const bool cursorChanged = waitCursor_ != crDefault;
    if (cursorChanged) SetScreenCursor(waitCursor_);
    const bool listTransport = engine_ && engine_->ListTransport;
    TWaitOutcome outcome = woTimedOut;
    {
        auto restoreCursor = Cleanup([cursorChanged] {
            if (cursorChanged) SetScreenCursor(crDefault);
        });
        if (listTransport) {
            outcome = engine_->ExchangeLists(*SendList, ReplyList.get()) ? woDone : woTimedOut;
        } else if (InProcess()) {
            SendPacket(*SendList);
            // No matching answer from the host counts as no answer in time.
            outcome = AwaitedID.load() == 0 ? woDone : woTimedOut;
        } else if (WaitsOnSocket()) {
            engine_->BeforeBlockingSend();
            SendPacket(*SendList);
            outcome = engine_->BlockingReceive();
        } else {
            outcome = SendOnWaitObject();
        }
    }

    // The link closed before the reply came (its close released the wait, or ended the
    // blocking read): neither a time-out nor a server's answer, and no older text applies.
    if (!listTransport && !InProcess() && outcome != woAborted && AwaitedID.load() > 0 &&
        !GetConnected()) {
        LastError = kLinkLostText;
        return false;
    }
    if (outcome == woDone) {
        const int32_t awaited = AwaitedID.load();
        // Not 0: cancelled by the destructor (negative) or released by a closed link.
        if (awaited != 0 && !listTransport) return false;
        if (ReplyList->GetBoolean("RESULT", false)) {
            if (replyTarget) ReplyList->MoveTo(*replyTarget);
            return true;
        }
        const int32_t code = ReplyList->GetInteger("ERRCODE", 0);
        if (code == -1) {
            answeredNo_ = true;
            return false;
        }
        LastError = "ErrorCode: " + std::to_string(code) +
                    ",  MessageCode:" + std::to_string(ReplyList->GetInteger("ID", 0)) +
                    "\r\nServerError:" + ReplyList->GetString("MSG", "");
        if (replyTarget) ReplyList->MoveTo(*replyTarget);
        ReportFailure(false, code, doShowDlgOnFailRequest);
        return false;
    }
    if (outcome == woAborted) {
        LastError = kAbortedText;
        return false;
    }
    LastError = kTimeoutText;
    raiseTimeout = ReportFailure(true, kTimeoutErrorCode, doShowDlgOnTimeOut, true);
    return false;
}

// An engine that runs whole requests itself: it fills ReplyList and the reply target.
bool TSocketRequest::RunEngineRequest(TmList* replyTarget, int32_t id) {
    {
        MutexLock lock(idLock_);
        AwaitedID.store(id);
    }
    TmListPtr local;
    if (!replyTarget) local = NewMessageList(this);
    TmList& target = replyTarget ? *replyTarget : *local;
    const int32_t rc = engine_->ExecuteRequest(*SendList, target);
    AwaitedID.store(rc);
    bool result = false;
    if (rc == 0) {
        result = target.GetBoolean("RESULT", false);
        if (!result) {
            const int32_t code = ReplyList->GetInteger("ERRCODE", 0);
            answeredNo_ = code == -1;
            if (code != -1) {
                LastError = std::to_string(code) + " Error :" + ReplyList->GetString("MSG", "") +
                            " (" + std::to_string(ReplyList->GetInteger("ID", 0)) + ") ";
                ReportFailure(false, code, doShowDlgOnFailRequest);
            }
        }
    }
    if (local) ReleaseMessageList(local);
    return result;
}

bool TSocketRequest::RawSend(TStream& source, TStream& dest, bool wait) {
    if (InProcess()) throw Exception("Cannot use RawSend on RawClient mode");
    if (Destroying.load()) return false;
    if (RefuseNestedRequest()) return false;
    TRequestScope scope(RequestLock(), Busy, requestThread_);
    const bool briefcase = HasOption(doBriefcase);
    scope.SetEnding([this, briefcase] {
        ClearAwaited();
        if (briefcase) Disconnect();
    });

    if (briefcase) Connect(true);
    scope.Enter();
    source.SetPosition(0);
    bool loaded = false;
    try {
        loaded = SendList->LoadFromStream(source);
    } catch (const Exception&) {
        loaded = false;
    }
    if (!loaded) throw Exception("Invalid raw stream format");

    bool result = false;
    if (!wait) {
        SendPacket(*SendList);
        result = true;
    } else {
        {
            MutexLock lock(idLock_);
            const int32_t id = NextRequestID();
            AwaitedID.store(Destroying.load() ? -1 : id);
            SendList->SetInteger("ID", id);
        }
        if (!GetConnected()) {
            LastError = kDisconnectedText;
            if (HasOption(doShowDlgOnTimeOut)) ShowErrorMessage(LastError);
        } else {
            SetScreenCursor(waitCursor_);
            TWaitOutcome outcome = woTimedOut;
            {
                auto restoreCursor = Cleanup([] { SetScreenCursor(crDefault); });
                outcome = SendOnWaitObject();
            }
            if (outcome == woDone) {
                if (AwaitedID.load() == 0) {
                    ReplyList->SaveToStream(dest);
                    result = true;
                }
            } else if (outcome != woAborted) {
                LastError = kTimeoutText;
                ReportFailure(true, kTimeoutErrorCode, doShowDlgOnTimeOut);
            }
        }
    }
    scope.End();
    return result;
}

}  // namespace ns
