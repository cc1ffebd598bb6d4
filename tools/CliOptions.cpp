/*
 * Turns the command line into a TCliCommandLine, or throws TUsageError with a line that tells the
 * user what is wrong. ScanArguments splits the words by the table kOptions. A first pass over the
 * result looks only for help and version, and a second gives each option to Apply and collects the
 * bare words as the command and its arguments. Checks that combine options with the command come
 * after that, because an option may stand on either side of the command. Options are applied in
 * scanned order, so the later of two that set the same field wins.
 */
#include "tools/CliOptions.h"

#include <charconv>

#include "system/ArgumentScan.h"

namespace ns {
namespace {

// Long name, short letter (0 for none) and whether a value must follow. A new option needs an
// entry here, a branch in Apply and a line in CliUsageText; nothing ties the three together.
constexpr TOptionForm kOptions[] = {
    {"help", 'h', TValueRule::None},         {"version", 0, TValueRule::None},
    {"host", 'H', TValueRule::Required},     {"port", 'p', TValueRule::Required},
    {"user", 'u', TValueRule::Required},     {"password-stdin", 0, TValueRule::None},
    {"output", 'o', TValueRule::Required},   {"continue", 'C', TValueRule::None},
    {"block-size", 0, TValueRule::Required}, {"bulk-packet-size", 0, TValueRule::Required},
    {"timeout", 't', TValueRule::Required},  {"wait", 0, TValueRule::Required},
    {"repeat", 0, TValueRule::Required},     {"interval", 0, TValueRule::Required},
    {"count", 'n', TValueRule::Required},    {"json", 0, TValueRule::None},
    {"lock-id", 0, TValueRule::Required},    {"hold", 0, TValueRule::None},
    {"system", 0, TValueRule::None},         {"stamp", 0, TValueRule::None},
    {"quiet", 'q', TValueRule::None},        {"verbose", 'v', TValueRule::None},
};

// Accepts text only if all of it is a number within low and high, both included. The name in what
// opens the error message, so callers pass the option or argument as the user knows it.
long Number(const std::string& what, const std::string& text, long low, long high) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so comparing ptr with end is what
    // refuses "12x". It skips no blanks and takes no plus sign, so " 5" and "+5" fail too. A
    // number too large for long is reported through ec.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw TUsageError(what + ": expected a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", got '" + text + "'");
    return value;
}

// How many arguments a command takes, not counting the command itself; both bounds are included.
struct TArity {
    const char* Command;
    size_t Least;
    size_t Most;
};

// Also the list of known commands: a name that is not here ends as an unknown command, whatever
// its arguments.
constexpr TArity kArities[] = {{"get", 1, 1},       {"version", 1, 1}, {"exec", 1, 1000},
                               {"send", 1, 2},      {"listen", 0, 0},  {"answer", 1, 1},
                               {"lock", 1, 2},      {"unlock", 1, 1},  {"checklock", 1, 1},
                               {"unique-id", 1, 2}, {"tables", 0, 0}};

// Copies one option into its field. An option that is in kOptions but has no branch here would be
// ignored without an error. Help and version have none because parsing returns before this step
// when either is present.
void Apply(const TScannedArgument& a, TCliOptions& o) {
    const std::string& v = a.Value;
    const std::string flag = "--" + a.Option;
    const std::string& n = a.Option;
    if (n == "host") {
        // May set the port as well. With "--host a:9000" applied before "--port 8001" the port is
        // 8001, and in the other order it is 9000.
        SetServerAddress(v, o);
    } else if (n == "port") {
        o.Port = int(Number(flag, v, 1, 65535));
    } else if (n == "user") {
        o.User = v;
    } else if (n == "password-stdin") {
        o.PasswordFromStdin = true;
    } else if (n == "output") {
        o.Output = v;
    } else if (n == "continue") {
        o.Continue = true;
    } else if (n == "block-size") {
        // The upper bound is 64 times 1048576, or 67108864 bytes, which fits the int it is
        // converted to. The other conversions in this chain rely on their bounds in the same way.
        o.BlockSize = int(Number(flag, v, 1, 64 << 20));
    } else if (n == "bulk-packet-size") {
        o.BulkPacketSize = Number(flag, v, 0, 0x7FFFFFFF);
    } else if (n == "timeout") {
        o.TimeOut = int(Number(flag, v, 0, 3600));
    } else if (n == "wait") {
        // Checked before the comparison below, which would otherwise take any misspelt mode for
        // loop.
        if (v != "block" && v != "loop") throw TUsageError("--wait: expected block or loop");
        o.Blocking = v == "block";
    } else if (n == "repeat") {
        o.Repeat = int(Number(flag, v, 1, 1000000));
    } else if (n == "interval") {
        o.IntervalMs = int(Number(flag, v, 0, 3600000));
    } else if (n == "count") {
        o.Count = Number(flag, v, 1, 0x7FFFFFFF);
    } else if (n == "json") {
        o.Json = true;
    } else if (n == "lock-id") {
        o.LockID = v;
    } else if (n == "hold") {
        o.Hold = true;
    } else if (n == "system") {
        o.SystemTables = true;
    } else if (n == "stamp") {
        o.Stamp = true;
    } else if (n == "quiet") {
        o.Quiet = true;
    } else if (n == "verbose") {
        o.Verbose = true;
    }
}

}  // namespace

// Splits an address into host and optional port. "[::1]:9000" gives "::1" and 9000, "a:9000" gives
// "a" and 9000, and "::1" is a host alone. Without a port o.Port keeps its value, so an earlier
// --port still holds.
void SetServerAddress(const std::string& text, TCliOptions& o) {
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // After the closing bracket there may be nothing or a colon. Anything else, such as
        // "[::1]9000", is refused, and so is a missing bracket.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
            throw TUsageError("--host: expected [ADDRESS]:PORT, got '" + text + "'");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        // One colon: HOST:PORT. More are an IPv6 address without a port.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Must come before the port test below, which calls text.back(): an empty text has an empty
    // host and is thrown out here. This also catches "[]" and ":9000".
    if (host.empty()) throw TUsageError("--host: the host is empty");
    o.Host = host;
    // The test for a final colon sends "a:" to Number with an empty port, which is an error, so
    // the forgotten number does not pass as the default port.
    if (!port.empty() || text.back() == ':') o.Port = int(Number("--host PORT", port, 1, 65535));
}

TCliCommandLine ParseCliCommandLine(const std::vector<std::string>& args) {
    TCliCommandLine line;
    TCliOptions& o = line.Options;
    const auto scanned = ScanArguments(args, kOptions);
    // Help and version win over anything else that is well-formed.
    for (const auto& a : scanned) {
        // Help is set without a condition and version only while nothing else is chosen, so help
        // wins in whichever order the two are given.
        if (a.Option == "help") line.Action = TCliAction::ShowHelp;
        if (a.Option == "version" && line.Action == TCliAction::Run)
            line.Action = TCliAction::ShowVersion;
    }
    // Returns before any value is checked, so "--port x --help" still shows the help, and the
    // options keep their defaults.
    if (line.Action != TCliAction::Run) return line;
    // An entry without an option name is a bare word. The first becomes the command and the rest
    // its arguments, in order.
    for (const auto& a : scanned) {
        if (!a.Option.empty())
            Apply(a, o);
        else if (o.Command.empty())
            o.Command = a.Value;
        else
            o.Args.push_back(a.Value);
    }
    if (o.Command.empty()) throw TUsageError("name a command");
    // An output of "-" means stdout, where no partial file is left to go on from.
    if (o.Continue && (o.Command != "get" || o.Output == "-"))
        throw TUsageError("--continue: only with get into a file");
    for (const auto& arity : kArities) {
        if (o.Command != arity.Command) continue;
        // Comes before the reads of o.Args[1] below, which test only whether a second argument is
        // there.
        if (o.Args.size() < arity.Least || o.Args.size() > arity.Most)
            throw TUsageError(o.Command + ": wrong number of arguments");
        // LOCKTIME carries milliseconds in 32 bits: about 24.8 days at most.
        constexpr long kMaxLockSeconds = 0x7FFFFFFF / 1000;
        // The second argument stays in o.Args as text, and its number goes to LockSeconds. The
        // highest value is 2147483647 / 1000 = 2147483 seconds, since one second more would not
        // fit in 32 bits as milliseconds. If it is absent, LockSeconds keeps its default.
        if (o.Command == "lock" && o.Args.size() > 1)
            o.LockSeconds = int32_t(Number("lock SECONDS", o.Args[1], -1, kMaxLockSeconds));
        if (o.Command == "unique-id" && o.Args.size() > 1)
            o.Increment = int32_t(Number("unique-id INC", o.Args[1], 1, 0x7FFFFFFF));
        if (o.Hold && o.Command != "lock") throw TUsageError("--hold: only with lock");
        if (o.Hold && !o.LockID.empty())
            throw TUsageError("--hold: not with --lock-id, which keeps the lock anyway");
        // The first matching entry ends the search, so the error after the loop is reached only by
        // a command that is not in the table.
        return line;
    }
    throw TUsageError("unknown command '" + o.Command + "'");
}

// Written by hand and not built from the tables, so the limits and exit codes quoted here must be
// changed together with kMaxLockSeconds and TCliExit.
std::string CliUsageText() {
    return "Usage: ns-cli [OPTION]... COMMAND [ARGUMENT]...\n"
           "Logs in to a request server and runs one command.\n"
           "\n"
           "Commands:\n"
           "  get REMOTE-FILE        download (-o FILE, -o - for stdout)\n"
           "  version PRODUCT        print the server's client version\n"
           "  exec BONAME [NAME=VALUE]...  run a business object, print BORESULT\n"
           "  send COMMAND [DATA]    send a client message, print its reply DATA\n"
           "  listen                 print every pushed message until interrupted\n"
           "  answer VALUE           answer every question with VALUE\n"
           "  lock NAME [SECONDS]    take (or renew) a named lock for SECONDS (at most\n"
           "                         2147483); absent or -1: no expiry\n"
           "  unlock NAME            give a named lock back\n"
           "  checklock NAME         print \"locked\" when another owner holds NAME, else\n"
           "                         \"free\"\n"
           "  unique-id FIELD [INC]  reserve INC numbers (default 1) of a counter, print\n"
           "                         the last of them\n"
           "  tables                 print the server's table names\n"
           "\n"
           "Options:\n"
           "  -H, --host HOST[:PORT]  server address or name (default 127.0.0.1);\n"
           "                         [ADDRESS]:PORT for IPv6\n"
           "  -p, --port N           server port (default 8000)\n"
           "  -u, --user NAME        login name (default empty)\n"
           "      --password-stdin   read the login password from the first line of stdin;\n"
           "                         on a terminal, prompt for it without echo\n"
           "  -o, --output FILE      get: where to write the file (default: its remote\n"
           "                         name; - for stdout); written as FILE.part and renamed\n"
           "                         once complete\n"
           "  -C, --continue         get: go on from the FILE.part an interrupted get left\n"
           "      --block-size N     get: most bytes asked for per read (default 1048576;\n"
           "                         a server that sends less per read sets the size)\n"
           "      --bulk-packet-size N  not 0: pause 1 ms after each 8192-byte piece sent\n"
           "                         (default 0)\n"
           "  -t, --timeout S        seconds to wait for each answer (default 20)\n"
           "      --wait MODE        block: read replies directly (default); loop: through\n"
           "                         the main loop\n"
           "      --repeat N         get: download N times; send: send N messages\n"
           "      --interval MS      send: pause between repeated messages (default 0)\n"
           "  -n, --count N          listen: stop after N messages; answer: after N\n"
           "                         questions\n"
           "      --json             listen, answer: one JSON object per line\n"
           "      --lock-id ID       sent at login: the server keeps this run's locks for\n"
           "                         ID after it ends (without it they end with the run)\n"
           "      --hold             lock: keep the lock, renewed at half its time, until\n"
           "                         interrupted (Ctrl-C)\n"
           "      --system           tables: include the server's own tables\n"
           "      --stamp            send: DATA is the send time; listen: add the receipt\n"
           "                         time (both in microseconds of the monotonic clock)\n"
           "  -q, --quiet            no summary line\n"
           "  -v, --verbose          with an error, the engine's own text as well\n"
           "  -h, --help             show this help and exit\n"
           "      --version          show the program's version and exit\n"
           "\n"
           "Options may come before or after the command; \"--\" ends them, so that an\n"
           "argument may start with a dash.\n"
           "\n"
           "Exit status:\n"
           "  0  done\n"
           "  1  failed (a local file, a broken download)\n"
           "  2  wrong command line\n"
           "  3  no connection, or the connection was lost\n"
           "  4  login refused\n"
           "  5  refused by the server\n"
           "  6  time-out: the server did not answer in time\n";
}

}  // namespace ns
