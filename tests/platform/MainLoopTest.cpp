#include "platform/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ns {
namespace {

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
};

// Pumps until done() or a generous bound, so a broken dispatch fails instead of hanging.
template <class F>
bool PumpUntil(F done) {
    return PumpWait(5000, 1, done) || done();
}

TEST_F(MainLoopTest, PostedCallsRunOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i)
            PostToMain([&, i] {
                allOnMain = allOnMain && IsMainThread();
                order.push_back(i);
            });
    });
    // Posting does not wait for the calls to run, so the poster can be joined before the first
    // pump.
    poster.join();
    EXPECT_TRUE(PumpUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(MainLoopTest, PumpMessageDispatchesWithoutBlocking) {
    PumpMessage();  // nothing pending: returns at once
    bool ran = false;
    PostToMain([&] { ran = true; });
    for (int i = 0; i < 10 && !ran; ++i) PumpMessage();
    EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, PumpWaitReportsWhetherTheStopCheckEndedIt) {
    EXPECT_FALSE(PumpWait(0, 1));
    // With no time left the result is false, even though the stop check would have said true.
    EXPECT_FALSE(PumpWait(-5, 1, [] { return true; }));
    EXPECT_FALSE(PumpWait(20, 1, [] { return false; }));
    bool flag = false;
    PostToMain([&] { flag = true; });
    EXPECT_TRUE(PumpWait(5000, 1, [&] { return flag; }));
}

TEST_F(MainLoopTest, WorkerThreadWaitsForAStopFlagSetElsewhere) {
    // Off the main thread PumpWait only waits; a wake ends its turn early and the stop
    // check sees the flag.
    std::atomic<bool> flag{false};
    std::atomic<bool> stopped{false};
    std::thread worker([&] { stopped = PumpWait(5000, 100, [&] { return flag.load(); }); });
    // The flag is set before the wake, so a worker woken by it finds the flag already true.
    flag = true;
    WakeMainLoop();
    worker.join();
    EXPECT_TRUE(stopped);
}

TEST_F(MainLoopTest, RunOnMainAndWaitRunsOnTheMainThreadAndPassesErrorsBack) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> threw{false};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        RunOnMainAndWait([&] { ranOnMain = IsMainThread(); });
        try {
            // The exception is thrown on the main thread and must come out of this call on the
            // worker, with its type and text intact.
            RunOnMainAndWait([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "boom";
        }
        // Set before the wake, so the pump below sees it on its next check.
        finished = true;
        WakeMainLoop();
    });
    PumpUntil([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(threw);

    // On the main thread itself the call is direct.
    bool direct = false;
    RunOnMainAndWait([&] { direct = true; });
    EXPECT_TRUE(direct);
    EXPECT_THROW(RunOnMainAndWait([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST_F(MainLoopTest, QuitFromAnotherThreadEndsRunMainLoop) {
    bool ranInside = false;
    PostToMain([&] { ranInside = true; });
    // The quit is itself a posted call, so it runs inside the loop. ranInside was posted earlier
    // and therefore runs first.
    std::thread quitter([] { PostToMain([] { QuitMainLoop(); }); });
    RunMainLoop();
    quitter.join();
    EXPECT_TRUE(ranInside);
}

TEST_F(MainLoopTest, QuitBeforeRunEndsTheLoopAtOnceAndIsUsedUpByIt) {
    // A loop that does not end by itself is ended by the watchdog, which the test then sees.
    std::atomic<bool> done{false};
    std::atomic<bool> watchdogQuit{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            watchdogQuit = true;
            PostToMain([] { QuitMainLoop(); });
        }
    });
    QuitMainLoop();
    RunMainLoop();
    const bool endedByWatchdog = watchdogQuit.load();

    // The early quit ended that loop only: the next one runs its posted work until its own quit.
    bool ranInNextLoop = false;
    PostToMain([&] {
        ranInNextLoop = true;
        QuitMainLoop();
    });
    RunMainLoop();
    done = true;
    watchdog.join();
    EXPECT_FALSE(endedByWatchdog);
    EXPECT_TRUE(ranInNextLoop);
}

}  // namespace
}  // namespace ns
