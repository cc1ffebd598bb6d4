#pragma once
// The test-only commands, a "CLIENTMSG" with DATA in milliseconds, accepted only with
// --test-commands after a login:
// - COMMAND "TEST_MUTE_PONGS": the link's pings go unanswered for that long; its other
//   requests are answered as usual.
// - COMMAND "TEST_DELAY_REPLY": this request is answered that much later (a long request).
#include <chrono>
#include <cstdint>
#include <string>

#include "encoding/MessageList.h"
#include "server/ServerConfig.h"
#include "server/ServerSession.h"

namespace ns {

inline constexpr const char* kMutePongsCommand = "TEST_MUTE_PONGS";
inline constexpr const char* kDelayReplyCommand = "TEST_DELAY_REPLY";
// True for the name of a test-only command, whether or not config accepts them.
bool IsTestCommandName(const std::string& command);
// True for a request that HandleTestCommand serves under config: such a "CLIENTMSG" is not
// relayed to other sessions.
bool IsTestCommand(const TServerConfig& config, TmList& request);
// False for any other request, which is then handled as usual. replyDelayMs receives the
// pause before the reply.
bool HandleTestCommand(const TServerConfig& config, TServerSession& session, TmList& request,
                       TmList& reply, std::chrono::steady_clock::time_point now,
                       int32_t& replyDelayMs);

}  // namespace ns
