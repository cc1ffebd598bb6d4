#include "transport/WaitThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"

namespace ns {
namespace {

class WaitThreadTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        InitMainThread();
        // The parameter picks the mode: true sleeps, false pumps.
        wait_.ThreadWait = GetParam();
    }
    TWaitThread wait_;
};

// What happens between Arm and WaitFor, and the outcome WaitFor then gives.
TEST_P(WaitThreadTest, OutcomesOfTheArmedWait) {
    const bool sleepMode = GetParam();
    enum class Between { Nothing, Release, Abort, Cancel };
    struct Case {
        const char* name;
        Between between;
        // The least budget that still reports an earlier release is 5 when sleeping and 10 when
        // pumping. One less, 4 or 9, gives woTimedOut.
        int32_t timeOutMs;
        TWaitOutcome expected;
    } cases[] = {
        {"released before the wait", Between::Release, 1000, woDone},
        {"aborted before the wait", Between::Abort, 1000, woAborted},
        {"cancelled before the wait", Between::Cancel, 1000, woAborted},
        {"nothing arrives", Between::Nothing, 30, woTimedOut},
        // A budget of one step times out even though the release came first.
        {"one-step budget", Between::Release, sleepMode ? 4 : 9, woTimedOut},
        {"smallest budget", Between::Release, 1, woTimedOut},
        {"two-step budget", Between::Release, sleepMode ? 5 : 10, woDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also proves that the case before left the object idle, whatever its outcome was.
        ASSERT_TRUE(wait_.Arm());
        EXPECT_TRUE(wait_.Armed());
        EXPECT_EQ(wait_.State(), TWaitThread::kStatePending);
        switch (c.between) {
            case Between::Release:
                wait_.Release();
                break;
            case Between::Abort:
                wait_.Abort();
                break;
            case Between::Cancel:
                wait_.Cancel();
                break;
            case Between::Nothing:
                break;
        }
        EXPECT_EQ(wait_.WaitFor(c.timeOutMs), c.expected);
        EXPECT_FALSE(wait_.Waiting());
        EXPECT_FALSE(wait_.Armed());
        EXPECT_FALSE(wait_.Aborted());
    }
}

TEST_P(WaitThreadTest, ReleaseFromAnotherThreadEndsTheWaitAndPublishesItsWrites) {
    for (int round = 0; round < 20; ++round) {
        int reply = 0;  // plain memory written before Release
        ASSERT_TRUE(wait_.Arm());
        std::thread releaser([&] {
            // Delays of 0, 1 and 2 ms in turn let the release fall before the wait as well as
            // during it.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
            reply = 42 + round;
            wait_.Release();
        });
        // 0 on a fresh object: no limit of its own.
        TWaitOutcome outcome = wait_.WaitFor(round == 0 ? 0 : 60000);
        // Joined before the assertion, which may leave the function: destroying a thread that is
        // still joinable ends the program.
        releaser.join();
        ASSERT_EQ(outcome, woDone);
        EXPECT_EQ(reply, 42 + round);
    }
}

// Waiters that arm again as soon as a wait ends, each released by its own thread: a release
// must end only the wait it was meant for, whatever moment its thread is paused at (more
// threads than cores make the pauses). A lost release shows as a time-out.
TEST_P(WaitThreadTest, BackToBackWaitsNeverLoseARelease) {
    constexpr int kPairs = 12;
    constexpr int kRounds = 3000;
    std::atomic<int> timedOut{0};
    std::vector<std::thread> threads;
    for (int pair = 0; pair < kPairs; ++pair) {
        threads.emplace_back([&, pair] {
            TWaitThread wait;
            // In the pumping run the odd pairs still sleep, so both kinds of wait compete for the
            // cores. In the sleeping run every pair sleeps.
            wait.ThreadWait = GetParam() || pair % 2 == 1;
            // Starts below round 0 so that the releaser holds back until the first Arm. A release
            // on an idle object is ignored, and that round would then time out.
            std::atomic<int> armedRound{-1};
            std::thread releaser([&] {
                for (int round = 0; round < kRounds; ++round) {
                    while (armedRound.load() < round) std::this_thread::yield();
                    // The waiter may see its outcome and arm the next round before this call has
                    // returned. What is left of the call must not touch that new round.
                    wait.Release();
                }
            });
            for (int round = 0; round < kRounds; ++round) {
                if (!wait.Arm()) break;
                armedRound.store(round);
                if (wait.WaitFor(1000) != woDone) ++timedOut;
            }
            releaser.join();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(timedOut.load(), 0);
}

TEST_P(WaitThreadTest, AbortFromAnotherThreadEndsTheWait) {
    ASSERT_TRUE(wait_.Arm());
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        wait_.Abort();
    });
    EXPECT_EQ(wait_.WaitFor(60000), woAborted);
    aborter.join();
}

TEST_P(WaitThreadTest, TimeLimitIsKeptWhenZeroIsPassedAndNegativeMeansNone) {
    ASSERT_TRUE(wait_.Arm());
    wait_.Release();
    EXPECT_EQ(wait_.WaitFor(20000), woDone);
    ASSERT_TRUE(wait_.Arm());
    wait_.Release();
    // 0 keeps the limit of the last call, here 20000, whereas the -1 below replaces it with no
    // limit.
    EXPECT_EQ(wait_.WaitFor(0), woDone);
    EXPECT_EQ(wait_.TimeOutMs(), 20000);

    ASSERT_TRUE(wait_.Arm());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wait_.Release();
    });
    EXPECT_EQ(wait_.WaitFor(-1), woDone);  // no limit: only the release ends it
    releaser.join();
    EXPECT_EQ(wait_.TimeOutMs(), -1);
}

TEST_P(WaitThreadTest, BlockingReceiveStates) {
    wait_.Release();  // idle: changes nothing
    EXPECT_EQ(wait_.State(), TWaitThread::kStateDone);
    EXPECT_FALSE(wait_.Waiting());

    wait_.BeginReceive();
    EXPECT_TRUE(wait_.Waiting());
    EXPECT_EQ(wait_.Outcome(), woTimedOut);  // receiving, nothing came
    wait_.Release();
    EXPECT_FALSE(wait_.Waiting());
    EXPECT_EQ(wait_.Outcome(), woDone);

    wait_.BeginReceive();
    // The same Abort that gives an armed wait woAborted gives a receive woTimedOut, so a receive
    // has only two final outcomes.
    wait_.Abort();
    EXPECT_FALSE(wait_.Waiting());
    EXPECT_EQ(wait_.Outcome(), woTimedOut);  // an aborted receive reads as a time-out
}

TEST_P(WaitThreadTest, CancelledArmDoesNotBlockTheNextArm) {
    ASSERT_TRUE(wait_.Arm());
    wait_.Cancel();  // instead of WaitFor
    ASSERT_TRUE(wait_.Arm());
    wait_.Release();
    EXPECT_EQ(wait_.WaitFor(1000), woDone);
}

// A disarmed wait (its send failed) holds up no Arm of another thread.
TEST_P(WaitThreadTest, DisarmedWaitLetsAnotherThreadArm) {
    ASSERT_TRUE(wait_.Arm());
    wait_.Disarm();
    EXPECT_FALSE(wait_.Armed());
    std::atomic<bool> armed{false};
    std::thread other([&] {
        if (wait_.Arm()) {
            armed = true;
            wait_.Release();
            EXPECT_EQ(wait_.WaitFor(1000), woDone);
        }
    });
    other.join();
    EXPECT_TRUE(armed);
    // The arming thread still arms and waits as before.
    ASSERT_TRUE(wait_.Arm());
    wait_.Release();
    EXPECT_EQ(wait_.WaitFor(1000), woDone);
}

// A send that connects first arms again for its login while its own Arm holds the wait
// object: the nested Arm re-enters, and each WaitFor gives back one level.
TEST_P(WaitThreadTest, NestedArmOfTheArmingThreadReEntersAndEachWaitGivesBackItsLevel) {
    ASSERT_TRUE(wait_.Arm());
    wait_.Cancel();  // the connect's start clears the outer wait
    ASSERT_TRUE(wait_.Arm());
    wait_.Release();
    EXPECT_EQ(wait_.WaitFor(1000), woDone);  // the login's reply
    wait_.Release();
    wait_.WaitFor(1000);  // the outer request's wait gives back the outer level
    std::atomic<bool> armed{false};
    std::thread other([&] {
        if (wait_.Arm()) {
            armed = true;
            wait_.Disarm();
        }
    });
    other.join();
    EXPECT_TRUE(armed);
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitThreadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SleepMode" : "PumpMode"; });

TEST(WaitThreadPumping, EventsDispatchedDuringTheWaitCanReleaseIt) {
    InitMainThread();
    TWaitThread wait;
    ASSERT_TRUE(wait.Arm());
    // Only queued here. It runs when WaitFor dispatches the main loop, so a wait that merely slept
    // would use up its whole limit.
    PostToMain([&] { wait.Release(); });
    EXPECT_EQ(wait.WaitFor(60000), woDone);
}

TEST(WaitThreadPumping, AnErrorRaisedByADispatchedEventLeavesTheObjectIdle) {
    InitMainThread();
    TWaitThread wait;
    ASSERT_TRUE(wait.Arm());
    PostToMain([] { throw std::runtime_error("handler failed"); });
    // The error passes through WaitFor to the caller. The wait must be cleared on the way out, or
    // the next Arm would find it still in use.
    EXPECT_THROW(wait.WaitFor(60000), std::runtime_error);
    EXPECT_FALSE(wait.Waiting());
    EXPECT_FALSE(wait.Aborted());
    ASSERT_TRUE(wait.Arm());  // usable again
    wait.Release();
    EXPECT_EQ(wait.WaitFor(100), woDone);
}

}  // namespace
}  // namespace ns
