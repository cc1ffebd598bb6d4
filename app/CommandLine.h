#pragma once
// The updater's command line. Parsed before anything else runs, so that asking for help or
// a mistyped option neither opens a window nor touches a file.
#include <string>
#include <vector>

namespace ns {

enum class TUpdaterAction { Run, ShowHelp, ShowVersion, Refuse };

struct TUpdaterCommandLine {
    TUpdaterAction Action = TUpdaterAction::Run;
    bool Headless = false;
    std::string Error;  // with Refuse: what was wrong, one line
};

// args excludes the program name.
TUpdaterCommandLine ParseUpdaterCommandLine(const std::vector<std::string>& args);

std::string UpdaterUsage();
std::string UpdaterVersionText();

}  // namespace ns
