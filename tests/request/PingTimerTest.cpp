// The keep-alives of a process share one timer: a handler that blocks must not hold up the
// others' ticks or handlers.
#include "request/PingTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "request/PingThread.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for done; true when it came.
template <class F>
bool WaitFor(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

TEST(PingTimerTest, ABlockedHandlerHoldsUpNoOtherKeepAlive) {
    // With a zero interval every check after the first tick is due for both a time-out and
    // a ping; the handlers keep the link.
    for (const bool blockInPing : {true, false}) {
        SCOPED_TRACE(blockInPing ? "blocked in a ping" : "blocked in a time-out");
        std::atomic<bool> blocked{false};
        std::atomic<bool> release{false};
        auto block = [&] {
            blocked.store(true);
            while (!release.load()) std::this_thread::sleep_for(1ms);
        };
        auto stuck = TnsPingThread::Create(
            0,
            [&](TnsPingThread*) {
                if (blockInPing) block();
            },
            [&](TnsPingThread*, bool& disconnect) {
                disconnect = false;
                if (!blockInPing) block();
            },
            false);
        ASSERT_TRUE(WaitFor([&] { return blocked.load(); }));

        std::atomic<int> pings{0};
        std::atomic<int> timeouts{0};
        auto other = TnsPingThread::Create(
            0, [&](TnsPingThread*) { pings.fetch_add(1); },
            [&](TnsPingThread*, bool& disconnect) {
                disconnect = false;
                timeouts.fetch_add(1);
            },
            false);
        // All the while the first handler is blocked.
        EXPECT_TRUE(WaitFor([&] { return pings.load() >= 2 && timeouts.load() >= 2; }));

        // Stopped while its handler runs, the first ends when the handler returns.
        stuck->Stop();
        EXPECT_FALSE(stuck->Finished());
        release.store(true);
        stuck->StopAndWait();
        other->StopAndWait();
        EXPECT_TRUE(stuck->Finished());
        EXPECT_TRUE(other->Finished());
    }
}

}  // namespace
}  // namespace ns
