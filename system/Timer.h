#pragma once
// Sleeping to a deadline on the steady clock, as close to it as the system allows. Each system
// has its implementation (TimerPosix.cpp, TimerWindows.cpp).
//
// A relative sleep ("sleep 1 ms") returns late by the time it took to call it plus the
// system's timer slack, and a pause repeated thousands of times adds that up. Sleeping to an
// absolute deadline taken when the pause began does not: on Linux clock_nanosleep with
// TIMER_ABSTIME on CLOCK_MONOTONIC (the steady clock's own), with the calling thread's timer
// slack lowered to 1 ns once; on Windows a high-resolution waitable timer of the thread
// (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10 1803 and later), else Sleep in whole
// milliseconds until the deadline has passed (no spin then: it would take the whole pause).
//
// Even so a wake-up comes some 20 to 60 us late, more on a busy machine. The last
// kSpinTail before the deadline are therefore spent reading the clock instead of asleep:
// a little processor time for a pause that ends when it should.
#include <chrono>

namespace ns {

using TSteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::microseconds kSpinTail{50};

// Returns once the steady clock has reached deadline, never before; at once when it has.
void SleepUntil(TSteadyTime deadline);

// SleepUntil(now + duration).
inline void SleepFor(std::chrono::steady_clock::duration duration) {
    SleepUntil(std::chrono::steady_clock::now() + duration);
}

}  // namespace ns
