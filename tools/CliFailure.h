#pragma once
// ns-cli's failures: an exit code per kind, and one line in the user's terms (what failed,
// where, why, what to look at), with the engine's own text kept for --verbose.
#include <stdexcept>
#include <string>

namespace ns {

// Distinct per kind of failure, so that scripts can tell them apart.
enum TCliExit : int {
    kCliOk = 0,
    kCliFailed = 1,  // anything else (a local file, a broken download)
    kCliUsage = 2,
    kCliConnection = 3,  // no link, or the link was lost
    kCliLogin = 4,
    kCliRefused = 5,  // the server answered with an error
    kCliTimeOut = 6,  // the server did not answer within --timeout
};

class TCliFailure : public std::runtime_error {
public:
    TCliFailure(TCliExit code, const std::string& line, std::string engineText = "")
        : std::runtime_error(line), Code(code), EngineText(std::move(engineText)) {}
    TCliExit Code;
    std::string EngineText;  // empty when the line is all there is
};

// The server ns-cli talks to, for the texts.
struct TCliServer {
    std::string Host;
    int Port = 0;
    int TimeOutSec = 0;
    std::string Place() const;  // "HOST:PORT", "[V6]:PORT"
};

// Nothing accepted the connection; reason is the engine's LastConnectFailure.
TCliFailure ConnectFailure(const TCliServer& server, const std::string& reason,
                           const std::string& engineText);
// The link came up but the login failed; lastError is the request's LastError.
TCliFailure LoginFailure(const TCliServer& server, const std::string& user,
                         const std::string& lastError, const std::string& engineText);
// A command failed: what names it ("get LUMOX.EXE"), engineText is the request's LastError
// or the error raised, which may carry it after a first line of its own.
TCliFailure CommandFailure(const TCliServer& server, const std::string& what,
                           const std::string& engineText);

}  // namespace ns
