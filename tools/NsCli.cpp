// ns-cli: one command-line client for the request protocol. Logs in with the engine, then
// downloads a file, asks for a client version, runs a business object, sends a client
// message, listens to (and answers) what the server pushes, or uses the server's named
// locks, unique numbers and table names.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "system/ArgumentScan.h"
#include "system/Cleanup.h"
#include "system/Console.h"
#include "system/File.h"
#include "system/NsErrors.h"
#include "tools/CliFailure.h"
#include "tools/CliOptions.h"
#include "tools/TerminalText.h"
#include "transport/ClientSocketEngine.h"

namespace {

using TOptions = ns::TCliOptions;
using ns::TCliFailure;

constexpr ns::TCliExit kOk = ns::kCliOk;
constexpr ns::TCliExit kFailed = ns::kCliFailed;
constexpr ns::TCliExit kRefused = ns::kCliRefused;

ns::TCliServer ServerOf(const TOptions& o) {
    return ns::TCliServer{o.Host, o.Port, o.TimeOut};
}

[[noreturn]] void Usage(const std::string& problem) {
    throw ns::TUsageError(problem);
}

// The command as the user typed it, to name it in a failure: "lock door".
std::string CommandName(const TOptions& o) {
    return o.Args.empty() ? o.Command : o.Command + " " + o.Args[0];
}

// A failed request, told by its LastError.
[[noreturn]] void Fail(const ns::TSocketRequest& request, const TOptions& o) {
    throw ns::CommandFailure(ServerOf(o), CommandName(o), request.LastError);
}

// The steady clock counts from an arbitrary start, so a stamp is no time of day. Stamps can be
// compared only when they come from the same clock, such as a sender and a listener on one
// machine.
int64_t MonotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative, count as
    // below 0x20 and be escaped as control characters.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Null and empty values both become an empty string, so the printed output does not tell them
// apart.
std::string Text(const ns::Variant& value) {
    return value.IsEmptyOrNull() ? std::string() : value.AsString();
}

// One pushed message as one line: "KIND key=value..." or a JSON object.
class TPrinter {
public:
    TPrinter(const TOptions& o) : json_(o.Json), stamp_(o.Stamp) {}
    void Print(const std::string& kind,
               const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string line;
        if (json_) {
            line = "{\"type\":" + JsonText(kind);
            for (const auto& [key, value] : fields)
                line += "," + JsonText(key) + ":" + JsonText(value);
            if (stamp_) line += ",\"received\":" + std::to_string(MonotonicMicros());
            line += "}";
        } else {
            // Only the values go through TerminalSafe here, because the kinds and keys are
            // literals written in Listen.
            line = kind;
            for (const auto& [key, value] : fields)
                line += " " + key + "=" + ns::TerminalSafe(value);
            if (stamp_) line += " received=" + std::to_string(MonotonicMicros());
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Output to a pipe or file is buffered in blocks; without the flush a reading program
        // would see a push long after it came.
        std::fflush(stdout);
        // Listen compares this count with --count, so it must go up once for each line printed.
        ++printed_;
    }
    long Printed() const { return printed_; }

private:
    bool json_;
    bool stamp_;
    long printed_ = 0;
};

// A progress bar on stderr, only when it is a terminal and the file is large.
class TProgressBar {
public:
    explicit TProgressBar(bool quiet) : shown_(!quiet && ::isatty(STDERR_FILENO)) {}
    void Update(int64_t current, int64_t total) {
        // One MiB. Leaving early below it also keeps a total of 0 away from the division that
        // follows.
        constexpr int64_t kLarge = 1 << 20;
        if (!shown_ || total < kLarge) return;
        // The product needs 64 bits: times 100, it passes the 32-bit signed range from about 21 MB
        // on.
        const int percent = static_cast<int>(current * 100 / total);
        // Redraws only when the whole percentage changes, however small the blocks are. With
        // --repeat, the fall from 100 to a low value starts the bar again.
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        constexpr int kWidth = 40;
        // At 37 percent this gives 37 * 40 / 100 = 14 marks, and the remaining 26 places are
        // blanks. The carriage return then draws over the previous bar.
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%% %lld/%lld", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, ' ').c_str(), percent,
                     static_cast<long long>(current), static_cast<long long>(total));
        // Leaves the finished bar on a line of its own. A repeated report of 100 percent returns
        // at the check above and adds no second line break.
        if (current >= total) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    bool shown_;
    int lastPercent_ = -1;
};

// Downloads the open remote file into target by way of "<target>.part" beside it, which is
// renamed over target only once it holds every byte the server announced: an interrupted
// get (Ctrl-C, a lost link) leaves target as it was and the bytes so far in the partial
// file, from which resume goes on. Returns the bytes received.
int64_t GetToFile(ns::TCustomFileClient& file, const std::string& target, bool resume) {
    if (ns::IsSpecialFile(target)) {
        // A device or a pipe (/dev/null, a FIFO) is written into as it is: renaming a part
        // file over it would put a plain file in its place.
        ns::TFile opened = ns::TFile::Open(target, ns::FileMode::Write);
        if (!opened.IsOpen())
            throw ns::Exception("Cannot open file \"" + target + "\". " + ns::LastFileError());
        ns::TFileStream local(std::move(opened), target);
        const int64_t received = file.ReadRangeToStream(local, 0);
        if (!local.Close())
            throw ns::Exception("Cannot write file \"" + target + "\". " + ns::LastFileError());
        return received;
    }
    const std::string partial = target + ".part";
    const bool reopen = resume && ns::FileExists(partial);
    ns::TFile opened =
        ns::TFile::Open(partial, reopen ? ns::FileMode::ReadWrite : ns::FileMode::Create);
    if (!opened.IsOpen())
        throw ns::Exception("Cannot create file \"" + partial + "\". " + ns::LastFileError());
    ns::TFileStream local(std::move(opened), partial);
    int64_t kept = reopen ? local.GetSize() : 0;
    // More than the file has: not a part of it.
    if (kept > 0 && kept > file.GetSize()) kept = 0;
    local.SetSize(kept);
    local.Seek(kept, ns::SeekOrigin::Begin);
    const int64_t received = file.ReadRangeToStream(local, static_cast<int32_t>(kept));
    if (!local.Close())
        throw ns::Exception("Cannot write file \"" + partial + "\". " + ns::LastFileError());
    if (!ns::RenameReplacing(partial, target))
        throw ns::Exception("Cannot replace file \"" + target + "\". " + ns::LastFileError());
    return received;
}

int Get(ns::TRequest& request, const TOptions& o) {
    const std::string& remote = o.Args[0];
    const bool toStdout = o.Output == "-";
    const auto start = std::chrono::steady_clock::now();
    int64_t bytes = 0;
    TProgressBar bar(o.Quiet);
    for (int round = 0; round < o.Repeat; ++round) {
        auto file = request.CreateFileClient();
        file->BlockSize = o.BlockSize;
        file->OnProgress = [&bar](ns::TCustomFileClient&, int32_t current, int32_t total) {
            bar.Update(current, total);
        };
        file->Open(remote, ns::fmOpenRead | ns::fmShareDenyNone);
        if (toStdout) {
            ns::TMemoryStream local;
            bytes += file->ReadRangeToStream(local, 0);
            std::fwrite(local.Memory(), 1, static_cast<size_t>(local.GetSize()), stdout);
            std::fflush(stdout);
        } else {
            bytes +=
                GetToFile(*file, o.Output.empty() ? remote : o.Output, o.Continue && round == 0);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!o.Quiet)
        std::fprintf(stderr, "ns-cli: %s: %lld bytes in %.3f s (%.1f MB/s)\n",
                     ns::TerminalSafe(remote).c_str(), static_cast<long long>(bytes), seconds,
                     seconds > 0 ? bytes / seconds / 1e6 : 0.0);
    return kOk;
}

int Version(ns::TRequest& request, const TOptions& o) {
    ns::TnsParams in;
    ns::TnsParams out;
    in.AddParam("USER", ns::Variant(o.Args[0]));
    if (!request.ExecuteBO("Get_ClientVersion", &in, &out)) Fail(request, o);
    std::cout << ns::TerminalSafe(out.ParamValue("SERVER_VERSION", ns::Variant("")).AsString())
              << "\n";
    return kOk;
}

int Exec(ns::TRequest& request, const TOptions& o) {
    ns::TnsParams in;
    ns::TnsParams out;
    for (size_t i = 1; i < o.Args.size(); ++i) {
        const size_t eq = o.Args[i].find('=');
        if (eq == std::string::npos || eq == 0)
            Usage("exec: expected NAME=VALUE, got " + o.Args[i]);
        in.AddParam(o.Args[i].substr(0, eq), ns::Variant(o.Args[i].substr(eq + 1)));
    }
    if (!request.ExecuteBO(o.Args[0], &in, &out)) Fail(request, o);
    for (int32_t i = 0; i < out.Count(); ++i)
        std::cout << ns::TerminalSafe(out.Items(i).Name) << "="
                  << ns::TerminalSafe(Text(out.Items(i).Value)) << "\n";
    return kOk;
}

int Send(ns::TRequest& request, const TOptions& o) {
    for (int round = 0; round < o.Repeat; ++round) {
        if (round > 0 && o.IntervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.IntervalMs));
        const ns::Variant data = o.Stamp ? ns::Variant(std::to_string(MonotonicMicros()))
                                 : o.Args.size() > 1 ? ns::Variant(o.Args[1])
                                                     : ns::Variant::Null();
        ns::Variant result;
        const bool ok = request.SendClientMsg(o.Args[0], data, result);
        if (!ok && request.LastError.empty()) {
            // Carried out, but not to every receiver it was meant for.
            std::cerr << "ns-cli: not delivered to: " << ns::TerminalSafe(Text(result)) << "\n";
            return kRefused;
        }
        if (!ok) Fail(request, o);
        if (!o.Quiet) std::cout << ns::TerminalSafe(Text(result)) << "\n";
    }
    return kOk;
}

// The server counts lock times in milliseconds; the user gave them in seconds.
std::string LockTimesInSeconds(const std::string& line) {
    static const std::regex kMilliseconds(R"(LOCKTIME may be at most ([0-9]+) ms)");
    std::smatch found;
    if (!std::regex_search(line, found, kMilliseconds)) return line;
    const long long ms = std::stoll(found[1].str());
    return found.prefix().str() + "the lock time may be at most " + std::to_string(ms / 1000) +
           " s" + found.suffix().str();
}

std::string LockTerm(const TOptions& o) {
    return o.LockSeconds > 0 ? "for " + std::to_string(o.LockSeconds) + " s" : "with no expiry";
}

// Takes (or renews) the lock; false for the server's plain "no".
bool TakeLock(ns::TRequest& request, const TOptions& o) {
    switch (request.LockAnswer(o.Args[0], o.LockSeconds)) {
        case ns::saYes:
            return true;
        case ns::saNo:
            return false;
        default:
            try {
                Fail(request, o);
            } catch (const TCliFailure& e) {
                throw TCliFailure(e.Code, LockTimesInSeconds(e.what()), e.EngineText);
            }
    }
}

// --hold: keeps the lock, renewed at half its time, until the link goes or the user
// interrupts ns-cli; either way the server gives a lock without a lock id back.
int HoldLock(ns::TRequest& request, const TOptions& o) {
    bool lost = false;
    request.OnDisconnected = [&](ns::TSocketRequest&) { lost = true; };
    // The handler refers to this frame; the request outlives it and disconnects later.
    ns::Cleanup unbind([&] { request.OnDisconnected = nullptr; });
    const int renewMs = o.LockSeconds > 0 ? std::max(500, o.LockSeconds * 500) : 60000;
    while (!lost) {
        ns::PumpWait(renewMs, 100, [&] { return lost; });
        if (lost || o.LockSeconds <= 0) continue;
        bool renewed = false;
        try {
            renewed = TakeLock(request, o);
        } catch (const TCliFailure& e) {
            // The link went during the renewal: told below, as when it goes between them.
            if (e.Code != ns::kCliConnection) throw;
            lost = true;
            continue;
        }
        if (!renewed)
            throw TCliFailure(kRefused, "lock " + o.Args[0] + ": the server refused to renew it");
    }
    throw TCliFailure(ns::kCliConnection, "lock " + o.Args[0] + ": the connection to " +
                                              ServerOf(o).Place() +
                                              " was lost; the lock is no longer held");
}

int LockCommand(ns::TRequest& request, const TOptions& o) {
    const std::string& name = o.Args[0];
    if (!TakeLock(request, o)) throw TCliFailure(kRefused, "lock " + name + ": not granted");
    const std::string head = "ns-cli: lock " + ns::TerminalSafe(name) + ": ";
    if (o.Hold) {
        std::cerr << head << "held " << LockTerm(o) << (o.LockSeconds > 0 ? ", renewed" : "")
                  << " until ns-cli is interrupted (Ctrl-C)" << std::endl;
        return HoldLock(request, o);
    }
    if (!o.Quiet) {
        if (!o.LockID.empty())
            std::cerr << head << "granted " << LockTerm(o) << " to lock id "
                      << ns::TerminalSafe(o.LockID) << "; it stays after ns-cli ends\n";
        else
            std::cerr << head << "granted " << LockTerm(o)
                      << ", but given back now that ns-cli ends (keep it with --lock-id ID, "
                         "or hold it with --hold until Ctrl-C)\n";
    }
    return kOk;
}

int UnlockCommand(ns::TRequest& request, const TOptions& o) {
    const std::string& name = o.Args[0];
    // A refusal without a text of its own is the server's plain "no".
    request.LastError.clear();
    if (request.Unlock(name, 0)) return kOk;
    if (request.LastError.empty()) throw TCliFailure(kRefused, "unlock " + name + ": not held");
    Fail(request, o);
}

int CheckLockCommand(ns::TRequest& request, const TOptions& o) {
    switch (request.CheckLockAnswer(o.Args[0])) {
        case ns::saYes:
            std::cout << "locked\n";
            return kOk;
        case ns::saNo:
            std::cout << "free\n";
            return kOk;
        default:
            Fail(request, o);
    }
}

int UniqueIdCommand(ns::TRequest& request, const TOptions& o) {
    int64_t value = 0;
    request.LastError.clear();
    if (request.TryGetUniqueID(o.Args[0], o.Increment, value)) {
        std::cout << value << "\n";
        return kOk;
    }
    if (request.LastError.empty())
        throw TCliFailure(kFailed, "unique-id: the server sent no number");
    Fail(request, o);
}

int TablesCommand(ns::TRequest& request, const TOptions& o) {
    std::vector<std::string> names;
    request.LastError.clear();
    if (!request.TryGetTableNames(names, o.SystemTables)) {
        if (request.LastError.empty()) throw TCliFailure(kRefused, "tables: refused");
        Fail(request, o);
    }
    for (const std::string& name : names) std::cout << ns::TerminalSafe(name) << "\n";
    return kOk;
}

// listen and answer: prints every push until interrupted or --count pushes came. The
// handlers are in place before the link comes up: a push that arrives with the login's reply
// is handled while the login waits, and an unassigned handler would drop it.
class TListener {
public:
    TListener(ns::TRequest& request, const TOptions& o, const std::string* answer)
        : request_(request), options_(o), answer_(answer), printer_(o) {
        request.OnReceiveMsg =
            [this](ns::TSocketRequest&, ns::TNSThread*, const std::string& sender, int32_t counter,
                   const std::string& command, const ns::Variant& data, const ns::Variant& dataEx) {
                printer_.Print("BROADCAST", {{"sender", sender},
                                             {"counter", std::to_string(counter)},
                                             {"command", command},
                                             {"data", Text(data)},
                                             {"dataex", Text(dataEx)}});
                Counted();
            };
        request.OnReceiveServerMsg = [this](ns::TSocketRequest&, ns::TNSThread*,
                                            const std::string& command, const ns::Variant& data) {
            printer_.Print("SERVERMSG", {{"command", command}, {"data", Text(data)}});
            Counted();
        };
        request.OnReceiveWaitMsg = [this](ns::TSocketRequest&, ns::TNSThread*,
                                          const std::string& sender, const std::string& command,
                                          const ns::Variant& data, ns::Variant& result) {
            if (answer_) result = ns::Variant(*answer_);
            printer_.Print("WAMSG",
                           {{"sender", sender}, {"command", command}, {"data", Text(data)}});
            ++questions_;
            Counted();
        };
        request.OnDisconnected = [this](ns::TSocketRequest&) {
            lost_ = true;
            ns::QuitMainLoop();
        };
    }
    // The handlers refer to this object; the request outlives it and disconnects later.
    ~TListener() {
        request_.OnReceiveMsg = nullptr;
        request_.OnReceiveServerMsg = nullptr;
        request_.OnReceiveWaitMsg = nullptr;
        request_.OnDisconnected = nullptr;
    }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    int Run() {
        if (!Done()) ns::RunMainLoop();
        if (lost_ && !Done())
            throw TCliFailure(ns::kCliConnection, CommandName(options_) + ": the connection to " +
                                                      ServerOf(options_).Place() + " was lost");
        return kOk;
    }

private:
    // answer counts the questions it answered, listen every push.
    bool Done() const {
        return options_.Count > 0 && (answer_ ? questions_ : printer_.Printed()) >= options_.Count;
    }
    void Counted() {
        if (Done()) ns::QuitMainLoop();
    }

    ns::TRequest& request_;
    const TOptions& options_;
    const std::string* answer_;
    TPrinter printer_;
    long questions_ = 0;
    bool lost_ = false;
};

// The password for --password-stdin: typed without echo on a terminal, else the first line.
std::string ReadPassword() {
    std::string password;
    if (ns::StdinIsTerminal())
        ns::ReadHiddenLine("Password: ", password);
    else
        std::getline(std::cin, password);
    return password;
}

void Connect(ns::TRequest& request, ns::TClientSocketEngine& engine, const TOptions& o) {
    try {
        request.SetConnected(true);
    } catch (const std::exception& e) {
        // A link that never came up has no reason in LastError; a failed login has one.
        const std::string reason = engine.LastConnectFailure();
        if (!reason.empty() || request.LastError.empty())
            throw ns::ConnectFailure(ServerOf(o), reason, e.what());
        throw ns::LoginFailure(ServerOf(o), o.User, request.LastError, e.what());
    }
    if (!request.Connected())
        throw ns::LoginFailure(ServerOf(o), o.User, request.LastError, request.LastError);
}

int RunCommand(ns::TRequest& request, const TOptions& o, TListener* listener) {
    if (listener) return listener->Run();
    if (o.Command == "get") return Get(request, o);
    if (o.Command == "version") return Version(request, o);
    if (o.Command == "exec") return Exec(request, o);
    if (o.Command == "send") return Send(request, o);
    if (o.Command == "lock") return LockCommand(request, o);
    if (o.Command == "unlock") return UnlockCommand(request, o);
    if (o.Command == "checklock") return CheckLockCommand(request, o);
    if (o.Command == "unique-id") return UniqueIdCommand(request, o);
    return TablesCommand(request, o);
}

int Run(const TOptions& o) {
    ns::InitMainThread();
    ns::TClientSocketEngine engine;
    ns::TRequest request;
    request.SetTimeOut(o.TimeOut);
    request.SetBulkPacketSize(static_cast<uint32_t>(o.BulkPacketSize));
    ns::TRequestOptions options = request.Options();
    // Pushes come through the main loop: a listener waits there.
    const bool listens = o.Command == "listen" || o.Command == "answer";
    request.SetOptions(o.Blocking && !listens ? options + ns::doBlockOnRequest
                                              : options - ns::doBlockOnRequest);
    request.ConnectProp().Host = o.Host;
    request.ConnectProp().Port = static_cast<uint32_t>(o.Port);
    request.ConnectProp().UserName = o.User;
    request.ServerLock().LockID = o.LockID;
    if (o.PasswordFromStdin) request.ConnectProp().Password = ReadPassword();
    request.SetClientEngine(&engine);
    std::optional<TListener> listener;
    if (listens) listener.emplace(request, o, o.Command == "answer" ? &o.Args[0] : nullptr);
    Connect(request, engine, o);
    request.ConnectProp().Password.assign(request.ConnectProp().Password.size(), '\0');
    try {
        const int code = RunCommand(request, o, listener ? &*listener : nullptr);
        // The program ends here: its link is closed at once, without the settling pause a
        // disconnect makes for a program that goes on (a tenth of a second per get).
        engine.Disconnect();
        return code;
    } catch (const TCliFailure&) {
        throw;
    } catch (const ns::TUsageError&) {
        throw;
    } catch (const std::exception& e) {
        // Raised by the engine (a file command, a local file): its text says what happened.
        throw ns::CommandFailure(ServerOf(o), CommandName(o), e.what());
    }
}

// One line, made safe to print: a server's texts travel in it.
void PrintLine(const std::string& prefix, const std::string& text) {
    std::string line = text;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    for (auto& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    std::cerr << prefix << ns::TerminalSafe(line) << "\n";
}

void PrintFailure(const TCliFailure& failure, bool verbose) {
    PrintLine("ns-cli: ", failure.what());
    if (!verbose || failure.EngineText.empty()) return;
    std::string text = failure.EngineText;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        PrintLine("ns-cli: engine: ", text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ns::TCliCommandLine line;
    try {
        line = ns::ParseCliCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ns::TUsageError& e) {
        std::cerr << ns::UsageErrorText("ns-cli", e.what());
        return ns::kCliUsage;
    }
    if (line.Action == ns::TCliAction::ShowHelp) {
        std::cout << ns::CliUsageText();
        return 0;
    }
    if (line.Action == ns::TCliAction::ShowVersion) {
        std::cout << "ns-cli " << NS_PROJECT_VERSION << "\n";
        return 0;
    }
    const TOptions& options = line.Options;
    try {
        return Run(options);
    } catch (const TCliFailure& e) {
        PrintFailure(e, options.Verbose);
        return e.Code;
    } catch (const ns::TUsageError& e) {
        std::cerr << ns::UsageErrorText("ns-cli", e.what());
        return ns::kCliUsage;
    } catch (const std::exception& e) {
        PrintFailure(TCliFailure(ns::kCliFailed, e.what()), options.Verbose);
        return ns::kCliFailed;
    }
}
