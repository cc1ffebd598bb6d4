#pragma once
// The request's named server lock settings. LockID travels with the login; with AutoRepeat
// and a LockName, each login starts a renewal thread (request/ServerLockThread.h) that
// takes LockName at once and renews it every Interval seconds for Timeout seconds.
// Settings changed while connected take effect at the next login.
#include <cstdint>
#include <string>

#include "request/ServerLockThread.h"

namespace ns {

class TServerLock {
public:
    explicit TServerLock(void* request) : request_(request) {}

    std::string LockID;  // sent as LOCKID at login when not empty
    int32_t Timeout = 0;
    int32_t Interval = 15;
    bool AutoRepeat = false;
    std::string LockName;
    // The server refused a renewal or did not answer it: the lock may now be another's.
    // Raised once per login, on the main thread; not for a link that went down nor once a
    // disconnect or the request's destruction has stopped the thread. Read at login. The
    // handler may disconnect the request but must not destroy it.
    TServerLockThread::TLockLostEvent OnLockLost;

    // LockID names this request's own session on the server, so it stays; OnLockLost is
    // the holder's and stays too.
    void CopyFrom(const TServerLock& source) {
        Timeout = source.Timeout;
        Interval = source.Interval;
        AutoRepeat = source.AutoRepeat;
        LockName = source.LockName;
    }
    void* Request() const { return request_; }

private:
    void* request_;
};

}  // namespace ns
