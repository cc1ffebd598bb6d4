#pragma once
// The main thread's event loop: GLib's default main context, or on Windows the message
// queue of the thread that called InitMainThread. Socket events, posted calls and calls that
// other threads must run on the main thread are all dispatched here.
#include <functional>
#include <memory>

namespace ns {

// The calling thread becomes the main thread and takes ownership of the default context.
// Call once, early, from the thread that runs the loop; repeated calls from it are no-ops.
void InitMainThread();
// True on the thread that called InitMainThread.
bool IsMainThread();
// True once some thread has called InitMainThread.
bool HasMainThread();

// Queues fn to run on the main thread at its next dispatch. Safe from any thread.
void PostToMain(std::function<void()> fn);

// One non-blocking dispatch of what is pending on the main context (at most one event where
// GLib allows). Does nothing on a thread other than the main thread. True when something was
// dispatched, so that a caller can drain what is pending.
bool PumpMessage();

// Keeps the main context running for durationMs: dispatches pending events and, instead of
// sleeping sleepMs between dispatches, waits up to sleepMs for the next event (a
// WakeMainLoop ends that wait early). stopCheck, when given, is asked after each turn;
// returns true when it stopped the loop early. durationMs <= 0 pumps nothing. Off the main
// thread nothing is dispatched; the turns only wait (WakeMainLoop still ends them early).
bool PumpWait(int durationMs, int sleepMs, std::function<bool()> stopCheck = {});

// Runs fn on the main thread and waits until it has run; exceptions reach the caller.
// On the main thread (or when no main thread was set up) fn is called directly.
void RunOnMainAndWait(std::function<void()> fn);

// Lets a thread waiting in RunOnMainAndWait(fn, token) be released without the call: after
// Cancel the wait ends at once, and a call that has not started by then never runs. One
// token may serve many calls; once cancelled it stays so.
class TMainWaitToken {
public:
    TMainWaitToken();
    // Safe from any thread. Off the main thread it also waits for a call already running
    // there, so that the canceller may free what the call uses.
    void Cancel();
    bool Cancelled() const;

private:
    friend bool RunOnMainAndWait(std::function<void()> fn, const TMainWaitToken& token);
    struct State;
    std::shared_ptr<State> state_;
};

// As above, but the wait ends when token is cancelled: true when fn ran to its end, false
// when it was cancelled first. A call cancelled by the main thread itself while it runs goes
// on after the wait ended, so fn must own (or share) what it uses.
bool RunOnMainAndWait(std::function<void()> fn, const TMainWaitToken& token);

// Dispatches events until QuitMainLoop. A quit requested before the loop runs ends it at once.
void RunMainLoop();
void QuitMainLoop();

// Ends a blocking wait of the main thread (and of PumpWait turns on other threads) early.
// Safe from any thread.
void WakeMainLoop();

}  // namespace ns
