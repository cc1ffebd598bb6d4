#include "system/Timer.h"

#include <windows.h>

#include <cstdint>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace ns {
namespace {

// One timer per thread, closed when the thread ends; null where the system has no
// high-resolution timers.
class TThreadTimer {
public:
    TThreadTimer()
        : handle_(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS)) {}
    ~TThreadTimer() {
        if (handle_) ::CloseHandle(handle_);
    }
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

void SleepUntil(TSteadyTime deadline) {
    thread_local TThreadTimer timer;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        if (left <= kSpinTail) {
            while (std::chrono::steady_clock::now() < deadline) YieldProcessor();
            return;
        }
        if (timer.Get()) {
            LARGE_INTEGER due;
            // Negative: relative, in 100 ns units; woken kSpinTail early.
            due.QuadPart =
                -(std::chrono::duration_cast<std::chrono::nanoseconds>(left - kSpinTail).count() /
                      100 +
                  1);
            if (::SetWaitableTimer(timer.Get(), &due, 0, nullptr, nullptr, FALSE) &&
                ::WaitForSingleObject(timer.Get(), INFINITE) == WAIT_OBJECT_0) {
                continue;  // checked against the clock again
            }
        }
        // Without a high-resolution timer: whole milliseconds, late rather than early.
        const int64_t ms =
            (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
        ::Sleep(static_cast<DWORD>(ms));
    }
}

}  // namespace ns
