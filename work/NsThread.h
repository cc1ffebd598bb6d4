#pragma once
// Thread base of the work models' threads: a std::thread that can be created suspended,
// suspends itself between work items, and runs code on the main thread while it waits.
#include <atomic>
#include <functional>
#include <thread>

#include "encoding/Variant.h"
#include "system/Mutex.h"

namespace ns {

class TObject;
class TNSThread;

// Handler of a work item: the thread that runs it (none when it runs outside a work
// thread), the item's data value and its object (or none).
using TWorkEvent = std::function<void(TNSThread* thread, Variant& data, TObject* obj)>;

class TNSThread {
public:
    // createSuspended: the thread starts at the first Resume(). false starts it inside this
    // constructor, where a derived object is not built yet: a class with its own Execute
    // passes true and calls Resume() at the end of its own constructor.
    explicit TNSThread(bool createSuspended);
    // For a thread that does not free itself: terminates it, wakes it and joins it. A
    // derived class whose Execute uses its own members must call TerminateAndWait() in
    // its destructor.
    virtual ~TNSThread();
    TNSThread(const TNSThread&) = delete;
    TNSThread& operator=(const TNSThread&) = delete;

    // Starts a thread created suspended, or wakes one that suspended itself. A Resume that
    // arrives while the thread is running is kept, so its next SuspendSelf returns at once.
    void Resume();
    bool Suspended() const { return suspended_.load(); }

    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }

    // Set before the thread starts: the thread deletes itself when Execute returns, and its
    // owner only signals it and forgets it.
    bool FreeOnTerminate = false;

    // Terminate, wake and join (not for FreeOnTerminate threads, nor from the thread itself).
    void TerminateAndWait();

    // Execute has returned (not for FreeOnTerminate threads).
    bool Finished() const { return finished_.load(); }
    // For a thread already told to end by its owner: waits until Execute returns, running
    // the main loop meanwhile when called on the main thread (the thread may be waiting in
    // Synchronize), then joins it. Not from the thread itself.
    void WaitForEnd();
    bool IsCurrentThread() const { return id_.load() == std::this_thread::get_id(); }

    // Runs fn on the main thread and waits until it has run; exceptions reach the caller.
    void Synchronize(const std::function<void()>& fn);

    // Runs handler(nullptr, copy of source, obj) on the main thread and waits for it; obj
    // stays the caller's. A failure of the handler reaches the caller.
    void RunSynchronized(const Variant& source, TObject* obj, const TWorkEvent& handler);

protected:
    virtual void Execute() = 0;
    // Blocks until Resume() (returns at once when one is pending) or until terminated.
    void SuspendSelf();

private:
    // Called with mutex_ held; the new thread waits for it, so it never runs (and never
    // frees itself) before Start has finished with the object.
    void Start() NS_REQUIRES(mutex_);
    static void ThreadMain(TNSThread* self);

    std::atomic<bool> terminated_{false};
    std::atomic<bool> suspended_{false};  // written under mutex_, read anywhere
    std::atomic<bool> finished_{false};
    std::atomic<std::thread::id> id_{};
    // A leaf: held for the start, a wake-up and the hand-over of thread_ to the joiner.
    Mutex mutex_;
    bool started_ NS_GUARDED_BY(mutex_) = false;
    bool resumePending_ NS_GUARDED_BY(mutex_) = false;
    CondVar wake_;
    std::thread thread_ NS_GUARDED_BY(mutex_);
};

}  // namespace ns
