// The connection's part in pushed messages: it joins the hub once logged in, takes pushes
// for its client, and hands client messages and answers to the hub.
#include "server/ClientMessages.h"
#include "server/ServerConnection.h"
#include "server/ServiceError.h"
#include "server/TestCommands.h"
#include "system/Cleanup.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {
const std::string kClientMessage = "CLIENTMSG";
}  // namespace

void TServerConnection::UpdateMembership() {
    if (IsClosed() || !session_.LoggedIn) {
        if (joined_) host_.Hub().Leave(this);
        joined_ = false;
        return;
    }
    // A second login may change the user: joining again records the new name.
    if (joined_ && hubUser_ == session_.UserName && hubAnonymous_ == session_.Restricted) return;
    hubUser_ = session_.UserName;
    hubAnonymous_ = session_.Restricted;
    host_.Hub().Join(shared_from_this(), hubUser_, hubAnonymous_);
    joined_ = true;
}

bool TServerConnection::Deliver(TPushFrame frame) {
    const TServerConfig& config = host_.Config();
    const int64_t limit = config.PushQueueLimit;
    const auto size = static_cast<int64_t>(frame->size());
    // Judged here, on the sender's thread, so that its reply can say who was reached; the
    // bytes accepted count at once, so pushes from many threads cannot pass the limit
    // together. A session with nothing waiting takes any one push, however large.
    const int64_t before = queuedBytes_.load() + pendingPushBytes_.fetch_add(size);
    if (before > 0 && before + size > limit) {
        pendingPushBytes_.fetch_sub(size);
        const auto stalledFor = std::chrono::steady_clock::now().time_since_epoch() -
                                std::chrono::steady_clock::duration(lastOutputProgress_.load());
        // A reader that still drains its output is only skipped: one sender's flood must not
        // cut it. One that took nothing for the stall window does not read at all.
        if (queuedBytes_.load() > 0 &&
            stalledFor >= std::chrono::seconds(config.PushStallTimeoutSec))
            asio::post(socket_.get_executor(), [self = shared_from_this(), limit] {
                self->Close("slow reader: push queue over " + std::to_string(limit) +
                            " bytes and no output taken for " +
                            std::to_string(self->host_.Config().PushStallTimeoutSec) + " s");
            });
        return false;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame), size] {
        self->pendingPushBytes_.fetch_sub(size);
        if (self->IsClosed() || self->state_ == TLinkState::kStopping) return;
        self->EnqueuePush(std::move(frame));
    });
    return true;
}

void TServerConnection::QueueList(TmList& list, bool compressed) {
    auto frame = NewFrame();
    list.Compress = compressed;
    list.SaveToStream(*frame);
    EncodeFramePrefix(frame->Memory(),
                      static_cast<int32_t>(frame->GetSize() - packet_format::kFramePrefixSize));
    Enqueue(std::move(frame));
}

bool TServerConnection::HandleRelayed(TmList& request, bool compressed) {
    std::string type;
    try {
        type = request.GetString("TYPE", "");
    } catch (const Exception&) {
        return false;  // the dispatcher refuses it
    }
    // The requests answered here, not by the dispatcher, are counted here.
    const auto started = std::chrono::steady_clock::now();
    bool answered = false;
    Cleanup count([&] {
        if (answered)
            host_.Dispatcher().Metrics().Request(type, std::chrono::steady_clock::now() - started);
    });
    // Even before a login: an answer is not a request.
    if (type == "WARMSG") {
        // An answer is never answered; one nobody waits for is dropped.
        answered = true;
        ++session_.Requests;
        try {
            const int32_t relayId = request.GetInteger("ID", 0);
            host_.Hub().Answer(this, relayId, request.GetVariant("DATA", Variant::Null()));
        } catch (const Exception&) {
            ++session_.Failures;  // entries of the wrong kind: nothing to relay
        }
        return true;
    }
    // Refused by the dispatcher: before a login, and for anonymous update logins.
    if (type != "CLIENTMSG" || !session_.LoggedIn || session_.Restricted) return false;
    try {
        if (IsTestCommand(host_.Config(), request)) return false;  // the dispatcher's
    } catch (const Exception&) {
        return false;  // the dispatcher refuses it
    }

    answered = true;
    ++session_.Requests;
    int32_t id = 0;
    try {
        id = request.GetInteger("ID", 0);
    } catch (const Exception&) {
        id = 0;
    }
    TmList reply;
    reply.SetInteger("ID", id);
    // The reply of a question comes later, on this strand; the link is served meanwhile.
    std::weak_ptr<TServerConnection> weak = shared_from_this();
    auto later = [weak, id, compressed](const TRelayAnswer& answer) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->socket_.get_executor(), [self, id, compressed, answer] {
            self->WithSession([self, id, compressed, answer] {
                if (self->IsClosed()) return;
                TmList late;
                late.SetInteger("ID", id);
                if (answer.Code == 0) {
                    late.SetBoolean("RESULT", true);
                    late.SetBoolean("MSGRLT", true);
                    late.SetVariant("DATA", answer.Data);
                } else {
                    self->host_.Dispatcher().Fail(self->session_, kClientMessage, answer.Code,
                                                  answer.Message, late);
                }
                self->QueueList(late, compressed);
            });
        });
    };
    TClientMessage message{host_.Hub(), session_, this,  host_.Config(),
                           request,     reply,    later, compressed};
    try {
        if (!HandleClientMessage(message)) return true;
    } catch (const TServiceError& e) {
        reply.Clear();
        reply.SetInteger("ID", id);
        host_.Dispatcher().Fail(session_, kClientMessage, e.Code, e.what(), reply);
    } catch (const Exception& e) {
        reply.Clear();
        reply.SetInteger("ID", id);
        host_.Dispatcher().Fail(session_, kClientMessage, seBadRequest,
                                std::string("Invalid request: ") + e.what(), reply);
    }
    QueueList(reply, compressed);
    return true;
}

}  // namespace ns
