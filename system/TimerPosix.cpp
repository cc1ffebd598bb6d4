#include "system/Timer.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace ns {

namespace {

// Reads the clock until deadline; the processor is told it waits.
void SpinUntil(TSteadyTime deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

#ifdef __linux__
void SleepUntil(TSteadyTime deadline) {
    // The default slack of 50 us would be added to every wake-up; lowered once per thread,
    // which keeps it for its other sleeps too.
    thread_local const bool slackLowered = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slackLowered;
    // The steady clock of libstdc++ and libc++ on Linux reads CLOCK_MONOTONIC: its time
    // points are that clock's.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (deadline - kSpinTail).time_since_epoch())
                           .count();
    if (ns > 0) {
        timespec at{};
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    SpinUntil(deadline);
}
#else
void SleepUntil(TSteadyTime deadline) {
    std::this_thread::sleep_until(deadline - kSpinTail);
    SpinUntil(deadline);
}
#endif

}  // namespace ns
