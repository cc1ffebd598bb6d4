// The lock-renewal thread on its own and in the request: renewals on the main thread, the
// lost lock reported once, and stops, disconnects and destruction at awkward moments.
#include "request/ServerLockThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using namespace std::chrono_literals;
using test::RequestTest;
using test::TPeerLink;

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    PumpWait(timeoutMs, 1, done);
    return done();
}

// The thread with a scripted renewal: outcomes[i] answers renewal i, the last one repeats.
class ScriptedRenewal {
public:
    explicit ScriptedRenewal(std::vector<TServerLockThread::TRenewal> outcomes)
        : outcomes_(std::move(outcomes)) {}
    std::shared_ptr<TServerLockThread> Start(std::chrono::milliseconds interval) {
        return TServerLockThread::Create(
            "door", 30, interval,
            [this] {
                offMain.fetch_add(IsMainThread() ? 0 : 1);
                const size_t i = calls.fetch_add(1);
                return outcomes_[std::min(i, outcomes_.size() - 1)];
            },
            [this](TServerLockThread*, const std::string& name) {
                offMain.fetch_add(IsMainThread() ? 0 : 1);
                lostName = name;
                lost.fetch_add(1);
            });
    }
    std::atomic<size_t> calls{0};
    std::atomic<int> lost{0};
    std::atomic<int> offMain{0};
    std::string lostName;

private:
    std::vector<TServerLockThread::TRenewal> outcomes_;
};

class LockThreadTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
};

TEST_F(LockThreadTest, RenewsOnTheMainThreadAtOnceAndThenEveryInterval) {
    ScriptedRenewal script({TServerLockThread::rnRenewed});
    auto thread = script.Start(5ms);
    ASSERT_TRUE(PumpUntil([&] { return thread->Renewals() >= 3; }));
    thread->StopAndWait();
    EXPECT_EQ(script.offMain.load(), 0);
    EXPECT_EQ(script.lost.load(), 0);
    EXPECT_TRUE(thread->Finished());
}

// Busy rounds are tried again and are not a lost lock; the first failure is reported once,
// on the main thread, and ends the renewals.
TEST_F(LockThreadTest, AFailedRenewalIsReportedOnceAndEndsTheThread) {
    using R = TServerLockThread;
    ScriptedRenewal script({R::rnRenewed, R::rnBusy, R::rnBusy, R::rnRenewed, R::rnFailed});
    auto thread = script.Start(1ms);
    ASSERT_TRUE(PumpUntil([&] { return thread->Finished(); }));
    PumpWait(50, 1);
    EXPECT_EQ(script.calls.load(), 5u);
    EXPECT_EQ(thread->Renewals(), 2u);
    EXPECT_EQ(script.lost.load(), 1);
    EXPECT_EQ(script.lostName, "door");
    EXPECT_TRUE(thread->LockLost());
    EXPECT_EQ(script.offMain.load(), 0);
    thread->StopAndWait();
}

// The main thread does not pump: the first renewal stays posted. Stopping gives up the wait,
// and the renewal never runs afterwards.
TEST_F(LockThreadTest, StoppingWhileARenewalWaitsForTheMainThreadDropsIt) {
    ScriptedRenewal script({TServerLockThread::rnFailed});
    auto thread = script.Start(1ms);
    std::this_thread::sleep_for(50ms);
    thread->StopAndWait();
    EXPECT_TRUE(thread->Finished());
    PumpWait(50, 1);
    EXPECT_EQ(script.calls.load(), 0u);
    EXPECT_EQ(script.lost.load(), 0);
}

// Stops from the main thread and from another thread at any point of the loop: while it
// sleeps, while a renewal waits, runs or fails, while OnLockLost waits. Dropping the last
// reference without a stop lets the thread run out by itself.
TEST_F(LockThreadTest, StoppingAtAnyMomentNeitherHangsNorLeaks) {
    std::mt19937 random(7);
    using R = TServerLockThread;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ScriptedRenewal script(
            {R::rnRenewed, R::rnBusy, round % 3 == 0 ? R::rnFailed : R::rnRenewed});
        auto thread = script.Start(std::chrono::milliseconds(random() % 3));
        PumpWait(static_cast<int>(random() % 4), 1);
        switch (round % 4) {
            case 0:
                thread->StopAndWait();
                break;
            case 1:
                std::thread([&] { thread->StopAndWait(); }).join();
                break;
            case 2: {
                std::atomic<bool> stopped{false};
                std::thread stopper([&] {
                    thread->StopAndWait();
                    stopped.store(true);
                });
                PumpUntil([&] { return stopped.load(); });
                stopper.join();
                break;
            }
            default:
                thread->Stop();
                break;
        }
        if (round % 4 != 3) {
            EXPECT_TRUE(thread->Finished());
        }
        const size_t calls = script.calls.load();
        PumpWait(2, 1);
        EXPECT_EQ(script.calls.load(), calls) << "a renewal ran after the stop";
        EXPECT_LE(script.lost.load(), 1);
        std::weak_ptr<TServerLockThread> left = thread;
        thread.reset();
        ASSERT_TRUE(PumpUntil([&] { return left.expired(); }));
    }
}

// ---- in the request ----

// A peer that grants every LOCK after delayMs (so that disconnects can fall while one is
// on its way), or refuses from the refuseFrom-th on with refuseCode.
class LockPeerScript {
public:
    void operator()(TPeerLink& link, TmList& m) {
        if (m.GetString("TYPE", "") != "LOCK") return test::ReplyOk(link, m);
        const int n = locks.fetch_add(1) + 1;
        lockTimes.store(m.GetInteger("LOCKTIME", 0));
        names.store(m.GetString("DATA", "") == "door" ? names.load() + 1 : names.load());
        if (delayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (refuseFrom.load() > 0 && n >= refuseFrom.load())
            return test::ReplyRefused(link, m, refuseCode.load(), "held by another");
        test::ReplyOk(link, m);
    }
    std::atomic<int> locks{0};
    std::atomic<int> names{0};
    std::atomic<int32_t> lockTimes{0};
    std::atomic<int> delayMs{0};
    std::atomic<int> refuseFrom{0};
    std::atomic<int32_t> refuseCode{3};
};

class LockRenewalTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        ScriptAfterLogin([this](TPeerLink& link, TmList& m) { script(link, m); });
    }
    // A request that keeps "door" for 30 s, renewing it every 500 ms.
    TRequest& Keeping(TRequestOptions options = kDefaultRequestOptions) {
        TRequest& r = MakeRequest(options);
        TServerLock& lock = r.ServerLock();
        lock.AutoRepeat = true;
        lock.LockName = "door";
        lock.Timeout = 30;
        lock.Interval = 0;
        lock.OnLockLost = [this](TServerLockThread*, const std::string& name) {
            EXPECT_TRUE(IsMainThread());
            EXPECT_EQ(name, "door");
            lostEvents.fetch_add(1);
        };
        return r;
    }
    LockPeerScript script;
    std::atomic<int> lostEvents{0};
};

TEST_F(LockRenewalTest, OnlyAutoRepeatWithALockNameStartsTheThreadAfterTheLogin) {
    struct Case {
        const char* name;
        bool autoRepeat;
        const char* lockName;
        int32_t interval;
        TRequestOptions options;
        bool thread;
    } const cases[] = {
        {"both", true, "door", 15, kDefaultRequestOptions, true},
        {"no AutoRepeat", false, "door", 15, kDefaultRequestOptions, false},
        {"no LockName", true, "", 15, kDefaultRequestOptions, false},
        {"negative Interval", true, "door", -1, kDefaultRequestOptions, false},
        {"briefcase", true, "door", 15, kDefaultRequestOptions + doBriefcase, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRequest& r = Keeping(c.options);
        r.ServerLock().AutoRepeat = c.autoRepeat;
        r.ServerLock().LockName = c.lockName;
        r.ServerLock().Interval = c.interval;
        EXPECT_EQ(r.ServerLockThread(), nullptr);
        r.SetConnected(true);
        EXPECT_EQ(r.ServerLockThread() != nullptr, c.thread);
        r.SetConnected(false);
        EXPECT_EQ(r.ServerLockThread(), nullptr);
    }
}

TEST_F(LockRenewalTest, TakesTheLockAtOnceAndRenewsItForTimeout) {
    TRequest& r = Keeping();
    r.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return script.locks.load() >= 3; }));
    EXPECT_EQ(script.names.load(), script.locks.load());
    EXPECT_EQ(script.lockTimes.load(), 30000);
    ASSERT_NE(r.ServerLockThread(), nullptr);
    EXPECT_GE(r.ServerLockThread()->Renewals(), 2u);
    EXPECT_EQ(lostEvents.load(), 0);
}

// A refusal and a plain "no" alike mean the lock is gone: one event, and no more renewals.
TEST_F(LockRenewalTest, ARefusedRenewalReportsTheLostLockOnce) {
    for (const int32_t code : {3, -1}) {
        SCOPED_TRACE(code);
        script.locks.store(0);
        script.refuseFrom.store(2);
        script.refuseCode.store(code);
        lostEvents.store(0);
        TRequest& r = Keeping();
        r.SetConnected(true);
        ASSERT_TRUE(PumpUntil([&] { return lostEvents.load() > 0; }));
        ASSERT_TRUE(PumpUntil([&] { return r.ServerLockThread()->Finished(); }));
        PumpWait(1200, 5);
        EXPECT_EQ(script.locks.load(), 2);
        EXPECT_EQ(lostEvents.load(), 1);
        EXPECT_TRUE(r.Connected());
    }
}

// A Timeout whose milliseconds do not fit LOCKTIME is never sent as another time.
TEST_F(LockRenewalTest, ATimeoutBeyondLockTimeIsALostLockUnsent) {
    TRequest& r = Keeping();
    r.ServerLock().Timeout = 2147484;
    r.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return lostEvents.load() > 0; }));
    EXPECT_EQ(script.locks.load(), 0);
    EXPECT_NE(r.LastError.find("above the longest"), std::string::npos) << r.LastError;
}

TEST_F(LockRenewalTest, AHandlerMayDisconnectTheRequest) {
    script.refuseFrom.store(1);
    TRequest& r = Keeping();
    r.ServerLock().OnLockLost = [&](TServerLockThread*, const std::string&) {
        lostEvents.fetch_add(1);
        r.SetConnected(false);
    };
    r.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return lostEvents.load() > 0 && !r.Connected(); }));
    EXPECT_EQ(r.ServerLockThread(), nullptr);
}

// Each login starts its own thread, which takes the lock at once.
TEST_F(LockRenewalTest, EachLoginTakesTheLockAgain) {
    TRequest& r = Keeping();
    r.ServerLock().Interval = 60;
    for (int login = 1; login <= 3; ++login) {
        r.SetConnected(true);
        ASSERT_TRUE(PumpUntil([&] { return script.locks.load() == login; }));
        r.SetConnected(false);
    }
    EXPECT_EQ(lostEvents.load(), 0);
}

// The main thread's own requests, which read the socket themselves, go on while the thread
// renews between them.
TEST_F(LockRenewalTest, RenewalsInterleaveWithTheMainThreadsRequests) {
    TRequest& r = Keeping();
    r.SetConnected(true);
    int done = 0;
    while (script.locks.load() < 3) {
        ASSERT_TRUE(r.CheckLock("other"));
        ++done;
        PumpWait(20, 1);
    }
    EXPECT_GT(done, 0);
    EXPECT_EQ(lostEvents.load(), 0);
}

// Disconnects, a dropped link and destruction, with a renewal due, posted, waiting for its
// reply or just answered: nothing hangs, no lost lock is reported, the thread is gone.
TEST_F(LockRenewalTest, EndingTheLinkAtAnyMomentStopsTheThreadQuietly) {
    std::mt19937 random(11);
    script.delayMs.store(20);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        TRequest& r =
            Keeping(round % 2 ? kDefaultRequestOptions : kDefaultRequestOptions - doBlockOnRequest);
        r.SetConnected(true);
        ASSERT_TRUE(r.Connected());
        PumpWait(static_cast<int>(random() % 700), 1);
        switch (round % 3) {
            case 0:
                r.SetConnected(false);
                EXPECT_EQ(r.ServerLockThread(), nullptr);
                break;
            case 1:
                peer.DropClients();
                ASSERT_TRUE(PumpUntil([&] { return !r.Connected(); }));
                PumpWait(50, 1);
                EXPECT_EQ(r.ServerLockThread(), nullptr);
                break;
            default:
                request.reset();
                break;
        }
        PumpWait(30, 1);
        EXPECT_EQ(lostEvents.load(), 0);
        request.reset();
    }
}

// Destroyed from another thread while the main thread runs the renewals.
TEST_F(LockRenewalTest, DestroyedOffTheMainThreadWhileRenewing) {
    script.delayMs.store(20);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        TRequest& r = Keeping();
        r.SetConnected(true);
        const int seen = script.locks.load();
        ASSERT_TRUE(PumpUntil([&] { return script.locks.load() > seen; }));
        std::atomic<bool> gone{false};
        std::thread destroyer([&] {
            request.reset();
            gone.store(true);
        });
        PumpUntil([&] { return gone.load(); });
        destroyer.join();
        EXPECT_EQ(lostEvents.load(), 0);
    }
}

}  // namespace
}  // namespace ns
