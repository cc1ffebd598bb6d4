// The request's keep-alive part: a stop from the thread's own handler, a replaced thread,
// and holding the count around a request.
#include "request/KeepAlive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ns {
namespace {

// Waits (bounded) until done(); no timing is checked.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A thread that asks for nothing within a test's life.
std::shared_ptr<TnsPingThread> QuietThread() {
    return TnsPingThread::Create(3600 * 1000, nullptr, nullptr, false);
}

TEST(RequestKeepAliveTest, AThreadStoppedByItsOwnHandlerIsWaitedForByTheNextStop) {
    TKeepAlive keepAlive;
    std::atomic<bool> stoppedInHandler{false};
    // Interval 0: the silence is past the limit at the first tick. The time-out that
    // disconnects stops the keep-alive from the thread's own handler.
    auto ping = TnsPingThread::Create(
        0, nullptr,
        [&](TnsPingThread*, bool&) {
            if (stoppedInHandler.load()) return;
            keepAlive.Stop();  // must not wait for itself
            stoppedInHandler.store(true);
        },
        false);
    keepAlive.Start(ping);
    ASSERT_TRUE(WaitUntil([&] { return stoppedInHandler.load(); }));
    EXPECT_EQ(keepAlive.Current(), nullptr);
    EXPECT_TRUE(ping->Terminated());
    keepAlive.Stop();
    EXPECT_TRUE(ping->Finished()) << "the next Stop waits for the thread that stopped itself";
}

TEST(RequestKeepAliveTest, StartStopsTheThreadBefore) {
    TKeepAlive keepAlive;
    auto first = QuietThread();
    auto second = QuietThread();
    keepAlive.Start(first);
    EXPECT_EQ(keepAlive.Current(), first);
    keepAlive.Start(second);
    EXPECT_TRUE(first->Finished());
    EXPECT_EQ(keepAlive.Current(), second);
    keepAlive.Stop();
    EXPECT_TRUE(second->Finished());
    EXPECT_EQ(keepAlive.Current(), nullptr);
}

TEST(RequestKeepAliveTest, HoldTellsWhetherTheCountWasPausedBefore) {
    TKeepAlive keepAlive;
    EXPECT_TRUE(keepAlive.Hold(true)) << "no thread counts as paused";
    keepAlive.ResetSilence();  // nothing to reset: no effect
    auto ping = QuietThread();
    keepAlive.Start(ping);
    struct Step {
        bool pause;
        bool wasPaused;
        bool enabledAfter;
    } const steps[] = {
        {true, false, false}, {true, true, false}, {false, true, true}, {false, false, true}};
    for (const auto& s : steps) {
        EXPECT_EQ(keepAlive.Hold(s.pause), s.wasPaused);
        EXPECT_EQ(ping->Enabled(), s.enabledAfter);
    }
}

TEST(RequestKeepAliveTest, ACopyTakenBeforeTheStopStaysWhole) {
    TKeepAlive keepAlive;
    keepAlive.Start(QuietThread());
    std::shared_ptr<TnsPingThread> copy = keepAlive.Current();
    keepAlive.Stop();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->Finished());
    copy->ResetSilence();  // a late receipt on a stopped thread does nothing
    EXPECT_EQ(copy->Silence(), 0u);
}

}  // namespace
}  // namespace ns
