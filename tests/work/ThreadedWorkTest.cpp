/*
 * Checks on which thread a unit of thrown work runs, what its handler is given, and when the
 * object handed in with it is freed. Handlers record what they saw in locals captured by
 * reference, so a run has to be over before those locals go. Tests with a synchronized handler
 * create the worker suspended, resume it and pump the main loop from the test's own thread until
 * an atomic flag is set. The remaining tests cover waking and self-freeing of TNSThread, and the
 * ownership, order and locking of TDummyList. Freeing is observed through destructors that count
 * or log.
 */
#include "work/ThreadedWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encoding/Stream.h"
#include "platform/MainLoop.h"
#include "work/DummyList.h"
#include "work/SingleSession.h"

namespace ns {
namespace {

// Counts its live instances, so tests see exactly what was freed.
struct Tracked : TObject {
    explicit Tracked(std::atomic<int>& live) : live_(live) { ++live_; }
    ~Tracked() override { --live_; }
    // Held by reference, so the counter must outlive the object: the tests read it after the
    // object is gone.
    std::atomic<int>& live_;
};

// GoogleTest builds a new fixture for each test, so live_ starts at 0 every time and outlives the
// locals of the test body.
class WorkModelTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
    std::atomic<int> live_{0};
};

TEST_F(WorkModelTest, SingleSessionRunsInTheCallingThreadWithNoThreadAndACopyOfTheData) {
    TSingleSession model;
    std::thread::id ranOn;
    // A non-null start value that is never dereferenced. Had it started as null, the check below
    // would also pass if the handler never wrote it.
    TNSThread* seenThread = reinterpret_cast<TNSThread*>(1);
    std::string seenData;
    TObject* seenObj = nullptr;
    int liveDuringRun = 0;
    auto owned = std::make_unique<Tracked>(live_);
    // Taken before the move empties owned. After ThrowWork it serves only as an address to
    // compare, since the object is freed by then.
    TObject* obj = owned.get();
    Variant data(std::string("payload"));
    model.ThrowWork(
        WorkKeyOf(this), data,
        [&](TNSThread* t, Variant& d, TObject* o) {
            ranOn = std::this_thread::get_id();
            seenThread = t;
            seenData = d.AsString();
            seenObj = o;
            liveDuringRun = live_;
            // The parameter is a reference, so this would reach the caller's data if the model
            // passed that on instead of a copy.
            d = Variant(std::string("changed"));
        },
        std::move(owned));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seenThread, nullptr);
    EXPECT_EQ(seenData, "payload");
    EXPECT_EQ(seenObj, obj);
    EXPECT_EQ(liveDuringRun, 1);            // lent to the handler alive
    EXPECT_EQ(data.AsString(), "payload");  // the handler changed only the item's copy
    EXPECT_EQ(live_, 0);                    // the item freed its object afterwards
}

TEST_F(WorkModelTest, SingleSessionSwallowsHandlerErrorsAndFreesTheObjectUnderItsLock) {
    struct Case {
        const char* name;
        bool sync;
        bool withHandler;
        bool throws;
        bool withObj;
    } cases[] = {
        {"throwing handler", false, true, true, true},
        {"missing handler", false, false, false, true},
        {"missing handler on sync work", true, false, false, true},
        {"throwing sync handler", true, true, true, true},
        {"no object", false, true, false, false},
        {"handler that runs cleanly", false, true, false, true},
    };
    // Frees itself while the model's lock is still held by the thread that threw the work.
    struct LockChecker : Tracked {
        // The base constructor raises the live count, and its destructor lowers it only after the
        // lock probe below has finished.
        LockChecker(std::atomic<int>& live, TSingleSession& model, bool& heldAtFree)
            : Tracked(live), model_(model), heldAtFree_(heldAtFree) {}
        ~LockChecker() override {
            // The probe needs a second thread because the lock is re-entrant: TryLock on the
            // thread that already holds it would succeed and prove nothing. The join keeps this
            // object alive until the probe has written its result.
            std::thread other([this] {
                const bool got = model_.Lock.TryLock();
                if (got) model_.Lock.Unlock();
                heldAtFree_ = !got;
            });
            other.join();
        }
        TSingleSession& model_;
        bool& heldAtFree_;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSingleSession model;
        live_ = 0;
        bool heldAtFree = false;
        std::unique_ptr<TObject> obj;
        // Without an object no LockChecker destructor runs and heldAtFree stays false, which is
        // why the check below compares it with withObj.
        if (c.withObj) obj = std::make_unique<LockChecker>(live_, model, heldAtFree);
        int calls = 0;
        // Starts at -1 so that a handler that saw no live object (0) differs from one that never
        // ran.
        int liveInHandler = -1;
        // Stays an empty function in the missing-handler cases. The model must accept that and
        // still free the object.
        TWorkEvent handler;
        if (c.withHandler)
            handler = [&](TNSThread*, Variant&, TObject*) {
                ++calls;
                liveInHandler = live_;
                if (c.throws) throw std::runtime_error("handler failed");
            };
        if (c.sync)
            EXPECT_NO_THROW(model.ThrowSyncWork(1, Variant(), handler, std::move(obj)));
        else
            EXPECT_NO_THROW(model.ThrowWork(1, Variant(), handler, std::move(obj)));
        EXPECT_EQ(calls, c.withHandler ? 1 : 0);
        if (c.withHandler) {
            EXPECT_EQ(liveInHandler, c.withObj ? 1 : 0);
        }
        EXPECT_EQ(live_, 0);
        EXPECT_EQ(heldAtFree, c.withObj);

        // The model goes on handling later items.
        int later = 0;
        model.ThrowWork(
            1, Variant(), [&](TNSThread*, Variant&, TObject*) { ++later; }, nullptr);
        EXPECT_EQ(later, 1);
    }
}

TEST_F(WorkModelTest, SingleSessionLockIsReentrantForNestedPackets) {
    TSingleSession model;
    std::vector<int> order;
    model.ThrowWork(
        0, Variant(),
        [&](TNSThread*, Variant&, TObject*) {
            // The expected 1, 2, 3 shows that the inner item runs inside the outer one. A model
            // that queued it would give 1, 3, 2, and a lock that is not re-entrant would block at
            // the inner ThrowWork.
            order.push_back(1);
            // A handler that waits for a reply receives further packets nested.
            model.ThrowWork(
                0, Variant(), [&](TNSThread*, Variant&, TObject*) { order.push_back(2); }, nullptr);
            order.push_back(3);
        },
        nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A thread that runs one unit the way the threaded models do.
class UnitThread : public TNSThread {
public:
    // Passing true creates the thread suspended, so Execute cannot start before this object is
    // fully built. The unit is only referenced and must be declared before the thread, so that it
    // is destroyed after it.
    explicit UnitThread(TWorkUnit& unit) : TNSThread(true), unit_(unit) {}
    // Waits here, in the most derived destructor, because Execute uses done and unit_, and both
    // are gone once this class's part has been destroyed.
    ~UnitThread() override { TerminateAndWait(); }
    std::atomic<bool> done{false};

protected:
    void Execute() override {
        unit_.Run(this);
        // Set before the wake-up: a main loop woken first could still find the flag false and go
        // back to waiting.
        done = true;
        WakeMainLoop();
    }

private:
    TWorkUnit& unit_;
};

TEST_F(WorkModelTest, WorkUnitRunsSynchronizedHandlersOnTheMainThreadAndFreesItsObject) {
    TWorkUnit unit;
    unit.Synchronized = true;
    unit.Obj = std::make_unique<Tracked>(live_);
    unit.Data = Variant(int32_t(7));
    bool onMain = false;
    TNSThread* seen = nullptr;
    int32_t seenData = 0;
    // The handler can write plain locals because it runs on the test's thread, inside PumpWait.
    // The exception must end within Run, otherwise Execute would never reach the line that sets
    // done.
    unit.Handler = [&](TNSThread* t, Variant& d, TObject*) {
        onMain = IsMainThread();
        seen = t;
        seenData = d.AsInteger();
        throw std::runtime_error("swallowed by Run");
    };
    UnitThread worker(unit);
    worker.Resume();
    // Pumping is what lets the synchronized handler run. Blocking on the worker here would leave
    // both threads waiting for each other.
    PumpWait(5000, 1, [&] { return worker.done.load(); });
    ASSERT_TRUE(worker.done);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen, &worker);
    EXPECT_EQ(seenData, 7);
    EXPECT_EQ(live_, 0);
    EXPECT_EQ(unit.Obj, nullptr);
    EXPECT_EQ(unit.Data.AsString(), "");
}

TEST_F(WorkModelTest, WorkUnitFreesItsObjectWhetherRunOrDropped) {
    {
        TWorkUnit unit;
        unit.Obj = std::make_unique<Tracked>(live_);
        unit.Run(nullptr);  // no handler
        EXPECT_EQ(live_, 0);
    }
    {
        // A paused, stopped or cleared model drops units it never ran.
        auto unit = std::make_unique<TWorkUnit>();
        unit->Obj = std::make_unique<Tracked>(live_);
        // Would record a test failure if destroying the unit ran its handler.
        unit->Handler = [](TNSThread*, Variant&, TObject*) { FAIL() << "never runs"; };
        EXPECT_EQ(live_, 1);
        unit.reset();
        EXPECT_EQ(live_, 0);
    }
}

// A run unit on its way back to the thrower keeps only a small plain stream; everything
// else it owned is freed on the worker, right after the run.
TEST_F(WorkModelTest, AUnitRunForReturnKeepsOnlyASmallPlainStream) {
    // Derives from the stream type that may be kept, yet is expected to be freed. It is never
    // given a size, so its kind must decide, not its length.
    struct CountedStream : TMemoryStream {
        explicit CountedStream(std::atomic<int>& live) : live_(live) { ++live_; }
        ~CountedStream() override { --live_; }
        std::atomic<int>& live_;
    };
    auto streamOf = [](int64_t size) {
        auto stream = std::make_unique<TMemoryStream>();
        stream->SetSize(size);
        return stream;
    };
    struct Case {
        const char* name;
        // A factory instead of a ready object, so that each object is created in its own round of
        // the loop and the live count covers one case at a time.
        std::function<std::unique_ptr<TObject>()> make;
        bool kept;
    } cases[] = {
        {"small plain stream", [&] { return streamOf(100); }, true},
        {"plain stream at the limit", [&] { return streamOf(TWorkUnit::kReturnedPayloadLimit); },
         true},
        {"plain stream over the limit",
         [&] { return streamOf(TWorkUnit::kReturnedPayloadLimit + 1); }, false},
        {"a stream of another kind", [&] { return std::make_unique<CountedStream>(live_); }, false},
        {"another object", [&] { return std::make_unique<Tracked>(live_); }, false},
        {"no object", [] { return std::unique_ptr<TObject>(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        auto unit = TWorkUnit::Make(
            1, Variant(std::string(100, 'd')), false,
            [&](TNSThread*, Variant&, TObject*) { ran = true; }, c.make());
        // The limit is inclusive: a stream of exactly kReturnedPayloadLimit bytes stays in Obj and
        // one byte more is freed. Handler and data are let go in every case, also when the stream
        // is kept.
        unit->RunForReturn(nullptr);
        EXPECT_TRUE(ran);
        EXPECT_EQ(static_cast<bool>(unit->Obj), c.kept);
        EXPECT_EQ(live_, 0);
        EXPECT_EQ(unit->Data.AsString(), "");
        EXPECT_FALSE(static_cast<bool>(unit->Handler));
    }
}

TEST_F(WorkModelTest, RunSynchronizedLendsTheObjectAndLeavesItWithTheCaller) {
    // Lives on the stack and is passed as a plain pointer, so the model must not delete it. The
    // count of 1 after the call shows that it did not.
    Tracked obj(live_);
    TObject* seen = nullptr;
    TSingleSession model;
    Variant data;
    model.RunSynchronized(
        nullptr, data, [&](TNSThread*, Variant&, TObject* o) { seen = o; }, &obj);
    EXPECT_EQ(seen, &obj);
    EXPECT_EQ(live_, 1);
}

// Makes two synchronized calls from a worker, one that succeeds and one that throws. The flags are
// atomic because the main thread and the worker write them while the test reads them, and they
// start false so that a call that never ran fails the test.
class SyncCaller : public TNSThread {
public:
    SyncCaller() : TNSThread(true) {}
    ~SyncCaller() override { TerminateAndWait(); }
    std::atomic<bool> done{false};
    std::atomic<bool> handlerSawNoThread{false};
    std::atomic<bool> handlerOnMain{false};
    std::atomic<bool> errorReachedCaller{false};

protected:
    void Execute() override {
        RunSynchronized(Variant(std::string("x")), nullptr,
                        [this](TNSThread* t, Variant& d, TObject*) {
                            // The handler gets a null thread although a worker made the call,
                            // unlike a TWorkUnit, whose handler gets the thread passed to Run.
                            handlerSawNoThread = t == nullptr && d.AsString() == "x";
                            handlerOnMain = IsMainThread();
                        });
        try {
            // Thrown on the main thread but caught on the worker, which is possible only if the
            // call waits for the handler and carries its exception back. TWorkUnit::Run swallows
            // such errors instead.
            RunSynchronized(Variant(), nullptr, [](TNSThread*, Variant&, TObject*) {
                throw std::runtime_error("fails");
            });
        } catch (const std::runtime_error&) {
            errorReachedCaller = true;
        }
        done = true;
        WakeMainLoop();
    }
};

TEST_F(WorkModelTest, ThreadRunSynchronizedWaitsForTheMainThreadAndPassesErrorsOn) {
    SyncCaller caller;
    caller.Resume();
    PumpWait(5000, 1, [&] { return caller.done.load(); });
    ASSERT_TRUE(caller.done);
    EXPECT_TRUE(caller.handlerSawNoThread);
    EXPECT_TRUE(caller.handlerOnMain);
    EXPECT_TRUE(caller.errorReachedCaller);
}

TEST_F(WorkModelTest, BaseRunSynchronizedWithoutThreadCallsDirectly) {
    TSingleSession model;
    Variant data(int32_t(3));
    // The three outcomes stay distinct: 0 means the handler was not called, -1 that it was given a
    // thread, 3 that it ran with the data and no thread.
    int got = 0;
    model.RunSynchronized(
        nullptr, data, [&](TNSThread* t, Variant& d, TObject*) { got = t ? -1 : d.AsInteger(); },
        nullptr);
    EXPECT_EQ(got, 3);
}

class Sleeper : public TNSThread {
public:
    Sleeper() : TNSThread(true) {}
    ~Sleeper() override { TerminateAndWait(); }
    std::atomic<int> rounds{0};

protected:
    // Does one round per wake-up. Terminated is checked again after each suspension, so the
    // wake-up that ends the thread adds no round.
    void Execute() override {
        while (!Terminated()) {
            ++rounds;
            SuspendSelf();
        }
    }
};

TEST_F(WorkModelTest, ThreadResumesWithoutLosingAWakeUp) {
    Sleeper t;
    EXPECT_TRUE(t.Suspended());  // created suspended: not started
    t.Resume();
    // Many of these calls may merge into one wake-up, so the test asks for at least two rounds and
    // not an exact number. The first Resume gives round one. Round two needs a later Resume to
    // count even if it arrives before the thread has suspended itself.
    for (int i = 0; i < 100; ++i) t.Resume();  // early or late, none is lost for good
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t.rounds.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Stops the thread before the final read. The destructor calls it again, so it must bear being
    // called twice.
    t.TerminateAndWait();
    EXPECT_GE(t.rounds.load(), 2);
}

class SelfFreeing : public TNSThread {
public:
    explicit SelfFreeing(std::atomic<bool>& freed) : TNSThread(true), freed_(freed) {
        FreeOnTerminate = true;
    }
    // Does not wait for the thread as the other destructors here do, because the object is freed
    // by the end of its own run. The flag lives outside the object so that it can still be read
    // afterwards.
    ~SelfFreeing() override { freed_ = true; }

protected:
    void Execute() override {}

private:
    std::atomic<bool>& freed_;
};

TEST_F(WorkModelTest, ThreadThatFreesItselfIsGoneAfterItsLoop) {
    std::atomic<bool> freed{false};
    (new SelfFreeing(freed))->Resume();  // the owner signals it and forgets it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!freed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(freed);
}

TEST_F(WorkModelTest, DummyListFreesEverythingInOrderAndEndsEmpty) {
    std::vector<int> freedOrder;
    struct Ordered : TObject {
        Ordered(std::vector<int>& log, int id) : log_(log), id_(id) {}
        ~Ordered() override { log_.push_back(id_); }
        std::vector<int>& log_;
        int id_;
    };
    {
        TDummyList list;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(list.Add(new Ordered(freedOrder, i)));
        EXPECT_EQ(list.Count(), 5u);
        // Removes the oldest entry, number 0, and hands it to the caller. Deleting it logs 0
        // before FreeAll logs 1 to 4.
        TObject* first = list.TakeFirst();
        EXPECT_EQ(list.Count(), 4u);
        delete first;
        list.FreeAll();
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(freedOrder, (std::vector<int>{0, 1, 2, 3, 4}));
        list.Add(new Ordered(freedOrder, 9));
        // Declared after the list and so destroyed before it. The 9 in the log comes from this
        // pointer, as the list is empty by then.
        std::unique_ptr<TObject> taken(list.TakeFirst());  // taken out: the caller owns it
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.TakeFirst(), nullptr);
    }
    EXPECT_EQ(freedOrder, (std::vector<int>{0, 1, 2, 3, 4, 9}));
}

// The list's lock is not re-entrant: the objects are freed after it is let go, so a
// destructor that uses the list finds it free (and already empty).
TEST_F(WorkModelTest, DummyListFreesOutsideItsLockSoADestructorMayUseTheList) {
    struct Looking : TObject {
        Looking(TDummyList& list, std::vector<size_t>& seen) : list_(list), seen_(seen) {}
        // Count takes the list's lock, so freeing the objects under that lock would hang here.
        ~Looking() override { seen_.push_back(list_.Count()); }
        TDummyList& list_;
        std::vector<size_t>& seen_;
    };
    std::vector<size_t> seen;
    {
        TDummyList list;
        list.Add(new Looking(list, seen));
        list.Add(new Looking(list, seen));
        list.FreeAll();
        // Both destructors see 0 because the whole batch leaves the list before the first object
        // is freed. Removing and freeing them one by one would log 1 and then 0.
        EXPECT_EQ(seen, (std::vector<size_t>{0, 0}));
        // Left for the list's own destructor, which must also empty the list first and keep its
        // lock usable while the object is freed.
        list.Add(new Looking(list, seen));
    }
    EXPECT_EQ(seen, (std::vector<size_t>{0, 0, 0}));
}

TEST_F(WorkModelTest, DummyListDestructionFreesWhatIsHeld) {
    {
        TDummyList list;
        list.Add(new Tracked(live_));
        list.Add(new Tracked(live_));
        // The callback runs under the lock, so it looks at the vector directly. Calling a method
        // of the list that locks from in here would hang.
        list.WithLocked([](std::vector<TObject*>& items) { EXPECT_EQ(items.size(), 2u); });
    }
    EXPECT_EQ(live_, 0);
}

}  // namespace
}  // namespace ns
