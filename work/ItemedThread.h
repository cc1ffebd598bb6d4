#pragma once
// tmSemiPooling: a thread per work item, up to MaxThreads at once. MaxItems of them are
// kept waiting between items; the others end when no work has come for kLinger. A thread
// that finishes its item takes the next queued one, so a stream of items reuses threads
// instead of making one each. Work beyond
// MaxThreads waits in a first-in first-out queue for the next free thread. Items run
// concurrently and may end out of order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "encoding/ThreadAnnotations.h"
#include "work/ThreadedWork.h"

namespace ns {

class TItemedThread;

class TThreadItem : public TNSThread {
public:
    TThreadItem(TItemedThread& owner, bool pooled)
        : TNSThread(true), Pooled(pooled), owner_(owner) {}
    ~TThreadItem() override { TerminateAndWait(); }

    // Kept between items; otherwise the thread ends when the queue is empty.
    const bool Pooled;

protected:
    void Execute() override;

private:
    friend class TItemedThread;
    TItemedThread& owner_;
    // Made but not yet looking for work; guarded by the owner's lock.
    bool starting_ = true;
};

class TItemedThread : public TThreadedWork {
public:
    // Most threads running at once, unless the request says otherwise (its ThreadLimit).
    static constexpr int32_t kDefaultMaxThreads = 64;
    // How long a thread beyond the kept ones waits idle for another item before it ends.
    static constexpr std::chrono::milliseconds kLinger{50};

    // maxItems threads kept between items, at most maxThreads at once (never fewer than
    // maxItems, nor than 1).
    explicit TItemedThread(int32_t maxItems = 1, int32_t maxThreads = kDefaultMaxThreads);
    // Ends every thread (each after its current unit) and waits for them.
    ~TItemedThread() override;

    int32_t MaxItems() const { return maxItems_; }
    int32_t MaxThreads() const { return maxThreads_; }
    // Threads alive now, kept ones included.
    size_t ThreadCount();
    size_t QueueCount();

    // Work is accepted from construction; StopWork (a disconnect) drops what is queued and
    // refuses new work until StartWork (the next connect). The threads stay.
    void StartWork() override;
    void StopWork() override;
    void Shutdown() override;
    void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                   std::unique_ptr<TObject> obj) override;
    // The same; the item thread runs the handler on the main thread and waits for it.
    void ThrowSyncWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                       std::unique_ptr<TObject> obj) override;
    // Queues them all under one lock, with a thread for each as ThrowWork gives one.
    void ThrowUnits(TWorkQueue& units) override;
    bool TakesBatches() const override { return true; }
    // Drops queued units carrying key; threads are not touched.
    void CancelWork(int32_t key) override;

private:
    friend class TThreadItem;
    void AddWork(int32_t key, const Variant& data, bool synchronized, const TWorkEvent& handler,
                 std::unique_ptr<TObject> obj);
    // Queues unit and sees that a thread will take it; true when a sleeper is to be woken
    // for it (after the lock is let go: the sleeper woken would only wait for it).
    bool Place(std::unique_ptr<TWorkUnit> unit) NS_REQUIRES(lock_);
    // Starts one more thread, unless MaxThreads are running.
    void MakeThread() NS_REQUIRES(lock_);
    // Gives back spent, then waits for the next unit; none when item is to end.
    std::unique_ptr<TWorkUnit> NextWork(TThreadItem& item, std::unique_ptr<TWorkUnit>& spent);
    // Joins threads that have ended (not the calling one).
    void JoinEnded();
    // Moves the ended threads, apart from the calling one, to joining.
    void TakeEnded(std::vector<std::unique_ptr<TThreadItem>>& joining) NS_REQUIRES(lock_);

    const int32_t maxItems_;
    const int32_t maxThreads_;
    // A leaf: guards the queue, the thread lists and the counts; handlers run outside it.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<TWorkUnit>> queue_ NS_GUARDED_BY(lock_);
    // Run units from the workers, freed by the next throw (or stop).
    TSpentUnits spent_ NS_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TThreadItem>> items_ NS_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TThreadItem>> ended_ NS_GUARDED_BY(lock_);
    int32_t kept_ NS_GUARDED_BY(lock_) = 0;
    // Threads asleep waiting for work, and whether one more is looking for work instead
    // (only one does, so that idle threads leave the cores to the rest). Each queued unit
    // beyond them needs a new thread.
    size_t idle_ NS_GUARDED_BY(lock_) = 0;
    size_t looking_ NS_GUARDED_BY(lock_) = 0;
    // Threads made but not yet looking for work: each will take a queued unit, so a burst
    // of items does not make a thread per item while the first ones start.
    size_t starting_ NS_GUARDED_BY(lock_) = 0;
    static constexpr size_t kMaxLooking = 2;
    // queue_'s size as last written under lock_, for the looking thread.
    std::atomic<size_t> queued_{0};
    bool accepting_ NS_GUARDED_BY(lock_) = true;
    bool stopping_ NS_GUARDED_BY(lock_) = false;
};

}  // namespace ns
