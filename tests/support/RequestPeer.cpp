/*
 * Accepts clients on one thread and serves each on its own, cutting the stream into
 * length-prefixed frames. Serve answers pings itself; other payloads are recorded in payloads_
 * and, if they decode, passed to the current handler with a TPeerLink to answer on. Tests read the
 * record or wait on changed_ from their own threads, with lock_ guarding the record, the handler
 * and the client lists. The socket of a client belongs to its Serve thread, so other code only
 * shuts it down and leaves the closing to that thread. TFileServeScript is a ready handler that
 * plays a file server.
 */
#include "tests/support/RequestPeer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "encoding/Coding.h"
#include "encoding/Stream.h"
#include "wire/PacketTypes.h"

namespace ns::test {

namespace {

// The largest frame length accepted, prefix included: 67,108,864 bytes.
constexpr int32_t kMaxFrame = 64 << 20;
// How long the accept loop sleeps between looks at stopping_, should its wake-up connect
// fail.
constexpr int kAcceptWaitMs = 200;

std::unique_ptr<TmList> Decode(const std::vector<uint8_t>& payload) {
    TMemoryStream stream;
    if (!payload.empty()) stream.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    stream.SetPosition(0);
    auto list = std::make_unique<TmList>();
    if (!list->LoadFromStream(stream)) return nullptr;
    return list;
}

}  // namespace

// ---- TPeerLink ----

void TPeerLink::Write(const void* data, size_t size) {
    // Writes after Close or Reset are dropped silently, so a handler may go on sending without
    // checking.
    if (closed_) return;
    auto* p = static_cast<const uint8_t*>(data);
    if (holding_) {
        held_.insert(held_.end(), p, p + size);
        return;
    }
    // The result is not passed on; a lost client shows up in Serve's next read.
    WriteAll(fd_, p, size);
}

void TPeerLink::SendPayload(const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> frame = FramePayload(payload);
    Write(frame.data(), frame.size());
}

void TPeerLink::SendList(TmList& list, bool compress) {
    if (compress) {
        // Both settings stay on the caller's list after the send.
        list.Compress = true;
        list.MinCompressSize = 0;
    }
    SendPayload(SaveList(list));
}

void TPeerLink::SendBytes(const void* data, size_t size) {
    Write(data, size);
}

void TPeerLink::SendSplit(TmList& list, size_t piece, int delayMs) {
    const std::vector<uint8_t> frame = FramePayload(SaveList(list));
    // A 10-byte frame with piece 4 goes out as 4, 4 and 2 bytes. piece must be above 0 or the loop
    // would not advance. The pause also follows the last piece.
    for (size_t at = 0; at < frame.size(); at += piece) {
        Write(frame.data() + at, std::min(piece, frame.size() - at));
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
}

void TPeerLink::Flush() {
    // Cleared first, since Write would otherwise put the bytes straight back into held_.
    holding_ = false;
    std::vector<uint8_t> bytes;
    bytes.swap(held_);
    Write(bytes.data(), bytes.size());
}

void TPeerLink::CloseMidPacket(TmList& list) {
    const std::vector<uint8_t> frame = FramePayload(SaveList(list));
    // The half includes the length prefix, so the client knows how much is still to come: of a
    // 21-byte frame it gets 10 bytes.
    Write(frame.data(), frame.size() / 2);
    Close();
}

void TPeerLink::Reset() {
    if (closed_) return;
    closed_ = true;
    // Closed by the serving loop right after the handler: with no linger that sends a reset.
    ResetOnClose(fd_);
}

void TPeerLink::Close() {
    if (closed_) return;
    // Ends Serve's loop once the handler returns; Serve then closes the socket itself.
    closed_ = true;
    ShutdownSocket(fd_);
}

// ---- helpers ----

std::vector<uint8_t> SaveList(TmList& list) {
    TMemoryStream stream;
    list.SaveToStream(stream);
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.GetSize());
}

std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(payload.size() + 4);
    // The prefix counts itself: a 10-byte payload makes a 14-byte frame with 14 in front.
    EncodeFixedInt32(frame.data(), static_cast<int32_t>(frame.size()));
    if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

std::unique_ptr<TmList> MakeReply(TmList& request, bool result) {
    auto reply = std::make_unique<TmList>();
    reply->SetInteger("ID", request.GetInteger("ID", 0));
    reply->SetBoolean("RESULT", result);
    return reply;
}

void ReplyOk(TPeerLink& link, TmList& request) {
    link.SendList(*MakeReply(request, true));
}

void ReplyRefused(TPeerLink& link, TmList& request, int32_t errCode, const std::string& msg) {
    auto reply = MakeReply(request, false);
    reply->SetInteger("ERRCODE", errCode);
    reply->SetString("MSG", msg);
    link.SendList(*reply);
}

// ---- TRequestPeer ----

TRequestPeer::TRequestPeer() : handler_(ReplyOk) {
    // Must come before the thread starts, because AcceptLoop waits on listenFd_.
    listenFd_ = ListenLoopback(64, port_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TRequestPeer::~TRequestPeer() {
    stopping_.store(true);
    // A connect of our own wakes the accept loop at once; it drops that client unserved.
    try {
        CloseSocket(ConnectLoopback(port_));
    } catch (const std::runtime_error&) {
    }
    // Once the accept loop has ended no client can be added, so DropClients reaches them all and
    // the swap below takes every thread.
    acceptThread_.join();
    DropClients();
    std::vector<std::thread> threads;
    {
        MutexLock lock(lock_);
        // The threads are joined outside the lock because Serve takes lock_ on its way out;
        // joining with it held would deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    CloseSocket(listenFd_);
}

void TRequestPeer::SetHandler(TPeerHandler handler) {
    MutexLock lock(lock_);
    handler_ = std::move(handler);
}

void TRequestPeer::AcceptLoop() {
    while (!stopping_.load()) {
        const bool ready = WaitSocket(listenFd_, false, kAcceptWaitMs);
        if (stopping_.load()) return;
        if (!ready) continue;
        TSocketHandle fd = AcceptSocket(listenFd_);
        if (!IsValidSocket(fd)) continue;
        SetNoDelay(fd);
        connections_.fetch_add(1);
        // Counted before the serving thread exists, so its decrement can't come first.
        open_.fetch_add(1);
        MutexLock lock(lock_);
        clientFds_.push_back(fd);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void TRequestPeer::Serve(TSocketHandle fd) {
    TPeerLink link(fd);
    std::vector<uint8_t> payload;
    while (!link.Closed()) {
        uint8_t prefix[4];
        if (!ReadExactly(fd, prefix, 4)) break;
        const int32_t length = DecodeFixedInt32(prefix);
        // A length of 4 means an empty payload and ends the link just like an oversized one.
        if (length <= 4 || length > kMaxFrame) break;
        payload.resize(static_cast<size_t>(length - 4));
        if (!ReadExactly(fd, payload.data(), payload.size())) break;

        int32_t type = 0;
        if (!ReadPacketType(payload.data(), static_cast<int64_t>(payload.size()), type)) break;
        if (type == ptControl) {
            // The text takes 6 bytes from offset 8, so 14 bytes is the least that can be compared.
            if (payload.size() >= 14 && std::memcmp(payload.data() + 8, kPingText, 6) == 0) {
                pings_.fetch_add(1);
                if (AnswerPings.load()) link.SendPayload(BuildPongPayload(PongVersion.load()));
            }
            // Control packets are not recorded, so they do not show in MessageCount or Types.
            continue;
        }
        auto list = Decode(payload);
        TPeerHandler handler;
        {
            MutexLock lock(lock_);
            // Recorded even when decoding failed; Types shows such a payload as "?".
            payloads_.push_back(payload);
            // The handler is copied so that it runs without lock_: it may call SetHandler or
            // MessageCount itself, and a slow one does not hold up other clients.
            handler = handler_;
        }
        // Signalled before the handler runs, so WaitForMessages can return before the reply has
        // been sent.
        changed_.SignalAll();
        if (list && handler) handler(link, *list);
    }
    {
        // Removing and closing happen under one lock. Otherwise SendToClients or DropClients could
        // use a handle that was already closed and given to a new connection.
        MutexLock lock(lock_);
        auto it = std::find(clientFds_.begin(), clientFds_.end(), fd);
        if (it != clientFds_.end()) clientFds_.erase(it);
        CloseSocket(fd);
        open_.fetch_sub(1);
    }
    changed_.SignalAll();
}

void TRequestPeer::SendToClients(const std::vector<uint8_t>& bytes) {
    MutexLock lock(lock_);
    // The temporary link has its own state, so these bytes go out at once even while a handler's
    // link is holding, and may fall between its writes.
    for (TSocketHandle fd : clientFds_) TPeerLink(fd).SendBytes(bytes.data(), bytes.size());
}

void TRequestPeer::DropClients() {
    MutexLock lock(lock_);
    // The shutdown ends each Serve thread's blocked read, and that thread then closes the socket.
    // Clients may still be open on return; WaitForNoClients waits for the rest.
    for (TSocketHandle fd : clientFds_) ShutdownSocket(fd);
}

bool TRequestPeer::WaitForNoClients(int timeoutMs) {
    MutexLock lock(lock_);
    return changed_.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return open_.load() == 0; });
}

size_t TRequestPeer::MessageCount() {
    MutexLock lock(lock_);
    return payloads_.size();
}

std::vector<uint8_t> TRequestPeer::Payload(size_t index) {
    MutexLock lock(lock_);
    // An index past the end gives an empty payload instead of an error.
    return index < payloads_.size() ? payloads_[index] : std::vector<uint8_t>{};
}

std::unique_ptr<TmList> TRequestPeer::Message(size_t index) {
    return Decode(Payload(index));
}

std::vector<std::string> TRequestPeer::Types() {
    std::vector<std::string> types;
    // The lock is taken anew for each message. That works because payloads_ only grows, so indexes
    // below count stay valid; later arrivals are left out.
    const size_t count = MessageCount();
    for (size_t i = 0; i < count; ++i) {
        auto list = Message(i);
        types.push_back(list ? list->GetString("TYPE", "") : std::string("?"));
    }
    return types;
}

bool TRequestPeer::WaitForMessages(size_t count, int timeoutMs) {
    MutexLock lock(lock_);
    return changed_.WaitFor(lock, std::chrono::milliseconds(timeoutMs),
                            [&]() NS_REQUIRES(lock_) { return payloads_.size() >= count; });
}

// ---- TFileServeScript ----

void TFileServeScript::operator()(TPeerLink& link, TmList& message) {
    if (message.GetString("TYPE", "") != "#FILESERV") {
        ReplyOk(link, message);
        return;
    }
    const std::string command = message.GetString("COMMAND", "");
    auto reply = MakeReply(message, true);
    const int64_t size = static_cast<int64_t>(content_.size());
    if (command == "FLE_OPEN") {
        Opens.fetch_add(1);
        position_ = 0;
        reply->SetString("FLE_ALIAS", "A1");
    } else if (command == "FLE_SIZE") {
        reply->SetInteger("FLE_SIZE", static_cast<int32_t>(size));
    } else if (command == "FLE_POS") {
        const int32_t data = message.GetInteger("DATA", -1);
        // A negative or missing DATA leaves the position alone, so the request doubles as a query.
        // In a 100-byte file, 250 is cut to 100.
        if (data >= 0) position_ = std::min<int64_t>(data, size);
        reply->SetInteger("DATA", static_cast<int32_t>(position_));
    } else if (command == "FLE_NEXT") {
        Nexts.fetch_add(1);
        const int64_t want = std::max<int32_t>(0, message.GetInteger("FLE_PSIZE", 0));
        // Shorter near the end: with 100 bytes, position 90 and 64 asked for, n is 10, and the
        // next request gets 0.
        const int64_t n = std::min(want, size - position_);
        // With CarryShort 3 and n 10, DATA carries 7 bytes while FLE_PSIZE still says 10 and the
        // position moves by 10.
        const int64_t carried = std::max<int64_t>(0, n - CarryShort.load());
        TMemoryStream data;
        if (carried > 0) data.WriteBuffer(content_.data() + position_, carried);
        position_ += n;
        reply->SetInteger("FLE_POS", static_cast<int32_t>(position_));
        // ClaimExtra is left out when n is 0, so the answer at the end of the file still reports
        // 0.
        reply->SetInteger("FLE_PSIZE", static_cast<int32_t>(n + (n > 0 ? ClaimExtra.load() : 0)));
        reply->SetStream("DATA", data);
    } else if (command == "FLE_CLOSE") {
        Closes.fetch_add(1);
    } else {
        ReplyRefused(link, message, 1, "unknown file command");
        return;
    }
    link.SendList(*reply);
}

}  // namespace ns::test
