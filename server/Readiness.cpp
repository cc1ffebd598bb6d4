/*
 * Reports the server's state to systemd through sd_notify, or does nothing when built without
 * NS_HAVE_SYSTEMD, so callers need no conditionals.
 */
#include "server/Readiness.h"

#ifdef NS_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ns {

#ifdef NS_HAVE_SYSTEMD
void NotifyReady(const std::string& status) {
    // The 0 keeps NOTIFY_SOCKET in the environment, which the later notifications need.
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}
void NotifyReloading() {
    sd_notify(0, "RELOADING=1");
}
void NotifyStopping() {
    sd_notify(0, "STOPPING=1");
}
#else
void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}
#endif

}  // namespace ns
