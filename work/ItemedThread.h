#pragma once
// tmSemiPooling: a thread per work item, up to MaxThreads at once. MaxItems of them are
// kept waiting between items; the others end when no work has come for kLinger. A thread
// that finishes its item takes the next queued one, so a stream of items reuses threads
// instead of making one each. Items run concurrently and may end out of order.
//
// Up to MaxItems threads (at least one) take items at once. Beyond them an item gets a
// thread of its own when the queue has not moved for kStarvedAfter: the running items then
// block rather than work, and every waiting item gets a thread. Quick items thus keep to a
// few threads, which is all the cores can run, and slow ones still run side by side. Work
// beyond MaxThreads waits in a first-in first-out queue for the next free thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "system/Mutex.h"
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
    // How the thread was made (guarded by the owner's lock): to take a queued item, or to
    // watch the queue; none once it has started.
    enum class TStart { kTake, kWatch, kNone };
    TStart start_ = TStart::kTake;
    // Running an item (guarded by the owner's lock).
    bool busy_ = false;
};

class TItemedThread : public TThreadedWork {
public:
    // Most threads running at once, unless the request says otherwise (its ThreadLimit).
    static constexpr int32_t kDefaultMaxThreads = 64;
    // How long a thread beyond the kept ones waits idle for another item before it ends.
    static constexpr std::chrono::milliseconds kLinger{50};
    // How long items wait, with no item taken meanwhile, before each gets a thread beyond
    // the MaxItems running ones.
    static constexpr std::chrono::milliseconds kStarvedAfter{1};

    // maxItems threads kept between items, at most maxThreads at once (never fewer than
    // maxItems, nor than 1); starvedAfter as kStarvedAfter.
    explicit TItemedThread(int32_t maxItems = 1, int32_t maxThreads = kDefaultMaxThreads,
                           std::chrono::milliseconds starvedAfter = kStarvedAfter);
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
    // Threads running an item or about to take one (looking, starting, or woken for one).
    size_t Coming() const NS_REQUIRES(lock_) { return looking_ + starting_ + woken_; }
    size_t Running() const NS_REQUIRES(lock_) { return busy_ + Coming(); }
    // Sees that the queued units have takers: wakes a sleeper or makes a thread while fewer
    // than allowed_ run, else sees that a watcher looks after the queue. Returns how many
    // sleepers to wake (after the lock is let go: a sleeper woken would only wait for it).
    size_t Serve() NS_REQUIRES(lock_);
    // Starts one more thread made as start, unless MaxThreads are running.
    bool MakeThread(TThreadItem::TStart start) NS_REQUIRES(lock_);
    // Watches the queue while its units have no takers; true when it stood still for
    // kStarvedAfter, in which case every unit waiting is given a thread.
    bool Watch(MutexLock& lock) NS_REQUIRES(lock_);
    // Gives back spent, then waits for the next unit; none when item is to end.
    std::unique_ptr<TWorkUnit> NextWork(TThreadItem& item, std::unique_ptr<TWorkUnit>& spent);
    // Takes the first queued unit for item, and serves the rest.
    std::unique_ptr<TWorkUnit> Take(TThreadItem& item, size_t& wakes) NS_REQUIRES(lock_);
    // Joins threads that have ended (not the calling one).
    void JoinEnded();
    // Moves the ended threads, apart from the calling one, to joining.
    void TakeEnded(std::vector<std::unique_ptr<TThreadItem>>& joining) NS_REQUIRES(lock_);

    const int32_t maxItems_;
    const int32_t maxThreads_;
    // Threads that take units at once, without a watcher's wait.
    const size_t baseRunning_;
    const std::chrono::milliseconds starvedAfter_;
    // A leaf: guards the queue, the thread lists and the counts; handlers run outside it.
    Mutex lock_;
    CondVar wake_;   // sleepers
    CondVar watch_;  // the watcher
    std::deque<std::unique_ptr<TWorkUnit>> queue_ NS_GUARDED_BY(lock_);
    // Run units from the workers, freed by the next throw (or stop).
    TSpentUnits spent_ NS_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TThreadItem>> items_ NS_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TThreadItem>> ended_ NS_GUARDED_BY(lock_);
    int32_t kept_ NS_GUARDED_BY(lock_) = 0;
    // Threads running a unit; asleep waiting for work; looking for work instead (only
    // kMaxLooking do, so that idle threads leave the cores to the rest); made but not
    // yet looking, each to take a unit; and sleepers woken to take one.
    size_t busy_ NS_GUARDED_BY(lock_) = 0;
    size_t idle_ NS_GUARDED_BY(lock_) = 0;
    size_t looking_ NS_GUARDED_BY(lock_) = 0;
    size_t starting_ NS_GUARDED_BY(lock_) = 0;
    size_t woken_ NS_GUARDED_BY(lock_) = 0;
    static constexpr size_t kMaxLooking = 1;
    // How many may run at once: baseRunning_, raised by the watcher when the queue stands
    // still, back to baseRunning_ when the queue runs dry.
    size_t allowed_ NS_GUARDED_BY(lock_);
    // Units taken so far: the watcher's sign that the queue moves.
    uint64_t taken_ NS_GUARDED_BY(lock_) = 0;
    // A thread watches; a sleeper is woken to watch; a thread is being made to watch.
    bool watching_ NS_GUARDED_BY(lock_) = false;
    bool watchCalled_ NS_GUARDED_BY(lock_) = false;
    bool watcherStarting_ NS_GUARDED_BY(lock_) = false;
    // queue_'s size as last written under lock_, for the looking thread.
    std::atomic<size_t> queued_{0};
    bool accepting_ NS_GUARDED_BY(lock_) = true;
    bool stopping_ NS_GUARDED_BY(lock_) = false;
};

}  // namespace ns
