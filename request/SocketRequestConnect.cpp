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
        std::unique_lock<std::recursive_mutex> lock(connectLock_, std::defer_lock);
        if (requestThread_.load() == std::this_thread::get_id())
            (void)lock.try_lock();
        else
            lock.lock();
        if (lock.owns_lock())
            DisconnectLocked();
        else if (engine_)
            engine_->Disconnect();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(connectLock_);
        ConnectLink();
        loggedIn = LoginState.load() == 2;
    }
    if (loggedIn && OnConnected) OnConnected(*this);
}

void TSocketRequest::DisconnectLocked() {
    if (engine_) engine_->Disconnect();
    StopLinkServices();
    StopMsgQueue();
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
        std::lock_guard<std::recursive_mutex> requestLock(RequestLock());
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

    if (HasOption(doStreaming) && GetConnected()) StartMsgQueue();
    StopPing();
    LastPong.store(-1);
    if (engine_ && engine_->SupportsPing() && pingInterval_.load() > 0 && GetConnected())
        StartPing();
    StopLockRenewal();
    if (LoginState.load() == 2 && GetConnected()) StartLockRenewal();
}

void TSocketRequest::StartPing() {
    const uint64_t intervalMs = static_cast<uint64_t>(pingInterval_.load()) * 1000;
    auto ping = TnsPingThread::Create(
        intervalMs, [this](TnsPingThread* sender) { PingDue(sender); },
        [this](TnsPingThread* sender, bool& disconnect) { PingTimedOut(sender, disconnect); },
        HasOption(doSyncPingEvent), [this](TnsPingThread* sender) { return TryPingDue(sender); });
    std::lock_guard<std::mutex> lock(pingLock_);
    pingThread_ = std::move(ping);
}

void TSocketRequest::StopPing() {
    std::shared_ptr<TnsPingThread> stopping[2];
    {
        std::lock_guard<std::mutex> lock(pingLock_);
        stopping[0].swap(pingThread_);
        stopping[1].swap(stoppedPing_);
        for (auto& ping : stopping) {
            if (ping && ping->IsCurrentThread()) {
                ping->Stop();
                stoppedPing_ = std::move(ping);
            }
        }
    }
    for (auto& ping : stopping)
        if (ping) ping->StopAndWait();
}

void TSocketRequest::DoShakeHand() {
    if (OnShakeHand) OnShakeHand(*this);
}

void TSocketRequest::DoConnected() {
    // Before anything that may receive: a link without a login gets its workers too.
    workModel_->StartWork();
    if (!engine_ || !engine_->RequiresLogin) return;
    if (HasOption(doUnBound)) {
        LoginState.store(2);
        return;
    }

    SendList->Compress = HasOption(doCompress);
    SendList->MinCompressSize = minCompressSize_;
    DoShakeHand();
    const int32_t id = NextRequestID();
    DoBeforeLogin();

    // The handshake swaps SendList, which a handler's request on a worker uses under this
    // lock; the login's own request takes it again inside.
    std::unique_lock<std::recursive_mutex> requestLock(RequestLock());
    TmListPtr reply = NewMessageList();
    const bool cursorChanged = waitCursor_ != crDefault;
    if (cursorChanged) SetScreenCursor(waitCursor_);
    LoginState.store(1);

    // The login list takes SendList's place for the handshake; it keeps its own default
    // compression settings, so LOGIN always travels uncompressed.
    TmListPtr saved = NewMessageList(this);
    std::swap(SendList, saved);
    auto restore = Cleanup([this, &saved, cursorChanged] {
        std::swap(SendList, saved);
        ReleaseMessageList(saved);
        if (cursorChanged) SetScreenCursor(crDefault);
    });

    TmList& login = *SendList;
    const TnsClientConnectProp& prop = *connectProp_;
    login.SetInteger("ID", id);
    login.SetString("TYPE", "LOGIN");
    const std::string params = prop.ParamsText();
    if (!params.empty()) login.SetString("PARAMS", params);
    if (loginData_->Count() > 0) loginData_->SaveToList("DATA", login);
    login.SetString("USERNAME", prop.UserName);
    login.SetString("PASSWORD", prop.Password);
    login.SetString("GROUP", prop.Group);
    login.SetString("APPNAME", prop.AppName);
    login.SetString("DATABASENAME", prop.DatabaseName);
    if (linkOption_->LinkType == ntSubLink) login.SetBoolean("MAINLINK", false);
    if (!linkOption_->UseDB) login.SetBoolean("USEDB", false);
    if (!serverLock_->LockID.empty()) login.SetString("LOCKID", serverLock_->LockID);

    bool ok = false;
    // The login's own request is never refused as nested in the request it is part of.
    loginThread_.store(std::this_thread::get_id());
    auto notLogin = Cleanup([this] { loginThread_.store(std::thread::id()); });
    try {
        ok = SendWait(reply.get(), id, 0);
    } catch (...) {
        // A login that raised (a time-out under doTimeoutException) ends like a refused one.
        LoginState.store(0);
        if (engine_) engine_->Disconnect();
        throw;
    }
    if (!ok) {
        LoginState.store(0);
        if (engine_) engine_->Disconnect();
        if (!HasOption(doSilentException))
            throw NsException("RazIreruv: Connection Error (DoConnected)\r\n" + LastError);
        return;
    }
    if (!GetConnected()) return;
    LoginState.store(2);
    connectProp_->Banner = reply->GetString("BANNER", "");
    DateFormat = reply->GetString("DATEFORMAT", PlatformShortDateFormat());
    LocalAddr = reply->GetString("LOCALADDR", "");
    LoginHash = reply->GetInteger("HASH", 0);
    loginData_->Clear();
    try {
        loginData_->LoadFromList("DATA", *reply);
    } catch (const std::exception& e) {
        // A reply that cannot be read is a failed login like a refused one, with its cause.
        loginData_->Clear();
        LoginState.store(0);
        LastError = std::string("Invalid login reply: ") + e.what();
        if (engine_) engine_->Disconnect();
        if (!HasOption(doSilentException))
            throw NsException("RazIreruv: Connection Error (DoConnected)\r\n" + LastError);
    }
}

void TSocketRequest::StopLinkServices() {
    StopPing();
    StopLockRenewal();
    waitObject_->Cancel();
    std::lock_guard<std::recursive_mutex> lock(idLock_);
    AwaitedID.store(0);
}

void TSocketRequest::DoDisconnected() {
    LoginState.store(0);
    linkOpen_.store(false);
    if (auto queue = MessageQueue()) {
        queue->ResetQueue();
        queue->ClearMessages();
    }
    StopPing();
    StopLockRenewal();
    waitObject_->Release();
    // After the release, so that a handler waiting for a reply gives up. The workers are
    // not waited for here: this may run under locks a handler takes.
    workModel_->StopWork();
    if (OnDisconnected) OnDisconnected(*this);
}

}  // namespace ns
