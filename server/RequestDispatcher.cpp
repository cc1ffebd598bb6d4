#include "server/RequestDispatcher.h"

#include <sodium.h>

#include <new>

#include "encoding/ListFormat.h"
#include "encoding/NsParams.h"
#include "server/ServiceError.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {

// The payload's first bytes: its type word, a whole ping and a saved list's flags. One byte
// more than a ping, so that a longer payload cannot pass for one.
constexpr int64_t kHeadSize = packet_format::kPingPayloadSize + 1;
static_assert(kHeadSize > list_format::kCompressFlagOffset);

int32_t ReadId(TmList& request) {
    try {
        return request.GetInteger("ID");
    } catch (const Exception&) {
        return 0;
    }
}

std::string ReadType(TmList& request) {
    try {
        return request.GetString("TYPE");
    } catch (const Exception&) {
        return {};
    }
}

// The password leaves memory as soon as it has been checked.
void WipePassword(TmList& request) {
    if (!request.Find("PASSWORD")) return;
    std::string& text = request.Items(request.FoundIndex()).Text;
    sodium_memzero(text.data(), text.size());
}

int32_t NewLoginHash() {
    return static_cast<int32_t>(randombytes_uniform(0x7FFFFFFF)) + 1;
}

}  // namespace

TRequestDispatcher::TRequestDispatcher(const TServerConfig& config, const TUserStore* users,
                                       TServerLog& log)
    : config_(config),
      users_(users),
      log_(log),
      folder_(config.Root),
      files_(folder_, config.BlockLimit) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    RegisterBuiltinObjects(objects_, config_);
}

TDispatchOutcome TRequestDispatcher::HandlePayload(TServerSession& session, TStream& payload,
                                                   TMemoryStream& reply) {
    TDispatchOutcome outcome;
    const int64_t size = payload.GetSize();
    uint8_t head[kHeadSize] = {};
    payload.SetPosition(0);
    const int64_t headSize = payload.Read(head, std::min<int64_t>(size, kHeadSize));
    payload.SetPosition(0);
    int32_t type = 0;
    if (!ReadPacketType(head, headSize, type)) {
        outcome.CloseLink = true;
        return outcome;
    }
    switch (type) {
        case ptControl:
            if (IsPingPacket(head, headSize)) {
                const std::vector<uint8_t> pong = BuildPongPayload(kServerProtocolVersion);
                reply.WriteBuffer(pong.data(), static_cast<int64_t>(pong.size()));
                outcome.HasReply = true;
            }
            return outcome;  // other control texts mean nothing to us
        case ptCustomStream:
            return outcome;  // application bytes without a receiver here
        case ptMessageList:
            break;
        default:
            outcome.CloseLink = true;
            return outcome;
    }

    TmList request;
    TmList answer;
    bool loaded = false;
    try {
        loaded = request.LoadFromStream(payload);
    } catch (const std::exception&) {
        loaded = false;
    }
    if (loaded) {
        outcome = HandleList(session, request, answer);
    } else {
        ++session.Requests;
        Fail(session, {}, seBadRequest, "Invalid message list", answer);
        answer.SetInteger("ID", 0);
        outcome.HasReply = true;
    }
    // Answer in kind: a client that compresses gets compressed replies (above the threshold).
    answer.Compress = ListIsCompressed(head, headSize);
    answer.SaveToStream(reply);
    return outcome;
}

TDispatchOutcome TRequestDispatcher::HandleList(TServerSession& session, TmList& request,
                                                TmList& reply) {
    TDispatchOutcome outcome;
    outcome.HasReply = true;
    ++session.Requests;
    const int32_t id = ReadId(request);
    const std::string type = ReadType(request);
    reply.Clear();
    reply.SetInteger("ID", id);
    try {
        if (type == "LOGIN") {
            Login(session, request, reply, outcome);
        } else if (!session.LoggedIn) {
            throw TServiceError(seNotLoggedIn, "Not logged in");
        } else if (type == "BOEXEC") {
            ExecuteBusinessObject(request, reply);
        } else if (type == "#FILESERV") {
            files_.Handle(session.Files, request, reply);
        } else {
            throw TServiceError(seUnsupportedType, "Unsupported message type: " + Printable(type));
        }
        reply.SetBoolean("RESULT", true);
    } catch (const TServiceError& e) {
        Fail(session, type, e.Code, e.what(), reply);
    } catch (const Exception& e) {
        Fail(session, type, seBadRequest, std::string("Invalid request: ") + e.what(), reply);
    } catch (const std::bad_alloc&) {
        Fail(session, type, seInternalError, "Out of memory", reply);
    } catch (const std::exception& e) {
        log_.Line(session.PeerName + " internal error: " + Printable(e.what(), 200));
        Fail(session, type, seInternalError, "Internal server error", reply);
    }
    if (type == "LOGIN") WipePassword(request);
    return outcome;
}

void TRequestDispatcher::Login(TServerSession& session, TmList& request, TmList& reply,
                               TDispatchOutcome& outcome) {
    session.LoggedIn = false;
    const std::string user = request.GetString("USERNAME");
    session.UserName = user;  // the log names who tried, also when refused
    bool accepted = true;
    if (users_) {
        std::string password = request.GetString("PASSWORD");
        accepted = users_->Verify(user, password);
        sodium_memzero(password.data(), password.size());
    }
    if (!accepted) {
        outcome.ReplyDelayMs = config_.LoginFailDelayMs;
        // Same text whatever was wrong, so the reply does not tell which users exist.
        throw TServiceError(seLoginFailed, "Login failed");
    }
    session.LoggedIn = true;
    session.UserName = user;
    session.LoginHash = NewLoginHash();
    reply.SetString("BANNER", config_.Banner);
    reply.SetString("DATEFORMAT", config_.DateFormat);
    reply.SetString("LOCALADDR", session.PeerAddress);
    reply.SetInteger("HASH", session.LoginHash);
    if (request.Find("DATA")) {
        // The login data is accepted as sent and handed back.
        TnsParams data;
        data.LoadFromList("DATA", request);
        data.SaveToList("DATA", reply);
    }
}

void TRequestDispatcher::ExecuteBusinessObject(TmList& request, TmList& reply) {
    const std::string name = request.GetString("BONAME");
    const TBusinessObject* object = objects_.Find(name);
    if (!object)
        throw TServiceError(seUnknownBusinessObject, "Unknown business object: " + Printable(name));
    TnsParams in;
    TnsParams out;
    in.LoadFromList("PARAMS", request);
    (*object)(in, out);
    out.SaveToList("BORESULT", reply);
}

void TRequestDispatcher::Fail(TServerSession& session, const std::string& type, int32_t code,
                              const std::string& message, TmList& reply) {
    ++session.Failures;
    const int32_t id = reply.Count() > 0 ? ReadId(reply) : 0;
    reply.Clear();
    reply.SetInteger("ID", id);
    reply.SetBoolean("RESULT", false);
    reply.SetInteger("ERRCODE", code);
    reply.SetString("MSG", message);
    log_.Line(session.PeerName + " user=" + Printable(session.UserName, 40) +
              (session.LoggedIn ? " " : " (not logged in) ") +
              (type.empty() ? std::string("?") : Printable(type, 20)) +
              " failed: " + std::to_string(code) + " " + Printable(message, 200));
}

}  // namespace ns
