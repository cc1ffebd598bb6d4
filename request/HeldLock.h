#pragma once
// Takes over, for its scope, a lock the caller already took with TryLock, so that a lock
// tried rather than waited for is let go on every way out like one a MutexLock holds:
//
//     if (!sendLock_.TryLock()) return false;
//     THeldLock<Mutex> lock(sendLock_);
#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

template <typename M>
class NS_SCOPED_CAPABILITY THeldLock {
public:
    explicit THeldLock(M& mu) NS_REQUIRES(mu) : mu_(mu) {}
    ~THeldLock() NS_RELEASE() { mu_.Unlock(); }
    THeldLock(const THeldLock&) = delete;
    THeldLock& operator=(const THeldLock&) = delete;

private:
    M& mu_;
};

}  // namespace ns
