/*
 * Recognises two test-only CLIENTMSG commands and carries them out by storing an end time in the
 * session or a delay in the caller's variable; no waiting happens here.
 */
#include "server/TestCommands.h"

#include <algorithm>
#include <string>

namespace ns {

bool IsTestCommandName(const std::string& command) {
    return command == kMutePongsCommand || command == kDelayReplyCommand;
}

bool IsTestCommand(const TServerConfig& config, TmList& request) {
    if (!config.TestCommands || request.GetString("TYPE", "") != "CLIENTMSG") return false;
    return IsTestCommandName(request.GetString("COMMAND", ""));
}

bool HandleTestCommand(const TServerConfig& config, TServerSession& session, TmList& request,
                       TmList& reply, std::chrono::steady_clock::time_point now,
                       int32_t& replyDelayMs) {
    constexpr int32_t kLongestMs = 3600 * 1000;
    if (!config.TestCommands || !session.LoggedIn) return false;
    if (request.GetString("TYPE", "") != "CLIENTMSG") return false;
    const std::string command = request.GetString("COMMAND", "");
    // DATA travels as a variant entry.
    int32_t ms = 0;
    try {
        // Missing DATA counts as 0, -5 becomes 0 and 4000000 becomes 3600000, so neither command
        // reaches past one hour.
        ms = std::clamp<int32_t>(request.GetVariant("DATA", Variant(0)).AsInteger(), 0, kLongestMs);
    } catch (const std::exception&) {
        return false;
    }
    // The end time replaces an earlier one, so a later mute can also shorten the first; reply
    // stays untouched until a command has matched.
    if (command == kMutePongsCommand)
        session.PongsSilencedUntil = now + std::chrono::milliseconds(ms);
    else if (command == kDelayReplyCommand)
        replyDelayMs = ms;
    else
        return false;
    reply.SetBoolean("RESULT", true);
    reply.SetBoolean("MSGRLT", true);
    return true;
}

}  // namespace ns
