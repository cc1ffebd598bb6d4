#pragma once
// Tells systemd (Type=notify) where the server is: ready once it listens, reloading,
// stopping. Does nothing outside systemd or when built without libsystemd.
#include <string>

namespace ns {

void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();

}  // namespace ns
