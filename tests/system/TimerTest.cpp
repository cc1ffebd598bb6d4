#include "system/Timer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pause may end late but never early: the deadline has passed when it returns, for
// deadlines in the past, now and ahead (within the timer's own tick and beyond it).
TEST(TimerTest, SleepUntilNeverReturnsBeforeTheDeadline) {
    const Clock::duration offsets[] = {-1s, 0ns, 1us, 100us, 1ms, 1500us, 3ms};
    for (const Clock::duration offset : offsets) {
        for (int round = 0; round < 20; ++round) {
            const Clock::time_point deadline = Clock::now() + offset;
            SleepUntil(deadline);
            ASSERT_GE(Clock::now(), deadline)
                << std::chrono::duration_cast<std::chrono::microseconds>(offset).count() << " us";
        }
    }
}

TEST(TimerTest, SleepForWaitsAtLeastItsDuration) {
    for (const Clock::duration duration : {Clock::duration(0), Clock::duration(1ms)}) {
        const Clock::time_point start = Clock::now();
        SleepFor(duration);
        EXPECT_GE(Clock::now() - start, duration);
    }
}

}  // namespace
}  // namespace ns
