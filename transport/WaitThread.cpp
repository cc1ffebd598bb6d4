#include "transport/WaitThread.h"

#include <chrono>
#include <thread>

#include "platform/MainLoop.h"
#include "system/Cleanup.h"

namespace ns {

namespace {

constexpr int kArmIdleMs = 50;
constexpr int kPumpStepMs = 10;
constexpr int kSleepStepMs = 5;
constexpr int kDestroyGraceMs = 50;

}  // namespace

TWaitThread::TWaitThread() = default;

// Lets go of what the arming thread still holds of lock_.
TWaitThread::~TWaitThread() NS_NO_THREAD_SAFETY_ANALYSIS {
    bool inUse = waiting_.load() || armed_.load();
    Abort();
    // A polling loop on another thread gets the time to see the abort.
    if (inUse) std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyGraceMs));
    while (lockDepth_ > 0) {
        --lockDepth_;
        lock_.Unlock();
    }
}

void TWaitThread::Signal() {
    // Without a registered waiter the wake signal stays untouched; pollers still see the changed
    // flags.
    if (wakeWaiters_.load() > 0) {
        wakePending_.store(true);
        wake_.Set();
    }
    WakeMainLoop();
}

void TWaitThread::DrainWake() {
    if (wakePending_.exchange(false)) wake_.Drain();
}

bool TWaitThread::Ended() const {
    return state_.load() != kStatePending || aborted_.load();
}

void TWaitThread::Step(int ms) {
    if (!ThreadWait) {
        PumpWait(ms, 1, [this] { return Ended(); });
        return;
    }
    // Sleep the step, but end it as soon as the wait ends; a wake-up that did not end the
    // wait does not shorten the step.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!Ended()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        EnterWakeWait();
        // Ended is checked again after registering: a release that came just before saw no waiter
        // and set no wake signal, so sleeping without this check would use up the whole step.
        const bool woken = !Ended() && wake_.Wait(static_cast<int>(left.count()));
        LeaveWakeWait();
        // A leftover signal is drained, or each further Wait would return at once and the loop
        // would spin.
        if (woken && !Ended()) DrainWake();
    }
}

bool TWaitThread::Arm() {
    while (waiting_.load() || armed_.load()) {
        if (ThreadWait)
            std::this_thread::sleep_for(std::chrono::milliseconds(kArmIdleMs));
        else
            PumpWait(kArmIdleMs, 1, [this] { return !waiting_.load() && !armed_.load(); });
    }
    lock_.Lock();
    ++lockDepth_;
    DrainWake();
    MutexLock guard(transition_);
    aborted_.store(false);
    state_.store(kStatePending);
    armed_.store(true);
    return true;
}

TWaitOutcome TWaitThread::WaitFor(int32_t timeOutMs) {
    if (lockDepth_ > 0) {
        --lockDepth_;
        lock_.Unlock();
    }
    if (timeOutMs != 0) timeOutMs_ = timeOutMs;
    {
        MutexLock guard(transition_);
        waiting_.store(true);
        armed_.store(false);
    }

    auto endOfWait = Cleanup([this] {
        MutexLock guard(transition_);
        waiting_.store(false);
        aborted_.store(false);
    });

    const int stepMs = ThreadWait ? kSleepStepMs : kPumpStepMs;
    const int32_t limit = timeOutMs_;
    const int32_t budget = (limit > 0 ? limit : 0) / stepMs + 1;
    int32_t step = 1;
    while (!Ended()) {
        Step(stepMs);
        ++step;
        if (limit > 0 && step >= budget) break;
    }
    // The time-out is judged first: a release in the step that spends the budget still
    // counts as a time-out.
    if (limit > 0 && step >= budget) return woTimedOut;
    if (aborted_.load()) return woAborted;
    return Outcome();
}

void TWaitThread::Release() {
    {
        MutexLock guard(transition_);
        if (waiting_.load()) {
            // State first: a blocking receive reads Outcome as soon as it sees Waiting drop.
            state_.store(kStateDone);
            waiting_.store(false);
        } else if (armed_.load()) {
            state_.store(kStateDone);
            aborted_.store(false);
        } else {
            return;
        }
    }
    Signal();
}

void TWaitThread::Disarm() {
    Abort();
    if (lockDepth_ > 0) {
        --lockDepth_;
        lock_.Unlock();
    }
}

void TWaitThread::Abort() {
    {
        MutexLock guard(transition_);
        aborted_.store(true);
        waiting_.store(false);
        armed_.store(false);
    }
    Signal();
}

void TWaitThread::BeginReceive() {
    DrainWake();
    MutexLock guard(transition_);
    state_.store(kStateReceiving);
    waiting_.store(true);
}

TWaitOutcome TWaitThread::Outcome() const {
    switch (state_.load()) {
        case kStateDone:
            return woDone;
        // An aborted receive still has this state, which is how a receive loop that aborts at its
        // time limit reports a time-out.
        case kStateReceiving:
            return woTimedOut;
        case 2:
            return woAborted;
        default:
            return woPending;
    }
}

}  // namespace ns
