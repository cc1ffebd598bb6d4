/*
 * Deletes up to two files when SIGINT, SIGTERM or SIGHUP ends the process. The constructor
 * installs the handlers once, then disarms, copies both paths into static buffers and arms again.
 * Buffers and flag belong to the whole process, so a later object replaces an earlier one's paths,
 * and destroying either disarms both.
 */
#include "system/RemoveOnSignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace ns {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: written only while disarmed, so the handler never sees half a path.
char gPath[4096];
char gCompanion[4096];
std::atomic<bool> gArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnTerminationSignal(int signal) {
    const int savedErrno = errno;
    if (gArmed.exchange(false)) {
        ::unlink(gPath);
        if (gCompanion[0] != '\0') ::unlink(gCompanion);
    }
    // Ends the process the way the signal would have: the parent sees the real cause.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // The signal stays blocked until this handler returns, so the raised one takes effect only
    // then.
    errno = savedErrno;
    ::raise(signal);
}

void InstallHandlers() {
    for (const int signal : kSignals) {
        struct sigaction previous {};
        // A signal already ignored, as SIGHUP is under nohup, stays ignored.
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = OnTerminationSignal;
        sigemptyset(&action.sa_mask);
        // Keeps a second signal of another kind from interrupting the handler between the two
        // unlinks.
        for (const int other : kSignals) sigaddset(&action.sa_mask, other);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

TRemoveOnSignal::TRemoveOnSignal(const std::string& path, const std::string& companion) {
    static std::once_flag installed;
    std::call_once(installed, InstallHandlers);
    gArmed.store(false);
    // With its terminator a path of 4095 bytes just fits; a longer one leaves the object disarmed.
    if (path.size() >= sizeof gPath || companion.size() >= sizeof gCompanion) return;
    std::memcpy(gPath, path.c_str(), path.size() + 1);
    std::memcpy(gCompanion, companion.c_str(), companion.size() + 1);
    gArmed.store(true);
}

TRemoveOnSignal::~TRemoveOnSignal() {
    Disarm();
}

void TRemoveOnSignal::Disarm() {
    gArmed.store(false);
}

}  // namespace ns
