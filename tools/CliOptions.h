#pragma once
// ns-cli's command line: the options, the command and its arguments, checked before
// anything connects.
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

struct TCliOptions {
    std::string Host = "127.0.0.1";
    int Port = 8000;
    std::string User;
    bool PasswordFromStdin = false;
    // The fast ones: blocks of the server's default block limit (a smaller limit is followed),
    // sent without the engine's pause after each piece.
    int BlockSize = 1 << 20;
    long BulkPacketSize = 0;
    int TimeOut = 20;
    bool Blocking = true;
    std::string Output;
    bool Continue = false;  // get: go on from the partial file an earlier run left
    bool Quiet = false;
    bool Verbose = false;  // the engine's own error texts as well
    bool Json = false;
    bool Stamp = false;
    int Repeat = 1;
    int IntervalMs = 0;  // send --repeat: pause between messages
    long Count = 0;      // listen/answer: stop after this many pushes; 0 runs until interrupted
    std::string LockID;  // sent at login: locks then outlive this run
    bool Hold = false;   // lock: keep the lock until interrupted
    bool SystemTables = false;
    int32_t LockSeconds = 0;  // lock: 0 sends no time (no expiry)
    int32_t Increment = 1;    // unique-id
    std::string Command;
    std::vector<std::string> Args;
};

// What the command line asks for besides a command.
enum class TCliAction { Run, ShowHelp, ShowVersion };

struct TCliCommandLine {
    TCliAction Action = TCliAction::Run;
    TCliOptions Options;
};

// args excludes the program name. Raises TUsageError (system/ArgumentScan.h).
TCliCommandLine ParseCliCommandLine(const std::vector<std::string>& args);

// "HOST", "HOST:PORT", "[V6]:PORT" or a bare IPv6 address. Raises TUsageError.
void SetServerAddress(const std::string& text, TCliOptions& options);

std::string CliUsageText();

}  // namespace ns
