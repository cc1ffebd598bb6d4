/*
 * Runs Execute on a std::thread that starts at construction or at the first Resume, and parks it
 * with flags and one condition variable. SuspendSelf sleeps until Resume or TerminateAndWait
 * signals. Termination only raises a flag, so Execute has to return by itself before a join
 * completes. Work for the main thread goes through RunOnMainAndWait.
 */
#include "work/NsThread.h"

#include "platform/MainLoop.h"

namespace ns {

TNSThread::TNSThread(bool createSuspended) {
    if (!createSuspended) {
        MutexLock lock(mutex_);
        Start();
    } else {
        suspended_.store(true);
    }
}

TNSThread::~TNSThread() {
    if (!FreeOnTerminate) TerminateAndWait();
}

void TNSThread::Start() {
    started_ = true;
    suspended_.store(false);
    std::thread worker(&TNSThread::ThreadMain, this);
    if (FreeOnTerminate)
        worker.detach();
    else
        thread_ = std::move(worker);
}

void TNSThread::ThreadMain(TNSThread* self) {
    { MutexLock startDone(self->mutex_); }
    self->id_.store(std::this_thread::get_id());
    try {
        self->Execute();
    } catch (...) {
        // A thread's failure ends only that thread.
    }
    // The object is gone after the delete, so only the other branch may still write to it;
    // WaitForEnd polls that flag.
    if (self->FreeOnTerminate)
        delete self;
    else
        self->finished_.store(true);
}

void TNSThread::Resume() {
    MutexLock lock(mutex_);
    if (!started_) {
        Start();
        return;
    }
    if (suspended_.load()) {
        suspended_.store(false);
        wake_.SignalAll();
    } else {
        resumePending_ = true;
    }
}

void TNSThread::SuspendSelf() {
    MutexLock lock(mutex_);
    if (resumePending_) {
        resumePending_ = false;
        return;
    }
    suspended_.store(true);
    wake_.Wait(lock, [this] { return !suspended_.load() || terminated_.load(); });
    // A wake caused by terminated_ leaves the flag set, so it is cleared here for both cases.
    suspended_.store(false);
}

void TNSThread::TerminateAndWait() {
    std::thread worker;
    {
        MutexLock lock(mutex_);
        terminated_.store(true);
        wake_.SignalAll();
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        // Taking the handle out under the lock leaves the join to one caller. The join runs
        // unlocked, since the worker may need mutex_ to get out of SuspendSelf.
        worker = std::move(thread_);
    }
    worker.join();
}

void TNSThread::WaitForEnd() {
    if (IsMainThread()) {
        bool started = false;
        {
            MutexLock lock(mutex_);
            started = started_;
        }
        while (started && !finished_.load()) PumpWait(5, 1, [this] { return finished_.load(); });
    }
    TerminateAndWait();
}

void TNSThread::Synchronize(const std::function<void()>& fn) {
    RunOnMainAndWait(fn);
}

void TNSThread::RunSynchronized(const Variant& source, TObject* obj, const TWorkEvent& handler) {
    // The caller waits for the run, so the data copy and the lent object outlive it.
    Synchronize([&] {
        Variant data = source;
        if (handler) handler(nullptr, data, obj);
    });
}

}  // namespace ns
