#pragma once
// What each system's main loop gives platform/MainLoop.cpp, which keeps the contract of
// MainLoop.h (main thread, waits, calls run on the main thread) in one place. Implemented
// by MainLoopGlib.cpp and MainLoopWindows.cpp. Errors of dispatched calls are stashed
// (platform/DispatchErrors.h); the callers rethrow them.
#include <functional>

namespace ns::loop {

// Binds the system's loop to the calling thread, which becomes the main thread.
void AdoptMainThread();
// Queues fn for the main thread's next dispatch. Any thread.
void Post(std::function<void()> fn);
// One dispatch of what is pending, without blocking. On the thread that may dispatch.
// True when anything was dispatched.
bool DispatchPending();
// Waits up to maxMs (forever when negative) for something to dispatch and dispatches what
// became ready. Wake ends the wait early.
void WaitAndDispatch(int maxMs);
// Ends a WaitAndDispatch early. Any thread.
void Wake();

}  // namespace ns::loop
