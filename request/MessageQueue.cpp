#include "request/MessageQueue.h"

#include <utility>

namespace ns {

void TMessageQueue::Start(TSocketRequest* request) {
    auto queue = std::make_shared<TMsgQueue>(request);
    std::shared_ptr<TMsgQueue> old;
    {
        MutexLock lock(lock_);
        old.swap(queue_);
        queue_ = std::move(queue);
    }
}

void TMessageQueue::Stop() {
    std::shared_ptr<TMsgQueue> old;
    {
        MutexLock lock(lock_);
        old.swap(queue_);
    }
}

std::shared_ptr<TMsgQueue> TMessageQueue::Current() const {
    MutexLock lock(lock_);
    return queue_;
}

void TMessageQueue::Reset() {
    if (auto queue = Current()) {
        queue->ResetQueue();
        queue->ClearMessages();
    }
}

}  // namespace ns
