// ns-fetch: logs in to a request server with the engine and downloads one file, or asks
// for a product's client version. For demos, scripts and the download benchmark.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "encoding/NsErrors.h"
#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "fileclient/CheckedDownload.h"
#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "tools/TerminalText.h"
#include "transport/ClientSocketEngine.h"

namespace {

// Turns the command line into one login followed by either a timed download or a version query.
// main has the arguments parsed into a TOptions, whose initial values are the defaults, and passes
// it to Run, which connects and does the work. Bad arguments end the process with status 2 before
// a connection is tried; an exception out of Run is printed by main and gives status 1. The
// version goes to stdout, errors and the summary to stderr, so a script can capture the version
// alone.
struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = 8000;
    std::string User;
    bool PasswordFromStdin = false;
    int BlockSize = 8192;
    long BulkPacketSize = 40960;
    int TimeOut = 20;
    bool Blocking = true;
    std::string Output;
    std::string VersionOf;
    bool Quiet = false;
    int Repeat = 1;
    std::string Remote;
};

// The defaults quoted here are plain text, so a changed initial value in TOptions has to be
// repeated by hand.
const char kUsage[] =
    "usage: ns-fetch [options] REMOTE-FILE      download REMOTE-FILE\n"
    "       ns-fetch [options] --version-of PRODUCT   print the server's client version\n"
    "       ns-fetch --version                        print this program's version\n"
    "options:\n"
    "  --host H              server address or name (default 127.0.0.1)\n"
    "  --port N              server port (default 8000)\n"
    "  --user NAME           login name (default empty)\n"
    "  --password-stdin      read the login password from the first line of stdin\n"
    "  --output FILE         where to write the file (default: its remote name)\n"
    "  --block-size N        bytes asked for per read (default 8192)\n"
    "  --bulk-packet-size N  0 sends without the 1 ms pause per piece (default 40960)\n"
    "  --timeout S           request time-out in seconds (default 20)\n"
    "  --wait block|loop     read replies directly (default) or through the main loop\n"
    "  --repeat N            download the file N times over the one connection\n"
    "  --quiet               no summary line\n";

// Ends the process, so callers need no error path; noreturn also lets Number finish without a
// return after its call.
[[noreturn]] void Usage(const std::string& problem) {
    std::cerr << "ns-fetch: " << problem << "\n" << kUsage;
    std::exit(2);
}

// Takes the text only if stol used all of it: "12x" stops at 2 of 3 characters and is refused.
// Text without digits or too large for a long makes stol throw, and the empty handler leads to the
// same usage message.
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
        // Moves i onto the value, so the loop's own increment then steps past it. The next
        // argument is taken whatever it looks like: "--output --quiet" names a file "--quiet".
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) Usage(a + ": value missing");
            return args[++i];
        };
        if (a == "--version") {
            std::cout << "ns-fetch " << NS_PROJECT_VERSION << "\n";
            std::exit(0);
        }
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--host") {
            o.Host = value();
        } else if (a == "--port") {
            o.Port = int(Number(a, value(), 1, 65535));
        } else if (a == "--user") {
            o.User = value();
        } else if (a == "--password-stdin") {
            o.PasswordFromStdin = true;
        } else if (a == "--output") {
            o.Output = value();
        } else if (a == "--block-size") {
            o.BlockSize = int(Number(a, value(), 1, 64 << 20));
        } else if (a == "--bulk-packet-size") {
            // The upper bound is the largest value a 32-bit long holds, and it also fits the
            // uint32_t that Run casts to.
            o.BulkPacketSize = Number(a, value(), 0, 0x7FFFFFFF);
        } else if (a == "--timeout") {
            o.TimeOut = int(Number(a, value(), 0, 3600));
        } else if (a == "--wait") {
            const std::string mode = value();
            if (mode != "block" && mode != "loop") Usage("--wait: block or loop");
            o.Blocking = mode == "block";
        } else if (a == "--version-of") {
            o.VersionOf = value();
        } else if (a == "--repeat") {
            o.Repeat = int(Number(a, value(), 1, 1000000));
        } else if (a == "--quiet") {
            o.Quiet = true;
        } else if (a.rfind("--", 0) == 0) {
            // rfind from position 0 can match only at the very start, so a name such as "a--b"
            // still counts as a remote file.
            Usage("unknown option " + a);
        } else if (o.Remote.empty()) {
            o.Remote = a;
        } else {
            Usage("only one remote file at a time");
        }
    }
    // True when both are empty or both are set, so exactly one task must be named.
    if (o.Remote.empty() == o.VersionOf.empty())
        Usage("name a remote file or --version-of PRODUCT");
    return o;
}

int Run(const TOptions& o) {
    ns::InitMainThread();
    // Declared before the request that points to it: locals are destroyed in reverse, so the
    // engine outlives the request.
    ns::TClientSocketEngine engine;
    ns::TRequest request;
    request.SetTimeOut(o.TimeOut);
    request.SetBulkPacketSize(static_cast<uint32_t>(o.BulkPacketSize));
    ns::TRequestOptions options = request.Options();
    // Sets or clears this one flag and keeps the request's other options as they were.
    request.SetOptions(o.Blocking ? options + ns::doBlockOnRequest
                                  : options - ns::doBlockOnRequest);
    request.ConnectProp().Host = o.Host;
    request.ConnectProp().Port = static_cast<uint32_t>(o.Port);
    request.ConnectProp().UserName = o.User;
    if (o.PasswordFromStdin) std::getline(std::cin, request.ConnectProp().Password);
    request.SetClientEngine(&engine);
    request.SetConnected(true);
    // Done only after the login has used the password. Assigning the same length reuses the
    // string's storage, so the zeros land on the old characters.
    request.ConnectProp().Password.assign(request.ConnectProp().Password.size(), '\0');

    if (!o.VersionOf.empty()) {
        ns::TnsParams in;
        ns::TnsParams out;
        in.AddParam("USER", ns::Variant(o.VersionOf));
        // A false result becomes an exception carrying LastError, which main prints.
        if (!request.ExecuteBO("Get_ClientVersion", &in, &out))
            throw ns::Exception(request.LastError);
        std::cout << ns::TerminalSafe(out.ParamValue("SERVER_VERSION", ns::Variant("")).AsString())
                  << "\n";
        return 0;
    }

    // Started after the login, so the rate covers opening and copying the files but not
    // connecting.
    const auto start = std::chrono::steady_clock::now();
    int64_t bytes = 0;
    // Each round gets a new local stream and a new file client, both gone before the next round
    // opens the same output again; only the connection is shared.
    for (int round = 0; round < o.Repeat; ++round) {
        ns::TFileStream local(o.Output.empty() ? o.Remote : o.Output, ns::fmCreate);
        auto file = request.CreateFileClient();
        file->BlockSize = o.BlockSize;
        file->Open(o.Remote, ns::fmOpenRead | ns::fmShareDenyNone);
        bytes += ns::DownloadChecked(*file, local);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // bytes is the sum over the rounds: 50000000 bytes in 2 s print as 25.0 MB/s. A zero time
    // prints 0.0 instead of dividing by it.
    if (!o.Quiet)
        std::fprintf(stderr, "ns-fetch: %s: %lld bytes in %.3f s (%.1f MB/s)\n", o.Remote.c_str(),
                     static_cast<long long>(bytes), seconds,
                     seconds > 0 ? bytes / seconds / 1e6 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    try {
        return Run(options);
    } catch (const std::exception& e) {
        // Line by line: the line breaks of an error text stay, whatever else it holds is
        // made safe (a server's texts travel in it).
        std::string text = e.what();
        // TerminalSafe would show a carriage return as \x0D, so a CR LF line end would leave that
        // at the end of each line.
        for (auto& c : text)
            if (c == '\r') c = ' ';
        std::cerr << "ns-fetch: ";
        for (size_t start = 0;;) {
            const size_t end = text.find('\n', start);
            // On the last line end is npos, and substr cuts the oversized count down to what
            // remains.
            std::cerr << ns::TerminalSafe(text.substr(start, end - start));
            if (end == std::string::npos) break;
            std::cerr << "\n";
            start = end + 1;
        }
        std::cerr << "\n";
        return 1;
    }
}
