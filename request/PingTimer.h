#pragma once
// The clock behind every keep-alive of the process: one thread sleeps until the next tick of
// any of them, and handler threads run the ticks that call out (a ping, a time-out). A link
// waiting for its next tick costs no thread of its own.
//
// - Each entry keeps its own grid of deadlines; a deadline is served at most kLateness after
//   it, so deadlines that close together share one wake-up.
// - What a tick's handlers can do at once (a ping the socket takes straight away) the timer
//   thread does itself, so the common tick costs no hand-over to another thread.
// - A handler may block (a ping behind a long packet, a time-out waiting for the main thread)
//   without holding up any other entry: a handler that is not done within kLateness gets a
//   new thread to serve the entries queued behind it.
// - An entry is never served by two threads at once.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "system/Mutex.h"
#include "system/ThreadAnnotations.h"

namespace ns {

class TPingTimer {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr auto kLateness = std::chrono::milliseconds(20);

    enum class TStep {
        Sleep,   // until the entry's deadline
        Handle,  // run its handlers on a handler thread
        Finish,  // leave the timer for good
    };

    // One client of the timer. Its steps run one at a time, each with no lock of its own held
    // by the timer except where noted.
    class TEntry {
    public:
        virtual ~TEntry() = default;

    protected:
        friend class TPingTimer;
        // On the timer thread, under the timer's lock: the deadline has passed. A Sleep sets
        // the next deadline.
        virtual TStep OnDeadline(TClock::time_point now) = 0;
        // On the timer thread, no lock held, after an OnDeadline that asked for Handle: the
        // handlers' work when it can be done without waiting. Handle passes the rest to a
        // handler thread, which runs RunHandlers from the top.
        virtual TStep TryHandlers() { return TStep::Handle; }
        // On a handler thread, no lock held. A Sleep sets the next deadline.
        virtual TStep RunHandlers() = 0;
        // Once, after the entry has left the timer; no lock held.
        virtual void OnFinished() = 0;

        TClock::time_point deadline_{};

    private:
        enum class TState { New, Scheduled, Queued, Running, Finished };
        // Guarded by the timer's lock.
        TState state_ = TState::New;
        bool cancelled_ = false;
        std::multimap<TClock::time_point, std::shared_ptr<TEntry>>::iterator where_;
    };

    // The process's timer, started on first use and kept for the life of the process.
    static TPingTimer& Instance();

    // Sleeps the entry until its deadline_.
    void Start(std::shared_ptr<TEntry> entry);
    // The entry finishes at once when it waits for a deadline or a handler thread, else as
    // soon as its handlers return. Safe from any thread, its handlers included.
    void Cancel(TEntry& entry);

private:
    TPingTimer();
    void RunTimer();
    void RunHandlerThread();
    // Caller holds lock_. Files the entry after a step; entries to finish go to `done`.
    void Place(std::shared_ptr<TEntry> entry, TStep step, std::deque<std::shared_ptr<TEntry>>& done)
        NS_REQUIRES(lock_);
    // Caller holds lock_. Wakes or starts a handler thread for the queue when none serves it.
    void ServeQueue(TClock::time_point now) NS_REQUIRES(lock_);
    static void Finish(std::deque<std::shared_ptr<TEntry>>& done);

    // A leaf but for the entries' OnDeadline, which may take their counters' lock.
    Mutex lock_;
    CondVar timerWake_;
    CondVar handlerWake_;
    // Set with each wake-up of the timer thread (a deadline earlier than it sleeps for).
    bool timerWoken_ NS_GUARDED_BY(lock_) = false;
    std::multimap<TClock::time_point, std::shared_ptr<TEntry>> sleeping_ NS_GUARDED_BY(lock_);
    std::deque<std::shared_ptr<TEntry>> queued_ NS_GUARDED_BY(lock_);
    // The timer thread's own: the entries it tries at one wake-up, and their next steps.
    std::vector<std::shared_ptr<TEntry>> trying_;
    std::vector<TStep> tried_;
    // When the timer thread means to wake next (max: waiting for a Start).
    TClock::time_point timerWakeAt_ NS_GUARDED_BY(lock_) = TClock::time_point::max();
    int idleHandlers_ NS_GUARDED_BY(lock_) = 0;
    int busyHandlers_ NS_GUARDED_BY(lock_) = 0;
    // The last time a handler thread took an entry or finished one.
    TClock::time_point lastProgress_ NS_GUARDED_BY(lock_){};
};

}  // namespace ns
