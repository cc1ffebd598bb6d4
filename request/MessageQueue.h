#pragma once
// The request's message queue while it is connected with doStreaming: a TMsgQueue
// (request/MsgQueue.h) made after a successful connect and let go at the next disconnect,
// held behind a leaf lock as the keep-alive is, so a thread that took a copy may still use
// it while the request lets it go; the last owner joins its worker.
#include <memory>

#include "request/MsgQueue.h"
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TSocketRequest;

class TMessageQueue {
public:
    TMessageQueue() = default;
    TMessageQueue(const TMessageQueue&) = delete;
    TMessageQueue& operator=(const TMessageQueue&) = delete;

    // A fresh queue bound to request; the one before is let go.
    void Start(TSocketRequest* request) NS_EXCLUDES(lock_);
    // Lets the queue go; its worker is joined outside the lock (by this call, or by the last
    // thread still holding a copy).
    void Stop() NS_EXCLUDES(lock_);
    // The queue, or none.
    std::shared_ptr<TMsgQueue> Current() const NS_EXCLUDES(lock_);
    // Stops the queue's work and drops what it holds; the queue stays for the next connect's
    // Start to replace.
    void Reset();

private:
    // A leaf: held only to read or swap the pointer.
    mutable Mutex lock_;
    std::shared_ptr<TMsgQueue> queue_ NS_GUARDED_BY(lock_);
};

}  // namespace ns
