#pragma once
// One synchronous request's hold on its request object: the request lock for the scope's
// life, Busy while it runs and, from Enter on, this thread as the one running it. On every
// way out the scope runs the request's ending (clearing the awaited reply, the briefcase
// disconnect, resuming the keep-alive), then puts Busy and the running thread back as they
// were before the scope and lets go of the lock. Nothing of the request is touched after
// Busy is put back but that lock: a destructor may be waiting for Busy to clear.
//
// Scopes of one request object nest only on one thread (the login a request brings up runs
// inside it), so putting back what was there before is the enclosing request's state.
#include <atomic>
#include <functional>
#include <thread>

#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class NS_SCOPED_CAPABILITY TRequestScope {
public:
    // Takes lock, then sets busy.
    TRequestScope(RecursiveMutex& lock, std::atomic<bool>& busy,
                  std::atomic<std::thread::id>& runningThread) NS_ACQUIRE(lock);
    // End, unless End ran; an error of the ending is dropped here (the error leaving the
    // scope is the one to report).
    ~TRequestScope() NS_RELEASE();
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;

    // This thread runs the request from here on (a request it starts meanwhile is nested in
    // this one); Busy is set again, as a login run inside the scope put back its own.
    void Enter();
    // What the way out runs first, whichever way it is.
    void SetEnding(std::function<void()> ending) { ending_ = std::move(ending); }
    // The way out now: the ending, then Busy and the running thread put back and the lock
    // let go, also when the ending raises; its error then passes on.
    void End() NS_RELEASE();

private:
    // Lets go of the lock (End has it on every way out).
    void Leave();

    RecursiveMutex& lock_;
    std::atomic<bool>& busy_;
    std::atomic<std::thread::id>& runningThread_;
    bool busyBefore_ = false;
    std::thread::id threadBefore_{};
    std::function<void()> ending_;
    bool held_ = true;
};

}  // namespace ns
