// Connecting, the LOGIN handshake and the closed link.
#include <chrono>
#include <thread>

#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"
#include "system/Cleanup.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

constexpr auto kDisconnectSettle = std::chrono::milliseconds(100);

}  // namespace

bool TSocketRequest::GetConnected() {
    if (InProcess()) return true;
    return LinkUp();
}

void TSocketRequest::SetConnected(bool value) {
    if (!engine_ || value == GetConnected()) return;
    bool loggedIn = false;
    if (!value) {
        // A disconnect from inside a request (a handler, or an event its wait dispatches)
        // holds RequestLock, which a connect takes inside ConnectLock for its login. There
        // ConnectLock is only tried: when a connect or disconnect holds it, the link is
        // closed without it, and that one's own teardown follows from the closed link.
        if (requestThread_.load() != std::this_thread::get_id()) {
            RecursiveMutexLock lock(connectLock_);
            DisconnectLocked();
        } else if (connectLock_.TryLock()) {
            RecursiveMutexLock lock(connectLock_, std::adopt_lock);
            DisconnectLocked();
        } else if (engine_) {
            engine_->Disconnect();
        }
        return;
    }
    {
        RecursiveMutexLock lock(connectLock_);
        ConnectLink();
        loggedIn = LoginState.load() == lsLoggedIn;
    }
    if (loggedIn && OnConnected) OnConnected(*this);
}

void TSocketRequest::DisconnectLocked() {
    if (engine_) engine_->Disconnect();
    StopLinkServices();
    msgQueue_.Stop();
    std::this_thread::sleep_for(kDisconnectSettle);
}

void TSocketRequest::ConnectLink() {
    // Checked again under the lock: another thread may have connected meanwhile.
    if (GetConnected())
        throw NsException("RazIreruv: The request is already connected to server (SetConnected)");
    TnsClientConnectProp& prop = *connectProp_;
    if (prop.Port == 0 || prop.Host.empty())
        throw NsException("RazIreruv: Invalid Host or Port (SetConnected)");

    waitObject_->Cancel();
    engine_->Request = this;
    {
        // A handler's request on a worker may still be writing it.
        RecursiveMutexLock requestLock(RequestLock());
        LastError.clear();
    }
    SetScreenCursor(waitCursor_);

    bool up = false;
    try {
        up = engine_->Connect(prop.Host, static_cast<int32_t>(prop.Port));
    } catch (...) {
        up = false;
    }
    if (!up) {
        // A connect that is still under way must not come up later without a login.
        if (engine_) engine_->Disconnect();
        SetScreenCursor(crDefault);
        if (HasOption(doSilentException)) return;
        throw NsException(
            "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)");
    }
    linkOpen_.store(true);

    try {
        DoConnected();
    } catch (const Exception&) {
        SetScreenCursor(crDefault);
        if (HasOption(doSilentException)) return;
        throw NsException(LastError + "\r\n (SetConencted-Failed to login server)");
    }
    SetScreenCursor(crDefault);

    if (HasOption(doStreaming) && GetConnected()) msgQueue_.Start(this);
    keepAlive_.Stop();
    LastPong.store(-1);
    if (engine_ && engine_->SupportsPing() && pingInterval_.load() > 0 && GetConnected())
        StartPing();
    lockRenewal_.Stop();
    if (LoginState.load() == lsLoggedIn && GetConnected()) StartLockRenewal();
}

void TSocketRequest::StartPing() {
    const uint64_t intervalMs = static_cast<uint64_t>(pingInterval_.load()) * 1000;
    keepAlive_.Start(TnsPingThread::Create(
        intervalMs, [this](TnsPingThread* sender) { PingDue(sender); },
        [this](TnsPingThread* sender, bool& disconnect) { PingTimedOut(sender, disconnect); },
        HasOption(doSyncPingEvent), [this](TnsPingThread* sender) { return TryPingDue(sender); }));
}

void TSocketRequest::DoShakeHand() {
    if (OnShakeHand) OnShakeHand(*this);
}

void TSocketRequest::DoConnected() {
    // Before anything that may receive: a link without a login gets its workers too.
    workModel_->StartWork();
    if (!engine_ || !engine_->RequiresLogin) return;
    if (HasOption(doUnBound)) {
        AdvanceLoginState(LoginState, leSkipped);
        return;
    }

    SendList->Compress = HasOption(doCompress);
    SendList->MinCompressSize = minCompressSize_;
    DoShakeHand();
    const int32_t id = NextRequestID();
    DoBeforeLogin();

    // The handshake swaps SendList, which a handler's request on a worker uses under this
    // lock; the login's own request takes it again inside.
    RecursiveMutexLock requestLock(RequestLock());
    TmListPtr reply = NewMessageList();
    const bool cursorChanged = waitCursor_ != crDefault;
    if (cursorChanged) SetScreenCursor(waitCursor_);
    AdvanceLoginState(LoginState, leStarted);

    // The login list takes SendList's place for the handshake; it keeps its own default
    // compression settings, so LOGIN always travels uncompressed.
    TmListPtr saved = NewMessageList(this);
    std::swap(SendList, saved);
    auto restore = Cleanup([this, &saved, cursorChanged] {
        std::swap(SendList, saved);
        ReleaseMessageList(saved);
        if (cursorChanged) SetScreenCursor(crDefault);
    });
    login_.BuildMessage(*SendList, id, *connectProp_, *linkOption_, *serverLock_);

    // A login that fails, or raises (a time-out under doTimeoutException), closes the link.
    auto refused = Cleanup([this] {
        AdvanceLoginState(LoginState, leRefused);
        if (engine_) engine_->Disconnect();
    });
    bool ok = false;
    {
        // The login's own request is never refused as nested in the request it is part of.
        login_.MarkThread();
        auto notLogin = Cleanup([this] { login_.ClearMark(); });
        ok = SendWait(reply.get(), id, 0);
    }
    if (!ok) {
        refused.Invoke();
        if (!HasOption(doSilentException))
            throw NsException("RazIreruv: Connection Error (DoConnected)\r\n" + LastError);
        return;
    }
    refused.Cancel();
    // A link that went down meanwhile gives nothing of the reply.
    if (!GetConnected() || AdvanceLoginState(LoginState, leAccepted) != lsLoggedIn) return;
    connectProp_->Banner = reply->GetString("BANNER", "");
    DateFormat = reply->GetString("DATEFORMAT", PlatformShortDateFormat());
    LocalAddr = reply->GetString("LOCALADDR", "");
    LoginHash = reply->GetInteger("HASH", 0);
    try {
        login_.TakeData(*reply);
    } catch (const std::exception& e) {
        // A reply that cannot be read is a failed login like a refused one, with its cause.
        AdvanceLoginState(LoginState, leRefused);
        LastError = std::string("Invalid login reply: ") + e.what();
        if (engine_) engine_->Disconnect();
        if (!HasOption(doSilentException))
            throw NsException("RazIreruv: Connection Error (DoConnected)\r\n" + LastError);
    }
}

void TSocketRequest::StopLinkServices() {
    keepAlive_.Stop();
    lockRenewal_.Stop();
    waitObject_->Cancel();
    MutexLock lock(idLock_);
    AwaitedID.store(0);
}

void TSocketRequest::DoDisconnected() {
    AdvanceLoginState(LoginState, leLinkClosed);
    linkOpen_.store(false);
    msgQueue_.Reset();
    keepAlive_.Stop();
    lockRenewal_.Stop();
    waitObject_->Release();
    // After the release, so that a handler waiting for a reply gives up. The workers are
    // not waited for here: this may run under locks a handler takes.
    workModel_->StopWork();
    if (OnDisconnected) OnDisconnected(*this);
}

}  // namespace ns
