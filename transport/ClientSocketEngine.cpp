#include "transport/ClientSocketEngine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "system/Cleanup.h"

namespace ns {

namespace {

// Text made only of decimal digits and points (empty included) is an address, not a name.
bool IsNumericAddress(const std::string& host) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

TClientSocketEngine::TClientSocketEngine()
    : Socket(std::make_unique<TClientSocket>()), WaitObject(std::make_unique<TWaitThread>()) {
    BindHandlers(*Socket);
}

TClientSocketEngine::~TClientSocketEngine() {
    DetachRequest();
    Socket.reset();
    WaitObject.reset();
}

void TClientSocketEngine::BindHandlers(TClientSocket& socket) {
    socket.OnConnect = [this](TClientSocket& s) { SocketConnect(s); };
    socket.OnDisconnect = [this](TClientSocket& s) { SocketDisconnect(s); };
    socket.OnRead = [this](TClientSocket& s) { SocketRead(s); };
    socket.OnError = [this](TClientSocket& s, TErrorEvent kind, int& code) {
        SocketError(s, kind, code);
    };
}

int32_t TClientSocketEngine::RequestTimeOut() {
    return Request ? Request->GetTimeOut() : 0;
}

void TClientSocketEngine::Disconnect() {
    if (Socket) Socket->SetActive(false);
}

bool TClientSocketEngine::IsConnected() {
    return Socket && Socket->Active();
}

bool TClientSocketEngine::Connect(const std::string& host, int32_t port) {
    // The old link's close, still on its way from the loop, would be lost with its socket.
    if (Socket && Socket->TakePendingDisconnect()) NotifyDisconnected();
    Socket.reset();
    Socket = std::make_unique<TClientSocket>();
    BindHandlers(*Socket);
    if (IsNumericAddress(host))
        Socket->Address = host;
    else
        Socket->Host = host;
    Socket->Port = port;
    // Whatever a previous link left in the reader (a partial packet, a bad prefix) stays there.
    Reader->Reset();

    const int64_t timeOutSec = RequestTimeOut();
    const int32_t waitMs = timeOutSec > 0
                               ? static_cast<int32_t>(std::min<int64_t>(
                                     timeOutSec * 1000, std::numeric_limits<int32_t>::max()))
                               : kUnboundedConnectWaitMs;

    SetConnectFailure("");
    WaitObject->Arm();
    connecting_.store(true);
    try {
        Socket->SetActive(true);
    } catch (const std::exception& e) {
        // "Socket error: host not found (name)" and the like: the part after the prefix.
        std::string reason = e.what();
        const std::string prefix = "Socket error: ";
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
        const size_t detail = reason.find(" (");
        if (detail != std::string::npos) reason.resize(detail);
        SetConnectFailure(reason);
        connecting_.store(false);
        WaitObject->Disarm();  // an armed wait object would hold up every later Arm
        Socket->SetActive(false);
        throw;
    } catch (...) {
        connecting_.store(false);
        WaitObject->Disarm();  // an armed wait object would hold up every later Arm
        Socket->SetActive(false);
        throw;
    }
    TWaitOutcome outcome;
    try {
        outcome = WaitObject->WaitFor(waitMs);
    } catch (...) {
        connecting_.store(false);
        Socket->SetActive(false);
        throw;
    }
    connecting_.store(false);
    if (outcome == woDone && Socket && Socket->Connected()) return true;
    if (outcome == woTimedOut) SetConnectFailure("timed out");
    // A connect that is given up must not complete later behind the caller's back.
    if (Socket) Socket->SetActive(false);
    return false;
}

void TClientSocketEngine::SetConnectFailure(std::string reason) {
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z')))
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    MutexLock lock(failureLock_);
    connectFailure_ = std::move(reason);
}

std::string TClientSocketEngine::LastConnectFailure() const {
    MutexLock lock(failureLock_);
    return connectFailure_;
}

void TClientSocketEngine::SocketConnect(TClientSocket&) {
    WaitObject->Release();
}

void TClientSocketEngine::SocketDisconnect(TClientSocket&) {
    NotifyDisconnected();
}

void TClientSocketEngine::SocketRead(TClientSocket& socket) {
    uint8_t buffer[kReadChunk];
    int32_t n = socket.Receive(buffer, kReadChunk);
    if (n >= 0) DataReceived(buffer, n);
}

void TClientSocketEngine::SocketError(TClientSocket&, TErrorEvent, int& errorCode) {
    if (IsWouldBlockError(errorCode)) {
        errorCode = 0;
        return;
    }
    const int code = errorCode;
    errorCode = 0;
    // A failed connect ends the connect wait now rather than at its time-out.
    if (connecting_.load()) {
        SetConnectFailure(SocketErrorText(code));
        WaitObject->Abort();
    }
    try {
        if (Request) Request->SetConnected(false);
    } catch (...) {
        // Nothing escapes a socket event.
    }
}

void TClientSocketEngine::Send(const void* buffer, int32_t count) {
    SendAll(buffer, count, false);
}

void TClientSocketEngine::SendMore(const void* buffer, int32_t count) {
    SendAll(buffer, count, true);
}

void TClientSocketEngine::SendAll(const void* buffer, int32_t count, bool more) {
    if (count <= 0 || !Socket) return;
    TClientSocket* socket = Socket.get();
    MutexLock lock(socket->SendLock());
    SendRest(*socket, static_cast<const uint8_t*>(buffer), count, more);
}

void TClientSocketEngine::SendRest(TClientSocket& socket, const uint8_t* p, int32_t count,
                                   bool more) {
    while (IsConnected()) {
        int32_t sent = socket.Send(p, count, more);
        if (sent == count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (sent > 0) {
            p += sent;
            count -= sent;
        }
    }
}

bool TClientSocketEngine::TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                                        int32_t bodyCount) {
    if (!Socket || headCount < 0 || bodyCount < 0 || headCount + bodyCount > kAtOnceLimit)
        return false;
    const int32_t total = headCount + bodyCount;
    uint8_t joined[kAtOnceLimit];
    if (headCount > 0) std::memcpy(joined, head, static_cast<size_t>(headCount));
    if (bodyCount > 0) std::memcpy(joined + headCount, body, static_cast<size_t>(bodyCount));
    TClientSocket* socket = Socket.get();
    // Only senders take this lock, and each does inside the request's send lock, which the
    // caller holds: it is free or about to be.
    MutexLock lock(socket->SendLock());
    if (total == 0) return true;
    const int32_t sent = socket->Send(joined, total);
    if (sent == total) return true;
    // A closed link drops the packet, as Send does.
    if (sent <= 0) return !IsConnected();
    // Part of it is on the link already: the rest must follow before anything else. A socket
    // that took some bytes has room for a few more shortly.
    SendRest(*socket, joined + sent, total - sent, false);
    return true;
}

int32_t TClientSocketEngine::Receive(void* buffer, int32_t count) {
    return Socket ? Socket->Receive(buffer, count) : -1;
}

void TClientSocketEngine::ReceiveAvailable(uint8_t (&buffer)[kReadChunk]) {
    TEngineRequest* request = Request;
    const bool framed = !(request && request->UnboundMode());
    auto inPlace = [this] {
        int32_t got = 0;
        return Reader->ReceiveInPlace(
            [this](uint8_t* at, int32_t room) { return Socket->Receive(at, room); }, kInPlaceLeast,
            got);
    };
    // A large payload goes from the socket straight into its place in the packet; only what
    // comes before it passes through buffer.
    if (framed && inPlace()) return;
    // Between two frames only the prefix is taken, so that the payload behind it can go in
    // place.
    const int32_t want =
        framed && Reader->AtFrameStart() ? packet_format::kFramePrefixSize : kReadChunk;
    const int32_t n = Socket->Receive(buffer, want);
    if (n <= 0) return;
    DataReceived(buffer, n);
    if (framed && want < kReadChunk && Socket) inPlace();
}

TWaitOutcome TClientSocketEngine::BlockingReceive() {
    using Clock = std::chrono::steady_clock;
    if (!Request) return woTimedOut;
    TWaitThread& wait = Request->RequestWaitObject();
    const auto start = Clock::now();
    const int32_t timeOutSec = Request->GetTimeOut();
    TClientSocket* socket = Socket.get();
    if (socket) socket->DetachReadEvent();
    auto reattach = Cleanup([this, socket] {
        if (socket && Socket.get() == socket) socket->AttachReadEvent();
    });

    wait.BeginReceive();
    uint8_t buffer[kReadChunk];
    while (IsConnected() && wait.Waiting()) {
        // Instead of reading and then sleeping 1 ms: wait up to 1 ms for data, the close or
        // the end of the wait, then read what came.
        wait.EnterWakeWait();
        const bool readable = wait.Waiting() && Socket->WaitReadable(1, &wait.Wake());
        wait.LeaveWakeWait();
        if (readable) ReceiveAvailable(buffer);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (timeOutSec > 0 && elapsed >= timeOutSec) wait.Abort();
    }
    return wait.Outcome();
}

int32_t TClientSocketEngine::ExecuteRequest(TmList&, TmList&) {
    return 0;
}

bool TClientSocketEngine::ExchangeLists(TmList&, TmList*) {
    return false;
}

}  // namespace ns
