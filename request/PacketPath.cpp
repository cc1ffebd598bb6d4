// The request's packet path: message lists out in length-prefixed pieces, payloads in
// (pong, custom stream, message list), and the routing of received lists.
#include <algorithm>
#include <chrono>
#include <limits>

#include "encoding/BufferStream.h"
#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"
#include "system/NsErrors.h"
#include "system/Timer.h"
#include "transport/HeadStream.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {

// Slept after each piece while a bulk packet size is set.
constexpr auto kBulkPause = std::chrono::milliseconds(1);

// The data of a packet item whose payload has been through OnStream already.
const char kTransformedPayload[] = "transformed";

// Returns the size as 32 bits, or throws when it is negative or above 2147483643. The four bytes
// held back keep size + 4 within int32_t.
int32_t CheckedPacketSize(int64_t payloadSize) {
    if (payloadSize < 0 || payloadSize > std::numeric_limits<int32_t>::max() - 4)
        throw Exception("Packet too large");
    return static_cast<int32_t>(payloadSize);
}

}  // namespace

// Lets OnStream replace a payload. Null means the caller goes on with its own stream, either
// because there is no hook or because the hook set no other stream. A stream the hook does supply
// is owned by the returned pointer.
TStreamPtr TSocketRequest::DoStream(TMemoryStream& stream, bool send) {
    if (!OnStream) return nullptr;
    TMemoryStream* dest = nullptr;
    OnStream(*this, send, &stream, dest);
    if (dest == &stream) return nullptr;
    return TStreamPtr(dest);
}

// Picks one of three routes: the host callback, an engine that exchanges whole lists, or a saved
// byte stream. Only the last one passes through OnStream and can connect on demand.
void TSocketRequest::SendPacket(TmList& list) {
    if (InProcess()) {
        SendInProcess(list);
        return;
    }
    if (engine_ && engine_->ListTransport) {
        engine_->ExchangeLists(list, nullptr);
        return;
    }
    TStreamPtr saved = NewMemoryStream();
    list.SaveToStream(*saved);
    TStreamPtr replaced = DoStream(*saved, true);
    // The original bytes are no longer needed once replaced, so they are freed before the possibly
    // long send.
    if (replaced) saved.reset();
    TMemoryStream& payload = replaced ? *replaced : *saved;
    payload.SetPosition(0);
    // Later saves of this list use the request's hooks; the one above did not.
    list.CopyStreamHooks(this);
    if (HasOption(doAutoConnect) && !GetConnected()) Connect(true);
    // There may be no engine even after the connect attempt; the packet is then dropped without an
    // error.
    if (!engine_) return;
    WritePayload(payload);
}

void TSocketRequest::WritePayload(TStream& payload) {
    TnsHeadStream head(&payload, false);
    if (engine_->LengthPrefix)
        head.SetHeadInteger(FrameLength(CheckedPacketSize(payload.GetSize())));
    const bool pause = bulkPacketSize_.load() != 0;
    uint8_t piece[kPieceSize];
    MutexLock lock(sendLock_);
    int64_t remaining = head.GetSize();
    while (remaining > 0) {
        const int64_t n = head.Read(piece, std::min<int64_t>(kPieceSize, remaining));
        if (n <= 0) break;
        engine_->Send(piece, static_cast<int32_t>(n));
        remaining -= n;
        // Measured from the end of the write to an absolute deadline: at least the pause,
        // and no more than the timer's own lateness.
        if (pause) SleepUntil(std::chrono::steady_clock::now() + kBulkPause);
    }
}

// Makes the whole exchange on the calling thread: when this returns, the host has been called, its
// answer copied and routed, and its buffer released.
void TSocketRequest::SendInProcess(TmList& outgoing) {
    const TnsDllOwner host = DllOwner;
    if (!host.Callback) return;
    TStreamPtr saved = NewMemoryStream();
    outgoing.SaveToStream(*saved);
    const int32_t size = CheckedPacketSize(saved->GetSize());
    // Busy decides whether an answer is wanted; with kHostCodeNoReply any bytes the host returns
    // are ignored.
    const int32_t code = Busy.load() ? kHostCodeAwaitReply : kHostCodeNoReply;

    const uint8_t* reply = nullptr;
    int32_t replySize = 0;
    const int32_t rc =
        host.Callback(host.HostData, code, saved->Memory(), size, &reply, &replySize);
    // Copied before the drop call below, after which the reply bytes are no longer valid. The drop
    // call is made after a failed call as well.
    TStreamPtr copy;
    if (rc == 0 && code == kHostCodeAwaitReply && reply != nullptr && replySize > 0) {
        copy = NewMemoryStream();
        copy->WriteBuffer(reply, replySize);
    }
    host.Callback(host.HostData, kHostCodeDropReply, nullptr, 0, nullptr, nullptr);
    if (!copy) return;

    copy->SetPosition(0);
    TmListPtr list = NewMessageList(this);
    // The answer is routed like a received reply, so AwaitedID tells whether it matched.
    if (list->LoadFromStream(*copy)) RouteMessage(nullptr, list.get());
}

void TSocketRequest::SendControl(const std::string& text) {
    if (InProcess() || !engine_) return;
    const std::vector<uint8_t> payload = BuildControlPayload(text);
    const int32_t size = CheckedPacketSize(static_cast<int64_t>(payload.size()));
    MutexLock lock(sendLock_);
    if (engine_->LengthPrefix) {
        uint8_t prefix[packet_format::kFramePrefixSize];
        EncodeFramePrefix(prefix, size);
        engine_->SendMore(prefix, sizeof prefix);
    }
    engine_->Send(payload.data(), size);
}

bool TSocketRequest::HoldPing(bool pause) {
    if (pingInterval_.load() == 0) return true;
    return keepAlive_.Hold(pause);
}

void TSocketRequest::ReceivePacket(TNSThread* thread, TMemoryStream& received, bool transformed) {
    TStreamPtr replaced = transformed ? nullptr : DoStream(received, false);
    TMemoryStream* payload = replaced ? replaced.get() : &received;

    int32_t type = 0;
    if (!ReadPacketType(payload->Memory(), payload->GetSize(), type))
        throw Exception("Invalid network stream format");
    switch (type) {
        case ptControl: {
            int32_t version = 0;
            if (!ParsePong(payload->Memory(), payload->GetSize(), version)) return;
            if (pingInterval_.load() > 0) keepAlive_.ResetSilence();
            LastPong.store(version);
            if (OnPong) OnPong(*this, version);
            return;
        }
        case ptCustomStream: {
            if (!OnReceiveCustomStream) return;
            TnsBufferStream view(payload->Memory() + 4, payload->GetSize() - 4, false);
            OnReceiveCustomStream(*this, view);
            return;
        }
        case ptMessageList: {
            payload->SetPosition(0);
            TmListPtr list = NewMessageList(this);
            if (!list->LoadFromStream(*payload)) return;
            keepAlive_.ResetSilence();
            RouteMessage(thread, list.get());
            return;
        }
        default:
            throw Exception("Invalid network stream format");
    }
}

// The handler captures the request by pointer, so the request must outlive whatever holds it. The
// data item tells it whether the payload was transformed.
TWorkEvent TSocketRequest::PacketHandler() {
    return [this](TNSThread* thread, Variant& data, TObject* obj) {
        // The engine's packet items carry the payload memory stream.
        if (auto* payload = dynamic_cast<TMemoryStream*>(obj))
            ReceivePacket(thread, *payload, data.AsString() == kTransformedPayload);
    };
}

bool TSocketRequest::TakeAwaitedReply(std::unique_ptr<TObject>& payload, Variant& data) {
    // Under the single-session model every packet is handled on the receiving thread anyway.
    if (threadModel_ == tmSingleSession || AwaitedID.load() <= 0) return false;
    auto* received = dynamic_cast<TMemoryStream*>(payload.get());
    if (!received) return false;
    try {
        TStreamPtr replaced = DoStream(*received, false);
        if (replaced) {
            // OnStream runs once per payload: the model gets what it made.
            payload.reset(replaced.release());
            data = Variant(std::string(kTransformedPayload));
            received = static_cast<TMemoryStream*>(payload.get());
        }
        int32_t type = 0;
        if (!ReadPacketType(received->Memory(), received->GetSize(), type) || type != ptMessageList)
            return false;
        received->SetPosition(0);
        TmListPtr list = NewMessageList(this);
        if (!list->LoadFromStream(*received)) return false;
        const std::string kind = list->GetString("TYPE", "");
        if (kind == "BROADCAST" || kind == "WAMSG" || kind == "SERVERMSG") return false;
        keepAlive_.ResetSilence();
        // A reply nobody awaits any more is dropped here, as the model's routing would.
        MatchReply(*list);
        return true;
    } catch (const Exception&) {
        return false;  // the model's handler reports it
    }
}

bool TSocketRequest::MatchReply(TmList& list) {
    const int32_t id = list.GetInteger("ID", 0);
    {
        // The waiter may be giving up at this very moment on another thread: the match, the
        // hand-over and the clearing of AwaitedID happen as one step.
        MutexLock lock(idLock_);
        const int32_t awaited = AwaitedID.load();
        if (awaited <= 0 || id != awaited) return false;
        list.MoveTo(*ReplyList);
        AwaitedID.store(0);
    }
    waitObject_->Release();
    return true;
}

// Sends a loaded list to the handler for its TYPE; any other type, or none, is treated as a reply.
// An Exception from a handler stops here, shown only if doShowDlgOnFailRequest is set, so it does
// not reach the receiving code.
void TSocketRequest::RouteMessage(TNSThread* thread, TmList* list) {
    if (!list) return;
    try {
        const std::string type = list->GetString("TYPE", "");
        const Variant noData{std::string()};
        if (type == "BROADCAST") {
            HandleBroadcast(thread, noData, *list);
        } else if (type == "WAMSG") {
            HandleWaitMsg(thread, noData, *list);
        } else if (type == "SERVERMSG") {
            HandleServerMsg(thread, noData, *list);
        } else {
            MatchReply(*list);
        }
    } catch (const Exception& e) {
        if (HasOption(doShowDlgOnFailRequest))
            ShowErrorMessage(std::string("Processing error : ") + e.what());
    }
}

}  // namespace ns
