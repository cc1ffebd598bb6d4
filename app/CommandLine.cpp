#include "app/CommandLine.h"

#include "system/ArgumentScan.h"

#ifndef NS_PROJECT_VERSION
#error "NS_PROJECT_VERSION comes from the project's version in CMake"
#endif

namespace ns {

namespace {

constexpr TOptionForm kOptions[] = {
    {"headless", 0, TValueRule::None},
    {"help", 'h', TValueRule::None},
    {"version", 0, TValueRule::None},
};

}  // namespace

TUpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args) {
    TUpdaterCommandLine line;
    std::vector<TScannedArgument> scanned;
    try {
        scanned = ScanArguments(args, kOptions);
    } catch (const TUsageError& e) {
        line.Action = TUpdaterAction::Refuse;
        line.Error = e.what();
        return line;
    }
    for (const auto& arg : scanned) {
        if (arg.Option.empty()) {
            line.Action = TUpdaterAction::Refuse;
            line.Error = "unexpected argument '" + arg.Value + "'";
            return line;
        }
    }
    for (const auto& arg : scanned) {
        if (arg.Option == "headless") {
            line.Headless = true;
        } else if (arg.Option == "help") {
            // The first request for information wins over anything after it.
            if (line.Action == TUpdaterAction::Run) line.Action = TUpdaterAction::ShowHelp;
        } else if (arg.Option == "version") {
            if (line.Action == TUpdaterAction::Run) line.Action = TUpdaterAction::ShowVersion;
        }
    }
    return line;
}

std::string UpdaterUsage() {
    return "Usage: lumox-updater [--headless]\n"
           "\n"
           "Keeps the Lumox client up to date, then starts it. Reads CliConfig.ini beside\n"
           "the program (section [Application]: \"Server Ip\", \"Version\"), asks the update\n"
           "server for the client version and, when it differs from the recorded one,\n"
           "downloads lumox.exe beside the program and records the new version.\n"
           "\n"
           "Options:\n"
           "  --headless   no window: status on standard output, errors on standard error\n"
           "  -h, --help   show this help and exit\n"
           "  --version    show the program's version and exit\n"
           "\n"
           "Exit status: 0 when the client was started, 1 when the update failed,\n"
           "2 for a wrong command line.\n";
}

std::string UpdaterVersionText() {
    return std::string("lumox-updater ") + NS_PROJECT_VERSION + "\n";
}

}  // namespace ns
