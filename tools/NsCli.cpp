// ns-cli: one command-line client for the request protocol. Logs in with the engine, then
// downloads a file, asks for a client version, runs a business object, sends a client
// message, listens to (and answers) what the server pushes, or uses the server's named
// locks, unique numbers and table names.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "system/File.h"
#include "system/NsErrors.h"
#include "tools/TerminalText.h"
#include "transport/ClientSocketEngine.h"

namespace {

// Exit codes, distinct per kind of failure so that scripts can tell them apart.
enum TExit : int {
    kOk = 0,
    kFailed = 1,  // anything else (a local file, a broken download)
    kUsage = 2,
    kConnection = 3,  // no link, or the link was lost
    kLogin = 4,
    kRefused = 5,  // the server answered with an error
    kTimeOut = 6,
};

struct TOptions {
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
    bool Json = false;
    bool Stamp = false;
    int Repeat = 1;
    int IntervalMs = 0;  // send --repeat: pause between messages
    long Count = 0;      // listen/answer: stop after this many pushes; 0 runs until interrupted
    std::string LockID;  // sent at login: locks then outlive this run
    bool SystemTables = false;
    int32_t LockSeconds = 0;  // lock: 0 sends no time (no expiry)
    int32_t Increment = 1;    // unique-id
    std::string Command;
    std::vector<std::string> Args;
};

const char kUsageText[] =
    "usage: ns-cli [options] get REMOTE-FILE        download (-o FILE, -o - for stdout)\n"
    "       ns-cli [options] version PRODUCT        print the server's client version\n"
    "       ns-cli [options] exec BONAME [NAME=VALUE...]   run a business object, print BORESULT\n"
    "       ns-cli [options] send COMMAND [DATA]    send a client message, print its reply DATA\n"
    "       ns-cli [options] listen [--json]        print every pushed message until interrupted\n"
    "       ns-cli [options] answer VALUE           answer every question with VALUE\n"
    "       ns-cli [options] lock NAME [SECONDS]    take (or renew) a named lock for SECONDS\n"
    "                                               (at most 2147483); absent or -1: no expiry\n"
    "       ns-cli [options] unlock NAME            give a named lock back\n"
    "       ns-cli [options] checklock NAME         print \"locked\" when another owner\n"
    "                                               holds NAME, else \"free\"\n"
    "       ns-cli [options] unique-id FIELD [INC]  reserve INC numbers (default 1) of a\n"
    "                                               counter, print the last of them\n"
    "       ns-cli [options] tables [--system]      print the server's table names\n"
    "       ns-cli --version                        print this program's version\n"
    "options:\n"
    "  --host H              server address or name (default 127.0.0.1)\n"
    "  --port N              server port (default 8000)\n"
    "  --user NAME           login name (default empty)\n"
    "  --password-stdin      read the login password from the first line of stdin\n"
    "  -o, --output FILE     get: where to write the file (default: its remote name; - stdout);\n"
    "                        it is written as FILE.part and renamed once complete\n"
    "  -C, --continue        get: go on from the FILE.part an interrupted get left\n"
    "  --block-size N        get: most bytes asked for per read (default 1048576; a server\n"
    "                        that sends less per read sets the size)\n"
    "  --bulk-packet-size N  not 0: pause 1 ms after each 8192-byte piece sent (default 0)\n"
    "  --timeout S           request time-out in seconds (default 20)\n"
    "  --wait block|loop     read replies directly (default) or through the main loop\n"
    "  --repeat N            get: download N times; send: send N messages\n"
    "  --interval MS         send: pause between repeated messages (default 0)\n"
    "  --count N             listen: stop after N messages; answer: after N questions\n"
    "  --json                listen, answer: one JSON object per line\n"
    "  --lock-id ID          sent at login: the server keeps this run's locks for ID after\n"
    "                        it ends (without it they end with the run)\n"
    "  --system              tables: include the server's own tables\n"
    "  --stamp               send: DATA is the send time; listen: add the receipt time\n"
    "                        (both in microseconds of the monotonic clock)\n"
    "  --quiet               no summary line\n"
    "exit codes: 0 done, 1 failed, 2 usage, 3 connection, 4 login, 5 refused by the server,\n"
    "            6 time-out\n";

[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << "ns-cli: " << problem << "\n" << kUsageText;
    std::exit(kUsage);
}

long Number(const std::string& flag, const std::string& text, long low, long high) {
    try {
        size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= low && value <= high) return value;
    } catch (const std::exception&) {
    }
    Usage(flag + ": expected a number from " + std::to_string(low) + " to " + std::to_string(high));
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) Usage(a + ": value missing");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsageText;
            std::exit(0);
        } else if (a == "--version") {
            std::cout << "ns-cli " << NS_PROJECT_VERSION << "\n";
            std::exit(0);
        } else if (a == "--host") {
            o.Host = value();
        } else if (a == "--port") {
            o.Port = int(Number(a, value(), 1, 65535));
        } else if (a == "--user") {
            o.User = value();
        } else if (a == "--password-stdin") {
            o.PasswordFromStdin = true;
        } else if (a == "--output" || a == "-o") {
            o.Output = value();
        } else if (a == "--continue" || a == "-C") {
            o.Continue = true;
        } else if (a == "--block-size") {
            o.BlockSize = int(Number(a, value(), 1, 64 << 20));
        } else if (a == "--bulk-packet-size") {
            o.BulkPacketSize = Number(a, value(), 0, 0x7FFFFFFF);
        } else if (a == "--timeout") {
            o.TimeOut = int(Number(a, value(), 0, 3600));
        } else if (a == "--wait") {
            const std::string mode = value();
            if (mode != "block" && mode != "loop") Usage("--wait: block or loop");
            o.Blocking = mode == "block";
        } else if (a == "--repeat") {
            o.Repeat = int(Number(a, value(), 1, 1000000));
        } else if (a == "--interval") {
            o.IntervalMs = int(Number(a, value(), 0, 3600000));
        } else if (a == "--count") {
            o.Count = Number(a, value(), 1, 0x7FFFFFFF);
        } else if (a == "--json") {
            o.Json = true;
        } else if (a == "--lock-id") {
            o.LockID = value();
        } else if (a == "--system") {
            o.SystemTables = true;
        } else if (a == "--stamp") {
            o.Stamp = true;
        } else if (a == "--quiet") {
            o.Quiet = true;
        } else if (a.size() > 1 && a[0] == '-' && o.Command.empty()) {
            Usage("unknown option " + a);
        } else if (o.Command.empty()) {
            o.Command = a;
        } else {
            o.Args.push_back(a);
        }
    }
    struct TArity {
        const char* Command;
        size_t Least;
        size_t Most;
    } const arities[] = {{"get", 1, 1},       {"version", 1, 1}, {"exec", 1, 1000},
                         {"send", 1, 2},      {"listen", 0, 0},  {"answer", 1, 1},
                         {"lock", 1, 2},      {"unlock", 1, 1},  {"checklock", 1, 1},
                         {"unique-id", 1, 2}, {"tables", 0, 0}};
    if (o.Command.empty()) Usage("name a command");
    if (o.Continue && (o.Command != "get" || o.Output == "-"))
        Usage("--continue: only for get into a file");
    for (const auto& arity : arities) {
        if (o.Command != arity.Command) continue;
        if (o.Args.size() < arity.Least || o.Args.size() > arity.Most)
            Usage(o.Command + ": wrong number of arguments");
        // LOCKTIME carries milliseconds in 32 bits: about 24.8 days at most.
        constexpr long kMaxLockSeconds = 0x7FFFFFFF / 1000;
        if (o.Command == "lock" && o.Args.size() > 1)
            o.LockSeconds = int32_t(Number("lock SECONDS", o.Args[1], -1, kMaxLockSeconds));
        if (o.Command == "unique-id" && o.Args.size() > 1)
            o.Increment = int32_t(Number("unique-id INC", o.Args[1], 1, 0x7FFFFFFF));
        return o;
    }
    Usage("unknown command " + o.Command);
}

// A failure with the exit code it stands for.
struct TFailure : std::runtime_error {
    TFailure(TExit code, const std::string& text) : std::runtime_error(text), Code(code) {}
    TExit Code;
};

// Sorts a failed request by its LastError.
[[noreturn]] void Fail(const ns::TSocketRequest& request) {
    const std::string& text = request.LastError;
    TExit code = kFailed;
    if (text.rfind("ErrorCode:", 0) == 0)
        code = kRefused;
    else if (text == "Error: Request Timeout" || text == "Error: Request to server is timed out")
        code = kTimeOut;
    else if (text.find("Connection to server lost") != std::string::npos ||
             text.find("disconnected client") != std::string::npos)
        code = kConnection;
    throw TFailure(code, text);
}

int64_t MonotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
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
            line = kind;
            for (const auto& [key, value] : fields)
                line += " " + key + "=" + ns::TerminalSafe(value);
            if (stamp_) line += " received=" + std::to_string(MonotonicMicros());
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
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
        constexpr int64_t kLarge = 1 << 20;
        if (!shown_ || total < kLarge) return;
        const int percent = static_cast<int>(current * 100 / total);
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%% %lld/%lld", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, ' ').c_str(), percent,
                     static_cast<long long>(current), static_cast<long long>(total));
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
    if (!request.ExecuteBO("Get_ClientVersion", &in, &out)) Fail(request);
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
    if (!request.ExecuteBO(o.Args[0], &in, &out)) Fail(request);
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
        if (!ok) Fail(request);
        if (!o.Quiet) std::cout << ns::TerminalSafe(Text(result)) << "\n";
    }
    return kOk;
}

int LockCommand(ns::TRequest& request, const TOptions& o) {
    const std::string& name = o.Args[0];
    switch (request.LockAnswer(name, o.LockSeconds)) {
        case ns::saYes:
            return kOk;
        case ns::saNo:
            throw TFailure(kRefused, "lock " + name + ": not granted");
        default:
            Fail(request);
    }
}

int UnlockCommand(ns::TRequest& request, const TOptions& o) {
    const std::string& name = o.Args[0];
    // A refusal without a text of its own is the server's plain "no".
    request.LastError.clear();
    if (request.Unlock(name, 0)) return kOk;
    if (request.LastError.empty()) throw TFailure(kRefused, "unlock " + name + ": not held");
    Fail(request);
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
            Fail(request);
    }
}

int UniqueIdCommand(ns::TRequest& request, const TOptions& o) {
    int64_t value = 0;
    request.LastError.clear();
    if (request.TryGetUniqueID(o.Args[0], o.Increment, value)) {
        std::cout << value << "\n";
        return kOk;
    }
    if (request.LastError.empty()) throw TFailure(kFailed, "unique-id: the server sent no number");
    Fail(request);
}

int TablesCommand(ns::TRequest& request, const TOptions& o) {
    std::vector<std::string> names;
    request.LastError.clear();
    if (!request.TryGetTableNames(names, o.SystemTables)) {
        if (request.LastError.empty()) throw TFailure(kRefused, "tables: refused");
        Fail(request);
    }
    for (const std::string& name : names) std::cout << ns::TerminalSafe(name) << "\n";
    return kOk;
}

// listen and answer: prints every push until interrupted or --count pushes came.
int Listen(ns::TRequest& request, const TOptions& o, const std::string* answer) {
    TPrinter printer(o);
    long questions = 0;
    // answer counts the questions it answered, listen every push.
    auto done = [&] { return o.Count > 0 && (answer ? questions : printer.Printed()) >= o.Count; };
    auto counted = [&] {
        if (done()) ns::QuitMainLoop();
    };
    request.OnReceiveMsg = [&](ns::TSocketRequest&, ns::TNSThread*, const std::string& sender,
                               int32_t counter, const std::string& command, const ns::Variant& data,
                               const ns::Variant& dataEx) {
        printer.Print("BROADCAST", {{"sender", sender},
                                    {"counter", std::to_string(counter)},
                                    {"command", command},
                                    {"data", Text(data)},
                                    {"dataex", Text(dataEx)}});
        counted();
    };
    request.OnReceiveServerMsg = [&](ns::TSocketRequest&, ns::TNSThread*,
                                     const std::string& command, const ns::Variant& data) {
        printer.Print("SERVERMSG", {{"command", command}, {"data", Text(data)}});
        counted();
    };
    request.OnReceiveWaitMsg = [&](ns::TSocketRequest&, ns::TNSThread*, const std::string& sender,
                                   const std::string& command, const ns::Variant& data,
                                   ns::Variant& result) {
        if (answer) result = ns::Variant(*answer);
        printer.Print("WAMSG", {{"sender", sender}, {"command", command}, {"data", Text(data)}});
        ++questions;
        counted();
    };
    bool lost = false;
    request.OnDisconnected = [&](ns::TSocketRequest&) {
        lost = true;
        ns::QuitMainLoop();
    };
    ns::RunMainLoop();
    // The handlers refer to this frame; the request outlives it and disconnects later.
    request.OnReceiveMsg = nullptr;
    request.OnReceiveServerMsg = nullptr;
    request.OnReceiveWaitMsg = nullptr;
    request.OnDisconnected = nullptr;
    if (lost && !done()) throw TFailure(kConnection, "Error: Connection to server lost");
    return kOk;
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
    if (o.PasswordFromStdin) std::getline(std::cin, request.ConnectProp().Password);
    request.SetClientEngine(&engine);
    try {
        request.SetConnected(true);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        throw TFailure(
            text.find("login") != std::string::npos || text.find("Login") != std::string::npos
                ? kLogin
                : kConnection,
            text);
    }
    request.ConnectProp().Password.assign(request.ConnectProp().Password.size(), '\0');
    if (!request.Connected()) throw TFailure(kConnection, "not connected: " + request.LastError);

    if (o.Command == "get") return Get(request, o);
    if (o.Command == "version") return Version(request, o);
    if (o.Command == "exec") return Exec(request, o);
    if (o.Command == "send") return Send(request, o);
    if (o.Command == "listen") return Listen(request, o, nullptr);
    if (o.Command == "lock") return LockCommand(request, o);
    if (o.Command == "unlock") return UnlockCommand(request, o);
    if (o.Command == "checklock") return CheckLockCommand(request, o);
    if (o.Command == "unique-id") return UniqueIdCommand(request, o);
    if (o.Command == "tables") return TablesCommand(request, o);
    return Listen(request, o, &o.Args[0]);
}

void PrintError(const std::string& what) {
    // Line by line: the line breaks of an error text stay, whatever else it holds is made
    // safe (a server's texts travel in it).
    std::string text = what;
    for (auto& c : text)
        if (c == '\r') c = ' ';
    std::cerr << "ns-cli: ";
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        std::cerr << ns::TerminalSafe(text.substr(start, end - start));
        if (end == std::string::npos) break;
        std::cerr << "\n";
        start = end + 1;
    }
    std::cerr << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    try {
        return Run(options);
    } catch (const TFailure& e) {
        PrintError(e.what());
        return e.Code;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kFailed;
    }
}
