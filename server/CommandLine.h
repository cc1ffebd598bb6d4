#pragma once
// The server's command line and its optional INI file.
#include <stdexcept>
#include <string>
#include <vector>

#include "server/Publish.h"
#include "server/ServerConfig.h"

namespace ns {

// A flag or INI value that cannot be used; the text says which and why.
class TConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be read at all (an unknown option, a missing value, a stray
// argument): the program points at --help.
class TCommandLineError : public TConfigError {
public:
    using TConfigError::TConfigError;
};

struct TCommandLine {
    enum TAction { caServe, caHelp, caHashPassword, caVersion, caCheckConfig, caPublish };
    TAction Action = caServe;
    TServerConfig Config;
    std::string HashUser;  // hash-password: the user the printed line is for
    TPublishOptions Publish;
};

// Flags override what the INI file given by --config says. Raises TConfigError, and
// TCommandLineError for a command line that cannot be read.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);
// Applies an INI file: [server] keys named like the flags, [versions] PRODUCT=VERSION.
// Relative paths in it are taken from the INI file's folder. Raises TConfigError.
void LoadConfigFile(const std::string& path, TServerConfig& config);
std::string UsageText();
// "request-server 1.0.0": the project's version.
std::string ProgramVersionText();
// "1.0.0".
const char* ProgramVersion();
// Refuses a version that clients could not record unchanged. Raises TConfigError.
void CheckRecordableVersion(const std::string& product, const std::string& version);

}  // namespace ns
