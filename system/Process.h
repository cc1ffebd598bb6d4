#pragma once
// The running program and the programs it starts. Each system has its implementation
// (ProcessPosix.cpp, ProcessWindows.cpp); paths are UTF-8.
#include <cstdint>
#include <string>

namespace ns {

// Full path of the running program's executable; empty when the system cannot tell.
std::string ExecutablePath();

// Starts the program at path by itself (no shell, no arguments), detached so that it outlives
// this one: its own session or process group, its standard streams on the null device, none
// of this process's files open. Returns its process id, or -1 when it could not be started.
int64_t StartDetached(const std::string& path);

}  // namespace ns
