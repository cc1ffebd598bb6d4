#pragma once
// Starts the client by executing its path directly (no shell), in its own session with
// its standard streams on /dev/null, so it outlives the updater and holds none of the
// updater's pipes open.
#include <sys/types.h>

#include <string>

#include "app/UpdaterView.h"

namespace ns {

// Returns the child's process id, or -1 when it could not be started. The caller may
// reap it; the updater exits instead and leaves it to init.
pid_t SpawnDetached(const std::string& path);

class TSpawnLauncher : public TProgramLauncher {
public:
    bool Start(const std::string& path) override { return SpawnDetached(path) > 0; }
};

}  // namespace ns
