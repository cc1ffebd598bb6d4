#pragma once
// A bounded busy wait for the work models' workers. When items come close together, a worker
// that looks for the next one for a few tens of microseconds before it sleeps saves both its
// own sleep and the thrower's wake-up call, the two dearest steps of a hand-over.
#include <chrono>
#include <thread>

namespace ns {

// How long an idle worker looks for work before it sleeps.
inline constexpr std::chrono::microseconds kWorkerSpin{50};

// Tells the CPU that this is a busy wait (the sibling hyper-thread gets the core meanwhile).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls ready until it answers true or budget has passed; returns its last answer. Gives the
// core away now and then: on a busy machine the thread it waits for may need it.
template <class Ready>
bool SpinFor(std::chrono::microseconds budget, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        if (i % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::yield();
        }
        CpuRelax();
    }
}

}  // namespace ns
