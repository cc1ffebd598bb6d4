/*
 * Turns the engine's error texts into a TCliFailure with an exit code and one line for the user.
 * The engine reports failures as text, so the kind is found by searching for known phrases, and
 * the order of the tests decides when a text holds several. Time-outs are tested first, then lost
 * connections, then refusals. The untouched engine text goes along in every failure.
 */
#include "tools/CliFailure.h"

#include <vector>

namespace ns {
namespace {

// The request's LastError texts (request/SocketRequestSend.cpp).
constexpr const char* kTimeOutTexts[] = {"Error: Request Timeout",
                                         "Error: Request to server is timed out"};
constexpr const char* kLostTexts[] = {"Connection to server lost", "disconnected client"};
constexpr const char kRefusedMark[] = "ErrorCode:";
constexpr const char kServerMessageMark[] = "ServerError:";
constexpr const char kFileServiceHead[] = "File Service Error";

bool Holds(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The array's length is deduced, so a phrase added to either table is searched without any count
// to update.
template <size_t N>
bool HoldsAny(const std::string& text, const char* const (&parts)[N]) {
    for (const char* part : parts)
        if (Holds(text, part)) return true;
    return false;
}

// The server's own message of a refusal, else its error code.
std::string ServerReason(const std::string& text) {
    const size_t mark = text.find(kServerMessageMark);
    std::string message;
    if (mark != std::string::npos) {
        // The sizeof of the mark includes the terminating zero, hence the minus one. The message
        // ends at the first CR or LF, and an empty one falls through to the error code.
        message = text.substr(mark + sizeof kServerMessageMark - 1);
        const size_t end = message.find_first_of("\r\n");
        if (end != std::string::npos) message.resize(end);
    }
    if (!message.empty()) return message;
    const size_t code = text.find(kRefusedMark);
    std::string number = text.substr(code + sizeof kRefusedMark - 1);
    number.erase(0, number.find_first_not_of(' '));
    number.resize(number.find_first_not_of("-0123456789") == std::string::npos
                      ? number.size()
                      : number.find_first_not_of("-0123456789"));
    return "error " + number;
}

// An engine text made one line: the file service's heading dropped, lines joined.
std::string OneLine(std::string text) {
    if (text.rfind(kFileServiceHead, 0) == 0) {
        const size_t next = text.find('\n');
        text = next == std::string::npos ? "" : text.substr(next + 1);
    }
    std::string line;
    // Running while start equals the size also covers an empty last line after a final newline. It
    // yields an empty part, which is skipped, and the next start lies past the end.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.pop_back();
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
        start = end + 1;
    }
    // A sentence's capital goes; an acronym's stays.
    if (line.size() > 1 && line[0] >= 'A' && line[0] <= 'Z' && line[1] >= 'a' && line[1] <= 'z')
        line[0] = static_cast<char>(line[0] - 'A' + 'a');
    return line;
}

}  // namespace

std::string TCliServer::Place() const {
    // A colon in the host means an IPv6 address, which needs brackets to set it apart from the
    // port: "::1" with port 8000 gives "[::1]:8000".
    const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    return host + ":" + std::to_string(Port);
}

TCliFailure ConnectFailure(const TCliServer& server, const std::string& reason,
                           const std::string& engineText) {
    const std::string why = reason.empty() ? "no connection" : reason;
    // An unknown host name cannot be cured by another port, so that case points to --host alone.
    const std::string hint = why == "host not found"
                                 ? "(see --host)"
                                 : "(is request-server running there? see --host, --port)";
    return TCliFailure(kCliConnection,
                       "cannot connect to " + server.Place() + ": " + why + " " + hint, engineText);
}

TCliFailure LoginFailure(const TCliServer& server, const std::string& user,
                         const std::string& lastError, const std::string& engineText) {
    const std::string head =
        "cannot log in to " + server.Place() + (user.empty() ? "" : " as '" + user + "'") + ": ";
    if (HoldsAny(lastError, kTimeOutTexts))
        return TCliFailure(kCliTimeOut,
                           head + "no answer within " + std::to_string(server.TimeOutSec) +
                               " s (is a request server listening there? see --timeout)",
                           engineText);
    // A text without an error code counts as a closed connection, even an empty one. What passes
    // this test therefore holds kRefusedMark, as ServerReason requires.
    if (HoldsAny(lastError, kLostTexts) || !Holds(lastError, kRefusedMark))
        return TCliFailure(kCliConnection,
                           head + "the server closed the connection" +
                               (lastError.empty() ? "" : " (" + OneLine(lastError) + ")"),
                           engineText);
    return TCliFailure(
        kCliLogin, head + ServerReason(lastError) + " (see --user, --password-stdin)", engineText);
}

TCliFailure CommandFailure(const TCliServer& server, const std::string& what,
                           const std::string& engineText) {
    if (HoldsAny(engineText, kTimeOutTexts))
        return TCliFailure(kCliTimeOut,
                           what + ": no answer from " + server.Place() + " within " +
                               std::to_string(server.TimeOutSec) + " s (see --timeout)",
                           engineText);
    if (HoldsAny(engineText, kLostTexts))
        return TCliFailure(kCliConnection,
                           what + ": the connection to " + server.Place() + " was lost",
                           engineText);
    if (Holds(engineText, kRefusedMark))
        return TCliFailure(
            kCliRefused, what + ": refused by the server: " + ServerReason(engineText), engineText);
    // Unlike in LoginFailure, an unrecognised text is a general failure here, since a command can
    // also fail on local causes such as a file.
    return TCliFailure(kCliFailed, what + ": " + OneLine(engineText), engineText);
}

}  // namespace ns
