#pragma once
// The wait object: how a caller waits for something that arrives through the main loop (a
// connect completing, the reply to a request) while the loop keeps running. Another party
// ends the wait with Release or Abort, from any thread.
//
// Arm and its WaitFor run on one thread. Release, Abort and Cancel may come from any
// thread; whatever the releasing thread wrote before Release is visible to the waiter once
// it sees the wait end.
#include <atomic>
#include <cstdint>

#include "encoding/Object.h"
#include "platform/WakeSignal.h"
#include "system/Mutex.h"

namespace ns {

enum TWaitOutcome : int { woDone = 0, woTimedOut = 1, woAborted = 2, woPending = 3 };

class TWaitThread : public TObject {
public:
    // State values.
    static constexpr uint8_t kStateDone = 0;
    static constexpr uint8_t kStateReceiving = 1;
    static constexpr uint8_t kStatePending = 3;

    TWaitThread();
    // Aborts a wait in progress and gives its poller time to notice.
    ~TWaitThread() override;
    TWaitThread(const TWaitThread&) = delete;
    TWaitThread& operator=(const TWaitThread&) = delete;

    // Prepares one wait; waits first while another wait on this object is in progress.
    // The arming thread holds lock_ from here until its WaitFor starts waiting.
    bool Arm() NS_NO_THREAD_SAFETY_ANALYSIS;  // lock_ stays held after it returns
    // Waits until released, aborted or timed out. timeOutMs 0 keeps the stored limit; a
    // stored limit <= 0 means none.
    TWaitOutcome WaitFor(int32_t timeOutMs) NS_NO_THREAD_SAFETY_ANALYSIS;  // lets go of Arm's lock_
    void Release();
    void Abort();
    void Cancel() { Abort(); }
    // Ends an Arm that no WaitFor will follow (the send failed): aborts the wait, and the
    // arming thread lets go of the level of lock_ that Arm took, so that the next Arm of
    // another thread does not wait for ever. Cancel alone leaves the level held.
    void Disarm() NS_NO_THREAD_SAFETY_ANALYSIS;  // lets go of Arm's lock_

    // Marks a blocking receive as running (its loop polls Waiting()).
    void BeginReceive();
    TWaitOutcome Outcome() const;

    bool Waiting() const { return waiting_.load(); }
    bool Armed() const { return armed_.load(); }
    bool Aborted() const { return aborted_.load(); }
    uint8_t State() const { return state_.load(); }
    int32_t TimeOutMs() const { return timeOutMs_; }

    // Waiting steps only sleep when set; they keep the main loop running when clear.
    bool ThreadWait = false;

    // Set by a Release or Abort since the last Arm/BeginReceive; a socket wait can include
    // it to end early.
    const TWakeSignal& Wake() const { return wake_; }
    // Bracket a wait on Wake(): a Release or Abort in between sets it (and only then, so an
    // ended wait costs no system call).
    void EnterWakeWait() { wakeWaiters_.fetch_add(1); }
    void LeaveWakeWait() { wakeWaiters_.fetch_sub(1); }

private:
    void Signal();
    void DrainWake();
    // One waiting step of at most ms: ends early when the wait is released or aborted.
    void Step(int ms);
    bool Ended() const;

    // Every change of waiting_, armed_, aborted_ and state_ happens under transition_, so a
    // Release judges and ends one wait in one step: a releasing thread paused half-way can
    // neither miss a wait that was just taking over from its Arm nor end the next one.
    // Readers poll the atomics without it. A leaf lock.
    Mutex transition_;
    std::atomic<bool> waiting_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> aborted_{false};
    int32_t timeOutMs_ = 0;
    std::atomic<uint8_t> state_{kStateDone};
    // Held by the arming thread from Arm until its WaitFor starts waiting, so a second
    // Arm waits for the first wait; the request's send happens under it (send lock and
    // socket lock inside). Never held while waiting. Re-entrant: a send that connects first
    // (doAutoConnect) arms again, for its login, while its own Arm holds it; each WaitFor
    // lets go of one level.
    RecursiveMutex lock_;
    // Levels of lock_ held by the arming thread (only that thread touches it).
    int lockDepth_ = 0;
    TWakeSignal wake_;
    std::atomic<int> wakeWaiters_{0};
    std::atomic<bool> wakePending_{false};
};

}  // namespace ns
