#pragma once
// The request's named server lock settings. Only the settings live here for now; the
// renewal thread and the lock requests build on them.
#include <cstdint>
#include <string>

namespace ns {

class TServerLock {
public:
    explicit TServerLock(void* request) : request_(request) {}

    std::string LockID;  // sent as LOCKID at login when not empty
    int32_t Timeout = 0;
    int32_t Interval = 15;
    bool AutoRepeat = false;

    void CopyFrom(const TServerLock& source) {
        LockID = source.LockID;
        Timeout = source.Timeout;
        Interval = source.Interval;
        AutoRepeat = source.AutoRepeat;
    }
    void* Request() const { return request_; }

private:
    void* request_;
};

}  // namespace ns
