#include "platform/MainLoop.h"

#include "platform/DispatchErrors.h"
#include "platform/MainLoopSystem.h"
#include "system/Mutex.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ns {

namespace {

// Serialises InitMainThread; gMainThread is written under it and published by
// gHaveMainThread, so readers take no lock.
Mutex gMainMutex;
std::thread::id gMainThread;
std::atomic<bool> gHaveMainThread{false};
std::atomic<bool> gQuitRequested{false};
// Threads blocked in a bounded wait or in the loop; wakes are only sent when there are any.
std::atomic<int> gBlockedWaiters{0};

struct BlockedWaiter {
    BlockedWaiter() { gBlockedWaiters.fetch_add(1); }
    ~BlockedWaiter() { gBlockedWaiters.fetch_sub(1); }
};

// Wakes turns of PumpWait on threads that cannot dispatch the main context.
Mutex gWakeMutex;
CondVar gWakeCv;
uint64_t gWakeGeneration NS_GUARDED_BY(gWakeMutex) = 0;

// True when the calling thread may dispatch the default context.
bool CanDispatch() {
    if (gHaveMainThread.load()) return IsMainThread();
    return true;  // no main thread set up: whoever acquires the context pumps it
}

uint64_t WakeGeneration() {
    MutexLock lock(gWakeMutex);
    return gWakeGeneration;
}

// Waits off the main thread until a WakeMainLoop after `seen` was taken, or maxMs.
void WaitForWake(uint64_t seen, int maxMs) {
    MutexLock lock(gWakeMutex);
    gWakeCv.WaitFor(lock, std::chrono::milliseconds(maxMs),
                    [seen]() NS_REQUIRES(gWakeMutex) { return gWakeGeneration != seen; });
}

void WakeEveryone() {
    {
        MutexLock lock(gWakeMutex);
        ++gWakeGeneration;
    }
    gWakeCv.SignalAll();
    loop::Wake();
}

thread_local std::exception_ptr tDispatchError;

}  // namespace

void StashDispatchError(std::exception_ptr error) {
    if (!tDispatchError) tDispatchError = std::move(error);
}

void RethrowDispatchError() {
    if (!tDispatchError) return;
    std::exception_ptr error = std::move(tDispatchError);
    tDispatchError = nullptr;
    std::rethrow_exception(error);
}

void InitMainThread() {
    MutexLock guard(gMainMutex);
    if (gHaveMainThread.load() && gMainThread == std::this_thread::get_id()) return;
    loop::AdoptMainThread();
    gMainThread = std::this_thread::get_id();
    gHaveMainThread.store(true);
}

bool HasMainThread() {
    return gHaveMainThread.load();
}

bool IsMainThread() {
    return gHaveMainThread.load() && gMainThread == std::this_thread::get_id();
}

void PostToMain(std::function<void()> fn) {
    loop::Post(std::move(fn));
}

bool PumpMessage() {
    if (!CanDispatch()) return false;
    const bool dispatched = loop::DispatchPending();
    RethrowDispatchError();
    return dispatched;
}

bool PumpWait(int durationMs, int sleepMs, std::function<bool()> stopCheck) {
    using Clock = std::chrono::steady_clock;
    if (durationMs <= 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(durationMs);
    const bool dispatch = CanDispatch();
    if (sleepMs < 0) sleepMs = 0;
    // Only the first pass dispatches without waiting: each later pass follows a bounded
    // iteration that has just dispatched whatever was ready, and a second look would cost
    // another poll for nothing.
    bool firstPass = true;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (dispatch && firstPass) PumpMessage();
        firstPass = false;
        if (stopCheck && stopCheck()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int waitMs =
            static_cast<int>(std::min<int64_t>(sleepMs, std::max<int64_t>(left.count(), 0)));
        {
            // Registered before the last look at the stop condition, so a wake sent after
            // that look is never missed.
            BlockedWaiter blocked;
            const uint64_t seen = dispatch ? 0 : WakeGeneration();
            if (stopCheck && stopCheck()) return true;
            if (dispatch) {
                loop::WaitAndDispatch(waitMs);
                RethrowDispatchError();
            } else {
                WaitForWake(seen, waitMs);
            }
        }
        if (stopCheck && stopCheck()) return true;
    }
    return false;
}

void RunOnMainAndWait(std::function<void()> fn) {
    if (!gHaveMainThread.load() || IsMainThread()) {
        fn();
        return;
    }
    // Shared, so the main thread never touches a promise the waiter has already dropped.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    PostToMain([&fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

struct TMainWaitToken::State {
    Mutex mutex;
    CondVar changed;
    bool cancelled NS_GUARDED_BY(mutex) = false;
    int running NS_GUARDED_BY(mutex) = 0;  // calls of this token running on the main thread
};

TMainWaitToken::TMainWaitToken() : state_(std::make_shared<State>()) {}

void TMainWaitToken::Cancel() {
    MutexLock lock(state_->mutex);
    state_->cancelled = true;
    state_->changed.SignalAll();
    // A running call is further up the main thread's own stack: it cannot be waited for.
    if (!IsMainThread())
        state_->changed.Wait(lock,
                             [this]() NS_REQUIRES(state_->mutex) { return state_->running == 0; });
}

bool TMainWaitToken::Cancelled() const {
    MutexLock lock(state_->mutex);
    return state_->cancelled;
}

bool RunOnMainAndWait(std::function<void()> fn, const TMainWaitToken& token) {
    std::shared_ptr<TMainWaitToken::State> state = token.state_;
    if (!gHaveMainThread.load() || IsMainThread()) {
        if (token.Cancelled()) return false;
        fn();
        return true;
    }
    struct Call {
        bool done = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    {
        MutexLock lock(state->mutex);
        if (state->cancelled) return false;
    }
    PostToMain([state, call, fn = std::move(fn)] {
        {
            MutexLock lock(state->mutex);
            if (state->cancelled) return;
            ++state->running;
        }
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            MutexLock lock(state->mutex);
            --state->running;
            call->done = true;
            call->error = error;
        }
        state->changed.SignalAll();
    });
    MutexLock lock(state->mutex);
    state->changed.Wait(lock,
                        [&]() NS_REQUIRES(state->mutex) { return call->done || state->cancelled; });
    if (!call->done) return false;
    if (call->error) std::rethrow_exception(call->error);
    return true;
}

void RunMainLoop() {
    if (!gHaveMainThread.load()) InitMainThread();
    while (!gQuitRequested.load()) {
        {
            BlockedWaiter blocked;
            if (gQuitRequested.load()) break;
            loop::WaitAndDispatch(-1);
        }
        if (gQuitRequested.load()) break;
        RethrowDispatchError();
    }
    gQuitRequested.store(false);
    RethrowDispatchError();
}

void QuitMainLoop() {
    gQuitRequested.store(true);
    WakeEveryone();
}

void WakeMainLoop() {
    if (gBlockedWaiters.load() > 0) WakeEveryone();
}

}  // namespace ns
