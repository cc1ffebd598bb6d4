/*
 * Turns signals into ordinary calls: the constructor blocks them, and Run waits for them one by
 * one on its caller's thread, so handlers need not be async-signal-safe.
 */
#include "server/SignalLoop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace ns {

namespace {

sigset_t SetOf(const std::map<int, std::function<void()>>& handlers, const std::vector<int>& stop) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& [signal, handler] : handlers) sigaddset(&set, signal);
    for (const int signal : stop) sigaddset(&set, signal);
    return set;
}

}  // namespace

TSignalLoop::TSignalLoop(std::map<int, std::function<void()>> handlers,
                         std::initializer_list<int> stop)
    : handlers_(std::move(handlers)), stop_(stop) {
    const sigset_t set = SetOf(handlers_, stop_);
    // Threads started later inherit this mask. A thread started earlier could still receive the
    // signals itself, past sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int TSignalLoop::Run() {
    const sigset_t set = SetOf(handlers_, stop_);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        // Checked first, so a signal that is both a stop and a handled one ends the loop without
        // its handler.
        if (std::find(stop_.begin(), stop_.end(), signal) != stop_.end()) return signal;
        const auto it = handlers_.find(signal);
        if (it != handlers_.end()) it->second();
    }
}

}  // namespace ns
