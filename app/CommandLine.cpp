/*
 * Turns the arguments into one action and a headless flag, and supplies the help and version
 * texts. The scan runs left to right over a result that starts as Run, so an empty argument list
 * means a normal update. Nothing is printed here: the caller prints the texts and picks the exit
 * status.
 */
#include "app/CommandLine.h"

#ifndef NS_PROJECT_VERSION
#error "NS_PROJECT_VERSION comes from the project's version in CMake"
#endif

namespace ns {

TUpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args) {
    TUpdaterCommandLine line;
    for (const std::string& arg : args) {
        if (arg == "--headless") {
            line.Headless = true;
        } else if (arg == "--help" || arg == "-h") {
            // The first request for information wins over anything after it.
            if (line.Action == TUpdaterAction::Run) line.Action = TUpdaterAction::ShowHelp;
        } else if (arg == "--version") {
            if (line.Action == TUpdaterAction::Run) line.Action = TUpdaterAction::ShowVersion;
        } else {
            // A refusal overrides an earlier help or version request and ends the scan: "--help
            // --foo" gives Refuse with "unknown option '--foo'". An empty argument has no leading
            // dash, so it is refused as unexpected.
            line.Action = TUpdaterAction::Refuse;
            line.Error = arg.starts_with("-") ? "unknown option '" + arg + "'"
                                              : "unexpected argument '" + arg + "'";
            return line;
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
           "  --help       show this help and exit\n"
           "  --version    show the program's version and exit\n"
           "\n"
           "Exit status: 0 when the client was started, 1 when the update failed,\n"
           "2 for a wrong command line.\n";
}

std::string UpdaterVersionText() {
    return std::string("lumox-updater ") + NS_PROJECT_VERSION + "\n";
}

}  // namespace ns
