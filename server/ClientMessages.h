#pragma once
// "CLIENTMSG" requests: a table of commands the server acts on itself ("#ASK",
// "#SERVERMSG"), everything else is broadcast. A command is one row of the table.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/MessageList.h"
#include "server/ServerConfig.h"
#include "server/ServerSession.h"
#include "server/SessionHub.h"

namespace ns {

// What a command may use. Reply holds "ID"; a command that answers now adds RESULT and its
// entries (or raises TServiceError), one that answers later calls Later once.
struct TClientMessage {
    TSessionHub& Hub;
    const TServerSession& Session;
    const THubMember* Sender;
    const TServerConfig& Config;
    TmList& Request;
    TmList& Reply;
    std::function<void(const TRelayAnswer&)> Later;
    bool Compressed = false;  // the request came compressed: so are the pushes it makes
};

// True when Reply is complete; false when Later completes it.
using TClientCommand = std::function<bool(TClientMessage&)>;

// The hub's bounds under config.
TPushLimits PushLimits(const TServerConfig& config);

// Handles one "CLIENTMSG"; raises TServiceError for the reply's ERRCODE and MSG.
bool HandleClientMessage(TClientMessage& message);

// The addressing form in DATA: "@alice,bob rest" sends "rest" to alice and bob only;
// "@@rest" sends "@rest" to everyone. False when text is not addressed.
bool ParseAddressed(const std::string& text, std::vector<std::string>& users, std::string& rest);

}  // namespace ns
