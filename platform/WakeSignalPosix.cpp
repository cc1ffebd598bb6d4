/*
 * Holds the signal as the counter of a non-blocking eventfd: Set adds one, which makes the
 * descriptor readable, Wait polls without consuming it, and Drain takes the counter back to zero.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/WakeSignal.h"

namespace ns {

TWakeSignal::TWakeSignal() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) handle_ = fd;
}

TWakeSignal::~TWakeSignal() {
    if (handle_ != kNoWakeHandle) ::close(handle_);
}

void TWakeSignal::Set() {
    if (handle_ == kNoWakeHandle) return;
    uint64_t one = 1;
    ssize_t rc = ::write(handle_, &one, sizeof one);
    (void)rc;  // a full counter is still readable, which is all that matters
}

void TWakeSignal::Drain() {
    if (handle_ == kNoWakeHandle) return;
    uint64_t value;
    // The first read returns the whole count and zeroes it; the next fails at once because the
    // descriptor is non-blocking, which ends the loop.
    while (::read(handle_, &value, sizeof value) > 0) {
    }
}

bool TWakeSignal::Wait(int timeoutMs) const {
    if (handle_ == kNoWakeHandle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    pollfd fd{handle_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&fd, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace ns
