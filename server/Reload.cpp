/*
 * Reads the settings again from the command line and checks them in full before the dispatcher
 * sees any of them, so a refusal leaves the running settings untouched.
 */
#include "server/Reload.h"

#include "server/CommandLine.h"
#include "server/ConfigCheck.h"

namespace ns {

bool ReloadSettings(TRequestDispatcher& dispatcher, const std::vector<std::string>& args,
                    TServerLog& log) {
    // Declared outside the try because the code after it needs both. A TConfigError from either
    // step returns before the dispatcher is touched; other exceptions pass on to the caller.
    TCommandLine command;
    TCheckedConfig checked;
    try {
        command = ParseCommandLine(args);
        checked = CheckConfig(command.Config);
    } catch (const TConfigError& e) {
        log.Write(TLogLevel::Error,
                  std::string("reload refused, the old settings stay: ") + e.what());
        return false;
    }
    for (const std::string& warning : checked.Warnings) log.Warning(warning);
    // Limits, addresses and log settings are fixed for the process: a restart applies them.
    dispatcher.Reload(command.Config, checked.Users);
    log.Line("reloaded: serving " +
             (command.Config.Root.empty() ? std::string("no files")
                                          : "files from " + command.Config.Root) +
             (checked.Users ? ", users from " + command.Config.UsersFile : ", open logins") +
             "; versions " + VersionsText(checked.Versions));
    return true;
}

}  // namespace ns
