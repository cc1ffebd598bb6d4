#pragma once
// The per-connection message queue (doStreaming): a single-worker model bound to its
// request, alive from a successful connect to the next disconnect. Its worker sleeps on
// the model's condition until work comes or the queue is freed.
#include <memory>

#include "work/SingleWork.h"

namespace ns {

class TSocketRequest;

class TMsgQueue {
public:
    explicit TMsgQueue(TSocketRequest* request) : Request(request) { Work->Start(); }

    // Stops the work and drops what is queued.
    void ResetQueue() {
        Work->StopWork();
        Work->ClearQueue();
    }
    void ClearMessages() { Work->ClearQueue(); }

    const std::unique_ptr<TSingleWork> Work = std::make_unique<TSingleWork>();
    TSocketRequest* const Request;
};

}  // namespace ns
