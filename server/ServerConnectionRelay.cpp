// The connection's part in pushed messages: it joins the hub once logged in, takes pushes
// for its client, and hands client messages and answers to the hub.
#include "server/ClientMessages.h"
#include "server/PongPolicy.h"
#include "server/ServerConnection.h"
#include "server/ServiceError.h"
#include "wire/PacketTypes.h"

namespace ns {

void TServerConnection::UpdateMembership() {
    if (closed_ || !session_.LoggedIn) {
        if (joined_) host_.Hub().Leave(this);
        joined_ = false;
        return;
    }
    // A second login may change the user: joining again records the new name.
    if (joined_ && hubUser_ == session_.UserName) return;
    hubUser_ = session_.UserName;
    host_.Hub().Join(shared_from_this(), hubUser_);
    joined_ = true;
}

void TServerConnection::Deliver(TPushFrame frame) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
        if (self->closed_ || self->stopping_) return;
        const int64_t limit = self->host_.Config().PushQueueLimit;
        // A reader that fell this far behind is cut rather than buffered for.
        if (self->queuedBytes_.load() + static_cast<int64_t>(frame->size()) > limit) {
            self->Close("slow reader: push queue over " + std::to_string(limit) + " bytes");
            return;
        }
        auto bytes = std::make_unique<TMemoryStream>();
        bytes->WriteBuffer(frame->data(), static_cast<int64_t>(frame->size()));
        self->Enqueue(std::move(bytes));
    });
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
    // Even before a login: an answer is not a request.
    if (type == "WARMSG") {
        // An answer is never answered; one nobody waits for is dropped.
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
                if (self->closed_) return;
                TmList late;
                late.SetInteger("ID", id);
                late.SetBoolean("RESULT", answer.Code == 0);
                if (answer.Code == 0) {
                    late.SetBoolean("MSGRLT", true);
                    late.SetVariant("DATA", answer.Data);
                } else {
                    ++self->session_.Failures;
                    late.SetInteger("ERRCODE", answer.Code);
                    late.SetString("MSG", answer.Message);
                }
                self->QueueList(late, compressed);
            });
        });
    };
    TClientMessage message{host_.Hub(), session_, this, host_.Config(), request, reply, later};
    try {
        if (!HandleClientMessage(message)) return true;
    } catch (const TServiceError& e) {
        ++session_.Failures;
        reply.Clear();
        reply.SetInteger("ID", id);
        reply.SetBoolean("RESULT", false);
        reply.SetInteger("ERRCODE", e.Code);
        reply.SetString("MSG", e.what());
    } catch (const Exception& e) {
        ++session_.Failures;
        reply.Clear();
        reply.SetInteger("ID", id);
        reply.SetBoolean("RESULT", false);
        reply.SetInteger("ERRCODE", seBadRequest);
        reply.SetString("MSG", std::string("Invalid request: ") + e.what());
    }
    QueueList(reply, compressed);
    return true;
}

}  // namespace ns
