// request-server: the reference request server.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "encoding/MessageList.h"
#include "server/BusinessObjectLibrary.h"
#include "server/CommandLine.h"
#include "server/ConfigCheck.h"
#include "server/DatabaseLock.h"
#include "server/DatabaseReleases.h"
#include "server/DatabaseUri.h"
#include "server/MetricsEndpoint.h"
#include "server/Publish.h"
#include "server/Readiness.h"
#include "server/ReleaseCommands.h"
#include "server/Reload.h"
#include "server/RequestServer.h"
#include "server/Services.h"
#include "server/SignalLoop.h"
#include "server/UserStore.h"
#include "system/ArgumentScan.h"

namespace {

// Reads one line from stdin without echoing it when stdin is a terminal.
std::string ReadPassword() {
    termios saved{};
    // When input is piped, both the prompt and the echo handling are skipped and the line is
    // simply read.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to stderr, which leaves stdout with nothing but the user line that
        // HashPassword prints.
        std::fprintf(stderr, "password: ");
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // getline removes only the line feed, so input with CRLF line ends would otherwise put a
    // carriage return into the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int HashPassword(const std::string& user) {
    // Tested before the password is asked for. The output line separates name and hash with ':',
    // so a name holding one could not be told apart from the hash.
    if (!ns::TUserStore::ValidUserName(user)) {
        std::cerr << "request-server: a user name must not be empty nor hold ':' or control "
                     "characters\n";
        return 2;
    }
    std::string password = ReadPassword();
    const std::string hash = ns::TUserStore::HashPassword(password);
    // Overwrites the password's characters once the hash exists; unlike a plain memset, this call
    // is not dropped by the optimizer.
    sodium_memzero(password.data(), password.size());
    std::cout << user << ':' << hash << '\n';
    return 0;
}

void SetUpLog(const ns::TServerConfig& config, ns::TServerLog& log) {
    ns::TLogLevel level = ns::TLogLevel::Info;
    ns::TServerLog::ParseLevel(config.LogLevel, level);
    log.SetLevel(level);
    log.SetJson(config.LogFormat == "json");
    if (!config.LogFile.empty()) {
        // A log file that cannot be opened is reported as a configuration error, so main ends with
        // status 2 rather than 1.
        try {
            log.OpenFile(config.LogFile);
        } catch (const std::runtime_error& e) {
            throw ns::TConfigError(e.what());
        }
    }
}

int CheckConfigOnly(const ns::TServerConfig& config) {
    const ns::TCheckedConfig checked = ns::CheckConfig(config);
    ns::CheckDatabase(config);
    for (const std::string& warning : checked.Warnings)
        std::cerr << "request-server: warning: " << warning << "\n";
    // Only a warning: the configuration of a running server is checked before a reload.
    const std::string databaseInUse = ns::TDatabaseLock::Problem(config.DatabasePath);
    if (!databaseInUse.empty()) std::cerr << "request-server: warning: " << databaseInUse << "\n";
    if (ns::IsPostgresUri(config.DatabasePath))
        std::cout << ns::CheckPostgresDatabase(config.DatabasePath) << "\n";
    std::cout << "config ok; versions " << ns::VersionsText(checked.Versions) << "\n";
    for (const std::string& line : ns::VersionSourceLines(checked))
        std::cout << "  version " << line << "\n";
    return 0;
}

int Serve(const ns::TServerConfig& config, const std::vector<std::string>& args) {
    // Replies are built in blocks of up to the block limit and freed right after sending;
    // keeping some freed memory in the heap spares a page fault per page for every reply.
    // Not much more than a few blocks, though: what a burst took is given back.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Lists received by this process come from clients only.
    ns::SetMaxInflatedSize(config.MaxInflatedSize);

    ns::TServerLog log;
    SetUpLog(config, log);
    const ns::TCheckedConfig checked = ns::CheckConfig(config);
    for (const std::string& warning : checked.Warnings) log.Warning(warning);

    // Created before any thread starts, so that only its sigwait sees these signals.
    std::unique_ptr<ns::TRequestServer> server;
    ns::TSignalLoop signals(
        {{SIGHUP,
          [&] {
              ns::NotifyReloading();
              ns::ReloadSettings(server->Dispatcher(), args, log);
              ns::NotifyReady("reloaded");
          }},
         {SIGUSR1,
          [&] {
              if (!log.Reopen()) log.Warning("cannot reopen the log file; writing to the old one");
              log.Line("log file reopened");
          }}},
        {SIGINT, SIGTERM});
    ::signal(SIGPIPE, SIG_IGN);

    // Before anything opens the database: one that cannot be kept there, or that a second
    // server holds, stops the start here with the reason.
    ns::CheckDatabase(config);
    const ns::TDatabaseLock databaseLock = ns::TDatabaseLock::Take(config.DatabasePath);
    server = std::make_unique<ns::TRequestServer>(config, log);
    for (const std::string& library : config.BusinessObjectLibraries) {
        ns::LoadBusinessObjectLibrary(library, server->Dispatcher().BusinessObjects());
        log.Line("business objects loaded from " + library);
    }
    std::string instance;
    if (!ns::IsPostgresUri(config.DatabasePath)) {
        // A local database that does not open fails the start, not the first client's
        // request.
        const std::string databaseProblem = server->Dispatcher().Services().Open();
        if (!databaseProblem.empty()) {
            // stderr gets it from main; a log file would not.
            if (!config.LogFile.empty()) log.Write(ns::TLogLevel::Error, databaseProblem);
            throw ns::TConfigError(databaseProblem);
        }
        log.Line("database " + config.DatabasePath);
        server->Start();
        instance = ns::DefaultInstanceName(config, server->Port());
    } else {
        server->Start();
        // The port is known now: it names the instance unless --instance does.
        instance = ns::DefaultInstanceName(config, server->Port());
        server->Dispatcher().Services().SetInstanceName(instance);
        // An instance of a cluster serves while PostgreSQL is away and reconnects; the database
        // services refuse meanwhile.
        const std::string databaseProblem = server->Dispatcher().Services().Open();
        if (databaseProblem.empty())
            log.Line("database " + ns::RedactedUri(config.DatabasePath));
        else
            log.Warning(databaseProblem + "; the database services refuse until it can be opened");
    }
    log.Line("instance " + instance);
    server->Dispatcher().Metrics().SetInstance(instance);
    std::unique_ptr<ns::TMetricsEndpoint> metrics;
    if (!config.MetricsAddress.empty()) {
        ns::TRequestServer* served = server.get();
        ns::TMetricsLimits limits;
        limits.MaxConnections = config.MetricsMaxConnections;
        metrics = std::make_unique<ns::TMetricsEndpoint>(
            config.MetricsAddress,
            [served] {
                return served->Dispatcher().Metrics().Render(
                    static_cast<int64_t>(served->ConnectionCount()));
            },
            limits,
            [served] {
                if (!served->Listening()) return std::string("not listening");
                const std::string problem = served->Dispatcher().Services().Health();
                return problem.empty() ? problem : "database: " + problem;
            });
        log.Line("metrics on http://" +
                 config.MetricsAddress.substr(0, config.MetricsAddress.rfind(':')) + ":" +
                 std::to_string(metrics->Port()) + "/metrics (health at /health)");
    }
    const std::string& address = server->Address();
    std::cout << "listening on "
              << (address.find(':') != std::string::npos ? "[" + address + "]" : address) << ':'
              << server->Port() << std::endl;
    log.Line("serving " +
             (config.Root.empty() ? std::string("no files") : "files from " + config.Root) +
             (config.UsersFile.empty() ? ", open logins" : ", users from " + config.UsersFile) +
             (config.AnonymousUpdates && !config.UsersFile.empty() ? ", anonymous updates" : "") +
             ", " + std::to_string(config.EffectiveThreads()) + " threads");
    log.Line("versions served: " + ns::VersionsText(checked.Versions));
    ns::NotifyReady("listening on port " + std::to_string(server->Port()));

    const int signal = signals.Run();
    ns::NotifyStopping();
    log.Line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    metrics.reset();
    // Clients learn why their links close; the notice goes out before the links do.
    if (signal == SIGTERM) server->Hub().ShutdownNotice();
    server->Stop();
    log.Line("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (const std::optional<int> status = ns::RunReleaseCommand(args, std::cout, std::cerr))
            return *status;
        const ns::TCommandLine command = ns::ParseCommandLine(args);
        switch (command.Action) {
            case ns::TCommandLine::caHelp:
                std::cout << ns::UsageText();
                return 0;
            case ns::TCommandLine::caHashPassword:
                return HashPassword(command.HashUser);
            case ns::TCommandLine::caVersion:
                std::cout << ns::ProgramVersionText();
                return 0;
            case ns::TCommandLine::caCheckConfig:
                return CheckConfigOnly(command.Config);
            case ns::TCommandLine::caPublish:
                ns::Publish(command.Publish, std::cout, ns::RecordRelease);
                return 0;
            case ns::TCommandLine::caServe:
                return Serve(command.Config, args);
        }
    } catch (const ns::TCommandLineError& e) {
        std::cerr << ns::UsageErrorText("request-server", e.what());
        return 2;
    } catch (const ns::TConfigError& e) {
        std::cerr << "request-server: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "request-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
