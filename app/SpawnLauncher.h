#pragma once
// Starts the client by executing its path directly (no shell), detached so that it outlives
// the updater and holds none of its files or pipes open (system/Process.h).
#include <cstdint>
#include <string>

#include "app/UpdaterView.h"
#include "system/Process.h"

namespace ns {

// Returns the child's process id, or -1 when it could not be started. The caller may
// reap it; the updater exits instead and leaves it to the system.
inline int64_t SpawnDetached(const std::string& path) {
    return StartDetached(path);
}

class TSpawnLauncher : public TProgramLauncher {
public:
    bool Start(const std::string& path) override { return SpawnDetached(path) > 0; }
};

}  // namespace ns
