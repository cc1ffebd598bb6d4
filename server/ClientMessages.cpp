/*
 * Decides what becomes of a client message: a reserved test command is refused, a command in the
 * table goes to its handler, another one starting with '#' is refused, and the rest is broadcast
 * through the session hub. Handlers share one TClientMessage, fill its Reply and return true, or
 * return false when the hub will answer later through the callback. Failures are raised as
 * TServiceError. ParseAddressed reads the "@user" prefix for the broadcast and for both table
 * commands.
 */
#include "server/ClientMessages.h"

#include <map>

#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "server/TestCommands.h"

namespace ns {

namespace {

// "[@user ]COMMAND[ DATA]" of "#ASK" and "#SERVERMSG": the user (one at most), the command
// and what follows as text, Null when nothing does.
struct TOrder {
    std::string User;
    bool Addressed = false;
    std::string Command;
    Variant Data;
};

// "@bob PING a b" gives User "bob", Command "PING" and Data "a b". Without needsUser, plain "PING
// a b" is accepted too and Addressed stays false.
TOrder ParseOrder(const Variant& data, bool needsUser) {
    const std::string text = data.IsEmptyOrNull() ? std::string() : data.AsString();
    TOrder order;
    // Starts as the whole text because ParseAddressed leaves it alone when the text does not open
    // with a single '@'.
    std::string rest = text;
    std::vector<std::string> users;
    if (ParseAddressed(text, users, rest)) {
        if (users.size() != 1) throw TServiceError(seBadClientMessage, "Name exactly one user");
        order.User = users.front();
        order.Addressed = true;
    }
    if (needsUser && !order.Addressed)
        throw TServiceError(seBadClientMessage, "Expected \"@USER COMMAND [DATA]\" in DATA");
    const size_t space = rest.find(' ');
    // Without a space, substr takes everything as the command. A leading space leaves the command
    // empty, which is refused below.
    order.Command = rest.substr(0, space);
    if (order.Command.empty()) throw TServiceError(seBadClientMessage, "No command in DATA");
    // "PING" gives Null, but "PING " gives an empty string, so a receiver can tell the two apart.
    order.Data = space == std::string::npos ? Variant::Null() : Variant(rest.substr(space + 1));
    return order;
}

// Only strings are searched for an address; data of another type is broadcast unchanged.
bool IsText(const Variant& v) {
    return v.VType() == varString || v.VType() == varOleStr;
}

bool Broadcast(TClientMessage& m) {
    const std::string command = m.Request.GetString("COMMAND", "");
    Variant data = m.Request.GetVariant("DATA", Variant::Null());
    std::vector<std::string> users;
    std::string rest;
    const bool addressed = IsText(data) && ParseAddressed(data.AsString(), users, rest);
    if (IsText(data) && !addressed && data.AsString().rfind("@@", 0) == 0)
        data = Variant(data.AsString().substr(1));
    else if (addressed)
        data = Variant(rest);
    // A null user list means everyone, so the list is passed only when the data really named
    // users.
    const TSessionHub::TBroadcastResult result = m.Hub.Broadcast(
        m.Sender, m.Session.UserName, command, data, addressed ? &users : nullptr, m.Compressed);
    m.Reply.SetBoolean("RESULT", true);
    // Queued to every receiver it was meant for; the named users who had no session are
    // given back in DATA.
    m.Reply.SetBoolean("MSGRLT", result.Missing.empty());
    // DATA has two shapes, told apart by MSGRLT: the number of receivers when nobody is missing,
    // otherwise names such as "bob,carol". RESULT is true either way, since a missing user does
    // not fail the broadcast.
    if (!result.Missing.empty()) {
        std::string missing;
        for (const std::string& user : result.Missing)
            missing += (missing.empty() ? "" : ",") + user;
        m.Reply.SetVariant("DATA", Variant(missing));
    } else {
        m.Reply.SetVariant("DATA", Variant(result.Receivers));
    }
    return true;
}

bool Ask(TClientMessage& m) {
    const TOrder order = ParseOrder(m.Request.GetVariant("DATA", Variant::Null()), true);
    m.Hub.Ask(m.Sender, m.Session.UserName, order.User, order.Command, order.Data,
              std::chrono::seconds(m.Config.RelayTimeoutSec), m.Later);
    // Nothing is put into Reply here: the hub gets the callback along with the time limit, and
    // false tells the caller not to send the reply yet.
    return false;
}

bool ServerMessage(TClientMessage& m) {
    if (!m.Session.Admin)
        throw TServiceError(seNotAdministrator, "Only administrators may send server messages");
    const TOrder order = ParseOrder(m.Request.GetVariant("DATA", Variant::Null()), false);
    const int32_t reached =
        m.Hub.ServerMessage(order.Command, order.Data, order.Addressed ? &order.User : nullptr);
    // Reaching nobody is an error only when a user was named; an unaddressed message that reaches
    // no session succeeds with 0 in DATA.
    if (order.Addressed && reached == 0)
        throw TServiceError(seUserNotOnline, "User not logged in: " + order.User);
    m.Reply.SetBoolean("RESULT", true);
    m.Reply.SetBoolean("MSGRLT", true);
    m.Reply.SetVariant("DATA", Variant(reached));
    return true;
}

// Commands starting with '#' are the server's; a new one is one more row.
const std::map<std::string, TClientCommand, std::less<>>& Commands() {
    // Names compare exactly, so "#ask" does not find "#ASK" and ends as an unknown server command.
    static const std::map<std::string, TClientCommand, std::less<>> table = {
        {"#ASK", Ask},
        {"#SERVERMSG", ServerMessage},
    };
    return table;
}

}  // namespace

bool ParseAddressed(const std::string& text, std::vector<std::string>& users, std::string& rest) {
    if (text.size() < 2 || text[0] != '@' || text[1] == '@') return false;
    const size_t space = text.find(' ');
    // For "@alice,bob hi" the space is at 10, so 9 characters from position 1 give "alice,bob" and
    // rest becomes "hi". Without a space all of it is names and rest is empty.
    const std::string names = text.substr(1, space == std::string::npos ? space : space - 1);
    rest = space == std::string::npos ? std::string() : text.substr(space + 1);
    users.clear();
    size_t begin = 0;
    // Empty names are skipped, so "@a,,b" yields a and b; a repeated name is kept twice. After a
    // trailing comma begin equals the size, which substr still allows, and the empty name ends the
    // loop.
    while (begin <= names.size()) {
        const size_t comma = names.find(',', begin);
        const std::string name =
            names.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (!name.empty()) users.push_back(name);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return !users.empty();
}

TPushLimits PushLimits(const TServerConfig& config) {
    TPushLimits limits;
    limits.MaxQuestionsPerUser = config.MaxQuestionsPerUser;
    limits.MaxQuestions = config.MaxQuestions;
    limits.MaxAddressees = config.MaxAddressees;
    limits.BroadcastRate = config.BroadcastRate;
    return limits;
}

bool HandleClientMessage(TClientMessage& message) {
    const std::string command = message.Request.GetString("COMMAND", "");
    // With --test-commands these never come here; without, they must not pass for a
    // broadcast that seems to have done what was asked.
    if (IsTestCommandName(command))
        throw TServiceError(seTestCommandRefused,
                            Printable(command) + " is reserved for tests (--test-commands)");
    const auto& table = Commands();
    if (const auto it = table.find(command); it != table.end()) return it->second(message);
    // Must follow the table lookup and precede the broadcast: otherwise a mistyped server command
    // would be sent to users as an ordinary message.
    if (!command.empty() && command[0] == '#')
        throw TServiceError(seBadClientMessage, "Unknown server command: " + Printable(command));
    return Broadcast(message);
}

}  // namespace ns
