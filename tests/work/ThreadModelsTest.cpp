#include "work/ItemedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "work/PooledWork.h"
#include "work/SingleWork.h"

namespace ns {
namespace {

// Counts its live instances, so tests see exactly what was freed.
struct Tracked : TObject {
    explicit Tracked(std::atomic<int>& live) : live_(live) { ++live_; }
    ~Tracked() override { --live_; }
    std::atomic<int>& live_;
};

// A gate that handlers wait at until the test opens it; counts who is waiting.
class TGate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until count handlers stand at the gate (never returns false on a sound model;
    // a broken one hangs the test until its time-out).
    void WaitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    int Waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Counts handled items and lets a test wait for a number of them.
class TCounter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// count units that each wait at gate and then count themselves done; payload gives each
// its object (none when empty).
TWorkQueue GatedUnits(int count, TGate& gate, TCounter& done,
                      const std::function<std::unique_ptr<TObject>()>& payload = nullptr) {
    TWorkQueue units;
    for (int i = 0; i < count; ++i)
        units.push_back(TWorkUnit::Make(
            1, Variant(std::string()), false,
            [g = &gate, d = &done](TNSThread*, Variant&, TObject*) {
                g->Pass();
                d->Add();
            },
            payload ? payload() : nullptr));
    return units;
}

struct ModelCase {
    const char* name;
    // A started model with two workers where the model has several (one for tmSingleThread).
    std::function<std::unique_ptr<TThreadedWork>()> make;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

const ModelCase kModels[] = {
    {"SingleThread",
     [] {
         auto m = std::make_unique<TSingleWork>();
         m->StartWork();
         return std::unique_ptr<TThreadedWork>(std::move(m));
     }},
    {"SemiPooling", [] { return std::unique_ptr<TThreadedWork>(new TItemedThread(1, 2)); }},
    {"ThreadPooling",
     [] {
         auto m = std::make_unique<TPooledWork>();
         m->SetThreadCount(2);
         m->StartWork();
         return std::unique_ptr<TThreadedWork>(std::move(m));
     }},
};

class ThreadModelTest : public ::testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override { InitMainThread(); }
    std::unique_ptr<TObject> Payload() { return std::make_unique<Tracked>(live_); }
    std::atomic<int> live_{0};
};

TEST_P(ThreadModelTest, EveryItemRunsOnceOnAWorkerThreadAndFreesItsPayload) {
    auto model = GetParam().make();
    constexpr int kItems = 500;
    TCounter done;
    std::mutex seenLock;
    std::set<TNSThread*> threads;
    bool onCaller = false;
    bool objLent = true;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < kItems; ++i) {
        model->ThrowWork(
            1, Variant(std::string()),
            [&](TNSThread* t, Variant&, TObject* o) {
                {
                    std::lock_guard<std::mutex> lock(seenLock);
                    threads.insert(t);
                    onCaller |= std::this_thread::get_id() == caller;
                    objLent &= dynamic_cast<Tracked*>(o) != nullptr;
                }
                done.Add();
            },
            Payload());
    }
    done.WaitFor(kItems);
    model.reset();
    EXPECT_EQ(done.Count(), kItems);
    EXPECT_FALSE(onCaller);
    EXPECT_TRUE(objLent);
    EXPECT_EQ(threads.count(nullptr), 0u) << "a handler on a worker is told its thread";
    EXPECT_EQ(live_, 0);
}

// Work that is cleared, cancelled or thrown after the model stopped never runs, and the
// payload it owns is freed all the same.
TEST_P(ThreadModelTest, DroppedWorkFreesItsPayload) {
    auto model = GetParam().make();
    TGate gate;
    std::atomic<int> ran{0};
    auto blocker = [&](TNSThread*, Variant&, TObject*) {
        ++ran;
        gate.Pass();
    };
    auto counted = [&](TNSThread*, Variant&, TObject*) { ++ran; };
    // Occupy every worker (one, or two), then queue behind them.
    const int workers = std::string(GetParam().name) == "SingleThread" ? 1 : 2;
    for (int i = 0; i < workers; ++i)
        model->ThrowWork(1, Variant(std::string()), blocker, Payload());
    gate.WaitForWaiting(workers);
    for (int i = 0; i < 5; ++i) model->ThrowWork(2, Variant(std::string()), counted, Payload());
    EXPECT_EQ(live_, workers + 5);
    model->StopWork();
    EXPECT_EQ(live_, workers) << "queued units freed at once";
    model->ThrowWork(3, Variant(std::string()), counted, Payload());
    gate.Open();
    model->Shutdown();
    model->ThrowWork(3, Variant(std::string()), counted, Payload());
    EXPECT_EQ(ran, workers);
    EXPECT_EQ(live_, 0);
}

// The model's destruction waits for a handler still running: the handler may use the
// model's owner, which is freed right after.
TEST_P(ThreadModelTest, DestructionWaitsForABusyHandler) {
    auto model = GetParam().make();
    TGate gate;
    std::atomic<bool> handlerDone{false};
    model->ThrowWork(
        1, Variant(std::string()),
        [&](TNSThread*, Variant&, TObject*) {
            gate.Pass();
            handlerDone = true;
        },
        Payload());
    gate.WaitForWaiting(1);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        model.reset();
        destroyed = handlerDone.load();
    });
    gate.Open();
    destroyer.join();
    EXPECT_TRUE(destroyed) << "the destructor returned before the handler had finished";
    EXPECT_EQ(live_, 0);
}

// A handler run on the main thread (ThrowSyncWork) may throw to the same model while the
// thrower waits for it.
TEST_P(ThreadModelTest, ASynchronizedHandlerCanThrowToItsOwnModel) {
    auto model = GetParam().make();
    TCounter done;
    std::atomic<bool> onMain{false};
    std::thread thrower([&] {
        model->ThrowSyncWork(
            1, Variant(std::string()),
            [&](TNSThread*, Variant&, TObject*) {
                onMain = IsMainThread();
                model->ThrowWork(
                    1, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { done.Add(); },
                    Payload());
                done.Add();
            },
            Payload());
    });
    while (done.Count() < 2) PumpWait(10, 1, [&] { return done.Count() >= 2; });
    thrower.join();
    EXPECT_TRUE(onMain);
    model.reset();
    EXPECT_EQ(live_, 0);
}

// Items thrown one at a time to idle workers: a worker that goes to sleep just as an item
// comes must still get it (a lost wake-up hangs this test).
TEST_P(ThreadModelTest, NoWakeUpIsLostBetweenItems) {
    auto model = GetParam().make();
    TCounter done;
    for (int i = 1; i <= 3000; ++i) {
        model->ThrowWork(
            1, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { done.Add(); },
            nullptr);
        done.WaitFor(i);
    }
    EXPECT_EQ(done.Count(), 3000);
}

// Units thrown together all run once and free their payloads; a lot thrown to a stopped
// model is freed at once.
TEST_P(ThreadModelTest, UnitsThrownTogetherRunOnceOrAreFreed) {
    auto model = GetParam().make();
    constexpr int kItems = 300;
    TCounter done;
    std::mutex orderLock;
    std::vector<int> order;
    TWorkQueue units;
    for (int i = 0; i < kItems; ++i)
        units.push_back(TWorkUnit::Make(
            1, Variant(std::to_string(i)), false,
            [&](TNSThread*, Variant& data, TObject*) {
                {
                    std::lock_guard<std::mutex> lock(orderLock);
                    order.push_back(std::stoi(data.AsString()));
                }
                done.Add();
            },
            Payload()));
    model->ThrowUnits(units);
    EXPECT_TRUE(units.empty());
    done.WaitFor(kItems);
    // Only small plain streams wait for the next throw to be freed: an object of the
    // thrower's own kind is freed after its run, with nothing more thrown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_ > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(live_, 0);
    if (std::string(GetParam().name) == "SingleThread") {
        std::vector<int> expected(kItems);
        for (int i = 0; i < kItems; ++i) expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(order, expected) << "one worker runs a lot in the order thrown";
    }

    model->StopWork();
    std::atomic<int> ranAfterStop{0};
    std::atomic<int> refusedLive{0};  // apart from live_: the first lot's last may be running
    for (int i = 0; i < 5; ++i)
        units.push_back(TWorkUnit::Make(
            1, Variant(std::string()), false,
            [&](TNSThread*, Variant&, TObject*) { ++ranAfterStop; },
            std::make_unique<Tracked>(refusedLive)));
    model->ThrowUnits(units);
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(refusedLive, 0) << "a lot the model does not take is freed at once";
    model.reset();
    EXPECT_EQ(done.Count(), kItems);
    EXPECT_EQ(ranAfterStop, 0);
}

// A lot thrown to sleeping workers wakes one for each unit it can take: two units that can
// only finish together hang this test when the lot wakes a single worker.
TEST_P(ThreadModelTest, ALotWakesAWorkerForEachUnit) {
    if (std::string(GetParam().name) == "SingleThread") GTEST_SKIP() << "one worker";
    auto model = GetParam().make();
    // Let the workers (if any yet) stop looking for work and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TGate gate;
    TCounter done;
    TWorkQueue units = GatedUnits(2, gate, done, [this] { return Payload(); });
    model->ThrowUnits(units);
    gate.WaitForWaiting(2);
    gate.Open();
    done.WaitFor(2);
    model.reset();
    EXPECT_EQ(live_, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadModelTest, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

class SingleWorkTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
    std::atomic<int> live_{0};
};

TEST_F(SingleWorkTest, NothingRunsUntilStartedAndUnpausedAndDroppedItemsAreFreed) {
    TSingleWork model;
    std::atomic<int> ran{0};
    auto count = [&](TNSThread*, Variant&, TObject*) { ++ran; };
    model.ThrowWork(0, Variant(std::string()), count, std::make_unique<Tracked>(live_));
    EXPECT_EQ(live_, 0);
    EXPECT_EQ(model.QueueCount(), 0u);
    model.StartWork();
    TCounter done;
    model.ThrowWork(
        0, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { done.Add(); },
        std::make_unique<Tracked>(live_));
    done.WaitFor(1);
    model.CancelWork(12345);  // pauses whatever the key
    EXPECT_TRUE(model.Paused());
    model.ThrowWork(0, Variant(std::string()), count, std::make_unique<Tracked>(live_));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(model.QueueCount(), 0u);
}

TEST_F(SingleWorkTest, RunsItemsOneAtATimeInTheOrderThrown) {
    TSingleWork model;
    model.StartWork();
    constexpr int kItems = 2000;
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    TCounter done;
    for (int i = 0; i < kItems; ++i) {
        model.ThrowWork(
            0, Variant(std::string()),
            [&, i](TNSThread*, Variant&, TObject*) {
                overlapped |= ++running > 1;
                order.push_back(i);
                --running;
                done.Add();
            },
            nullptr);
    }
    done.WaitFor(kItems);
    model.Shutdown();
    ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST_F(SingleWorkTest, ClearQueueLeavesTheRunningUnitAlone) {
    TSingleWork model;
    model.StartWork();
    TGate gate;
    std::atomic<bool> firstDone{false};
    model.ThrowWork(
        0, Variant(std::string()),
        [&](TNSThread*, Variant&, TObject*) {
            gate.Pass();
            firstDone = true;
        },
        std::make_unique<Tracked>(live_));
    gate.WaitForWaiting(1);
    model.ThrowWork(
        0, Variant(std::string()), [](TNSThread*, Variant&, TObject*) {},
        std::make_unique<Tracked>(live_));
    model.ClearQueue();
    EXPECT_EQ(live_, 1);
    gate.Open();
    model.Shutdown();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(live_, 0);
}

// Units thrown while one runs are taken together by the worker. What becomes of the ones not
// yet started when the model is paused or cleared during the run must be what would have
// become of them in the queue.
TEST_F(SingleWorkTest, UnstartedUnitsTakenWithARunningOneFollowTheQueuesRules) {
    struct TCase {
        const char* Name;
        bool Clear;
        int RanAfterUnpause;
    } const cases[] = {
        {"a pause keeps them for after the unpause, in order", false, 2},
        {"a clear frees them unrun", true, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSingleWork model;
        model.StartWork();
        TGate first;
        TGate second;
        std::mutex orderLock;
        std::vector<int> order;
        auto record = [&](int i) {
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(i);
        };
        TCounter done;
        model.ThrowWork(
            0, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { first.Pass(); },
            std::make_unique<Tracked>(live_));
        first.WaitForWaiting(1);
        // Queued behind the first: the worker takes both at once when it is free.
        model.ThrowWork(
            0, Variant(std::string()),
            [&](TNSThread*, Variant&, TObject*) {
                second.Pass();
                record(2);
                done.Add();
            },
            std::make_unique<Tracked>(live_));
        for (int i = 3; i <= 4; ++i) {
            model.ThrowWork(
                0, Variant(std::string()),
                [&, i](TNSThread*, Variant&, TObject*) {
                    record(i);
                    done.Add();
                },
                std::make_unique<Tracked>(live_));
        }
        first.Open();
        second.WaitForWaiting(1);
        model.SetPaused(true);
        if (c.Clear) model.ClearQueue();
        second.Open();
        done.WaitFor(1);
        model.SetPaused(false);
        if (c.RanAfterUnpause > 0) done.WaitFor(1 + c.RanAfterUnpause);
        model.Shutdown();
        EXPECT_EQ(done.Count(), 1 + c.RanAfterUnpause);
        EXPECT_EQ(live_, 0);
        if (!c.Clear) {
            EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
        }
    }
}

class PooledWorkTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
};

TEST_F(PooledWorkTest, ThreadCountWorkersRunAtOnceAndTheRestWaitsInTheQueue) {
    TPooledWork pool;
    pool.SetThreadCount(2);
    pool.StartPool();
    pool.StartPool();        // a second start adds no workers
    pool.SetThreadCount(5);  // ignored while active
    EXPECT_EQ(pool.ThreadCount(), 2);
    TGate gate;
    TCounter done;
    for (int i = 0; i < 3; ++i)
        pool.ThrowWork(
            1, Variant(std::string()),
            [&](TNSThread*, Variant&, TObject*) {
                gate.Pass();
                done.Add();
            },
            nullptr);
    gate.WaitForWaiting(2);
    EXPECT_EQ(pool.QueueCount(), 1u);
    EXPECT_EQ(gate.Waiting(), 2);
    gate.Open();
    done.WaitFor(3);
}

TEST_F(PooledWorkTest, WorkOutsideAConnectionIsDroppedAndAReconnectGetsFreshWorkers) {
    TPooledWork pool;
    pool.SetThreadCount(2);
    std::atomic<int> ran{0};
    auto count = [&](TNSThread*, Variant&, TObject*) { ++ran; };
    pool.ThrowWork(1, Variant(std::string()), count, nullptr);  // before the first connect
    std::mutex lock;
    // Threads by a serial of their own: a freed worker's address, or its thread's id, may
    // come back for the next connection's worker.
    std::atomic<int> nextSerial{0};
    std::set<int> seen;
    for (int round = 0; round < 2; ++round) {
        pool.StartWork();
        TCounter done;
        for (int i = 0; i < 50; ++i)
            pool.ThrowWork(
                1, Variant(std::string()),
                [&](TNSThread*, Variant&, TObject*) {
                    thread_local const int serial = nextSerial++;
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        seen.insert(serial);
                    }
                    done.Add();
                },
                nullptr);
        done.WaitFor(50);
        pool.StopWork();
        pool.ThrowWork(1, Variant(std::string()), count, nullptr);  // after the disconnect
    }
    pool.Shutdown();
    EXPECT_EQ(ran, 0);
    EXPECT_LE(seen.size(), 4u);
    EXPECT_GE(seen.size(), 2u) << "each connection has workers of its own";
}

TEST_F(PooledWorkTest, CancelWorkDropsOnlyQueuedUnitsWithTheKey) {
    TPooledWork pool;
    pool.StartPool();  // one worker
    TGate gate;
    std::mutex lock;
    std::vector<int> ran;
    TCounter done;
    auto record = [&](int key) {
        return [&, key](TNSThread*, Variant&, TObject*) {
            {
                std::lock_guard<std::mutex> guard(lock);
                ran.push_back(key);
            }
            done.Add();
        };
    };
    pool.ThrowWork(
        7, Variant(std::string()),
        [&](TNSThread*, Variant&, TObject*) {
            gate.Pass();
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(70);
        },
        nullptr);
    gate.WaitForWaiting(1);
    pool.ThrowWork(7, Variant(std::string()), record(7), nullptr);
    pool.ThrowWork(8, Variant(std::string()), record(8), nullptr);
    pool.CancelWork(7);
    EXPECT_EQ(pool.QueueCount(), 1u);
    gate.Open();
    done.WaitFor(1);
    pool.Shutdown();
    EXPECT_EQ(ran, (std::vector<int>{70, 8}));
}

class ItemedThreadTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
};

// Beyond the cap, items wait for a thread instead of making one each; threads beyond the
// kept ones end once the queue is empty.
TEST_F(ItemedThreadTest, ThreadsAreCappedAndWorkBeyondTheCapIsQueued) {
    TItemedThread model(1, 3);
    TGate gate;
    TCounter done;
    for (int i = 0; i < 10; ++i)
        model.ThrowWork(
            1, Variant(std::string()),
            [&](TNSThread*, Variant&, TObject*) {
                gate.Pass();
                done.Add();
            },
            nullptr);
    gate.WaitForWaiting(3);
    EXPECT_EQ(model.ThreadCount(), 3u);
    EXPECT_EQ(model.QueueCount(), 7u);
    gate.Open();
    done.WaitFor(10);
    // The two extra threads leave; the kept one stays and takes the next item.
    TCounter again;
    model.ThrowWork(
        1, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { again.Add(); }, nullptr);
    again.WaitFor(1);
    EXPECT_LE(model.ThreadCount(), 3u);
}

// Quick items keep to the kept threads: a deep queue that keeps moving gets no thread
// beyond them but the one watching it, whatever the cap. (Made a thread per waiting item,
// up to the cap, and every one of them took the model's lock for each item.)
TEST_F(ItemedThreadTest, AQueueThatMovesGetsNoThreadsBeyondTheKeptOnes) {
    // Long enough that the queue never counts as standing still, on any machine.
    TItemedThread model(2, 64, std::chrono::seconds(60));
    constexpr int kItems = 5000;
    TCounter done;
    TWorkQueue units;
    for (int i = 0; i < kItems; ++i)
        units.push_back(TWorkUnit::Make(
            1, Variant(std::string()), false, [&](TNSThread*, Variant&, TObject*) { done.Add(); },
            nullptr));
    model.ThrowUnits(units);
    done.WaitFor(kItems);
    EXPECT_LE(model.ThreadCount(), 3u) << "two kept threads and a watcher";
}

// Items that block get threads of their own once the queue stands still, beyond the kept
// ones and up to the cap; the rest wait for a thread that finishes.
TEST_F(ItemedThreadTest, BlockedItemsGetAThreadEachWhenTheQueueStandsStill) {
    TItemedThread model(1, 8);
    TGate gate;
    TCounter done;
    TWorkQueue units = GatedUnits(12, gate, done);
    model.ThrowUnits(units);
    gate.WaitForWaiting(8);
    EXPECT_EQ(model.ThreadCount(), 8u);
    EXPECT_EQ(model.QueueCount(), 4u);
    gate.Open();
    done.WaitFor(12);
}

// Cancelling leaves the threads in place: later work still runs on them.
TEST_F(ItemedThreadTest, CancelWorkDropsQueuedUnitsAndTheThreadsGoOn) {
    TItemedThread model(1, 1);
    TGate gate;
    std::atomic<int> cancelledRan{0};
    TCounter done;
    model.ThrowWork(
        1, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { gate.Pass(); }, nullptr);
    gate.WaitForWaiting(1);
    model.ThrowWork(
        2, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { ++cancelledRan; },
        nullptr);
    model.CancelWork(2);
    model.CancelWork(WorkKeyOf(&model));
    gate.Open();
    for (int i = 1; i <= 20; ++i) {
        model.ThrowWork(
            1, Variant(std::string()), [&](TNSThread*, Variant&, TObject*) { done.Add(); },
            nullptr);
        done.WaitFor(i);
    }
    EXPECT_EQ(cancelledRan, 0);
    EXPECT_EQ(model.ThreadCount(), 1u);
}

}  // namespace
}  // namespace ns
