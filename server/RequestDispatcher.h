#pragma once
// The protocol: one received payload in, at most one reply payload out, per-link state in
// a TServerSession. Knows nothing of sockets, so the socket server and the in-process link
// share it.
#include <cstdint>
#include <memory>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "server/BusinessObjects.h"
#include "server/FileService.h"
#include "server/ServedFolder.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/ServerSession.h"
#include "server/UserStore.h"

namespace ns {

// The version word of our pong.
inline constexpr int32_t kServerProtocolVersion = 1;

struct TDispatchOutcome {
    bool HasReply = false;
    // The payload cannot be understood at all: the link is to be closed.
    bool CloseLink = false;
    // Answer only after this pause (refused logins).
    int32_t ReplyDelayMs = 0;
};

class TRequestDispatcher {
public:
    // users: nullptr lets anyone log in. log and users must outlive the dispatcher.
    TRequestDispatcher(const TServerConfig& config, const TUserStore* users, TServerLog& log);

    // payload: one packet's payload from position 0. The reply payload (a saved list or a
    // pong) is appended to reply at its position.
    TDispatchOutcome HandlePayload(TServerSession& session, TStream& payload, TMemoryStream& reply);
    // One decoded request; reply receives "ID", "RESULT" and the type's entries, or on failure
    // "ERRCODE" and "MSG".
    TDispatchOutcome HandleList(TServerSession& session, TmList& request, TmList& reply);

    // Further objects are registered before the first request is handled.
    TBusinessObjectRegistry& BusinessObjects() { return objects_; }
    const TServerConfig& Config() const { return config_; }

private:
    void Login(TServerSession& session, TmList& request, TmList& reply, TDispatchOutcome& outcome);
    void ExecuteBusinessObject(TmList& request, TmList& reply);
    void Fail(TServerSession& session, const std::string& type, int32_t code,
              const std::string& message, TmList& reply);

    TServerConfig config_;
    const TUserStore* users_;
    TServerLog& log_;
    TBusinessObjectRegistry objects_;
    TServedFolder folder_;
    TFileService files_;
};

}  // namespace ns
