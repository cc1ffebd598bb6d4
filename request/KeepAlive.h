#pragma once
// The request's keep-alive while its link is up: the running keep-alive thread
// (request/PingThread.h) behind a leaf lock. The pointer is swapped out under the lock
// before the thread is stopped, and readers get shared copies, so a receive path that took
// one never reaches a freed thread.
#include <memory>

#include "request/PingThread.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TKeepAlive {
public:
    TKeepAlive() = default;
    // Stop.
    ~TKeepAlive();
    TKeepAlive(const TKeepAlive&) = delete;
    TKeepAlive& operator=(const TKeepAlive&) = delete;

    // ping becomes the running thread; one that ran before is stopped first.
    void Start(std::shared_ptr<TnsPingThread> ping) NS_EXCLUDES(lock_);
    // Stops the thread and waits for it, so that none of its handlers is left running. A
    // thread stopped by its own handler cannot wait for itself: it is kept aside and the
    // next Stop waits for it.
    void Stop() NS_EXCLUDES(lock_);
    // The running thread, or none.
    std::shared_ptr<TnsPingThread> Current() const NS_EXCLUDES(lock_);
    // Pauses (true) or resumes (false) the counting; returns whether it was paused before
    // (true when no thread runs).
    bool Hold(bool pause);
    // Something was received: the silence count restarts.
    void ResetSilence();

private:
    // A leaf: held only to read or swap the pointers.
    mutable Mutex lock_;
    std::shared_ptr<TnsPingThread> running_ NS_GUARDED_BY(lock_);
    // A thread that was stopped from inside its own handler, still on its way out.
    std::shared_ptr<TnsPingThread> stopped_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
