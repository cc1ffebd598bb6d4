#pragma once
// Where the updater finds its files: everything lives beside its own executable.
#include <string>

namespace ns {

inline constexpr const char* kConfigFileName = "CliConfig.ini";
inline constexpr const char* kClientFileName = "lumox.exe";

// Folder of the running executable with its trailing separator.
std::string ExecutableFolder();

}  // namespace ns
