// request-server: the reference request server.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <sodium.h>

#include "encoding/MessageList.h"
#include "server/CommandLine.h"
#include "server/RequestServer.h"
#include "server/UserStore.h"

namespace {

// Reads one line from stdin without echoing it when stdin is a terminal.
std::string ReadPassword() {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "password: ");
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int HashPassword(const std::string& user) {
    if (!ns::TUserStore::ValidUserName(user)) {
        std::cerr << "request-server: a user name must not be empty nor hold ':' or control "
                     "characters\n";
        return 2;
    }
    std::string password = ReadPassword();
    const std::string hash = ns::TUserStore::HashPassword(password);
    sodium_memzero(password.data(), password.size());
    std::cout << user << ':' << hash << '\n';
    return 0;
}

int Serve(const ns::TServerConfig& config) {
    // Replies are built in blocks of up to the block limit and freed right after sending;
    // keeping some freed memory in the heap spares a page fault per page for every reply.
    // Not much more than a few blocks, though: what a burst took is given back.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Lists received by this process come from clients only.
    ns::SetMaxInflatedSize(config.MaxInflatedSize);

    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ns::TServerLog log;
    ns::TRequestServer server(config, log);
    server.Start();
    const std::string& address = server.Address();
    std::cout << "listening on "
              << (address.find(':') != std::string::npos ? "[" + address + "]" : address) << ':'
              << server.Port() << std::endl;
    log.Line("serving " +
             (config.Root.empty() ? std::string("no files") : "files from " + config.Root) +
             (config.UsersFile.empty() ? ", open logins" : ", users from " + config.UsersFile) +
             ", " + std::to_string(config.EffectiveThreads()) + " threads");

    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.Line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Clients learn why their links close; the notice goes out before the links do.
    if (signal == SIGTERM) server.Hub().ServerMessage("SHUTDOWN", ns::Variant::Null());
    server.Stop();
    log.Line("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const ns::TCommandLine command =
            ns::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        switch (command.Action) {
            case ns::TCommandLine::caHelp:
                std::cout << ns::UsageText();
                return 0;
            case ns::TCommandLine::caHashPassword:
                return HashPassword(command.HashUser);
            case ns::TCommandLine::caServe:
                return Serve(command.Config);
        }
    } catch (const ns::TConfigError& e) {
        std::cerr << "request-server: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "request-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
