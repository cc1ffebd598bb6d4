#pragma once
// What the request asks of its keep-alive thread. The thread itself is started by the
// request while connected with a positive PingInterval; until it exists the request's
// slot for it stays empty and every call below is skipped.
#include <cstdint>

namespace ns {

class TnsPingThread {
public:
    virtual ~TnsPingThread() = default;
    // Something was received: the silence count restarts.
    virtual void ResetSilence() = 0;
    // The link is busy: the idle count restarts at the next tick.
    virtual void ResetIdle() = 0;
    virtual bool Enabled() const = 0;
    // Pauses (false) or resumes (true) counting; both counts restart from 0.
    virtual void SetEnabled(bool value) = 0;
    // Ends the thread's loop within one tick.
    virtual void Stop() = 0;
};

}  // namespace ns
