// The request's lock-renewal part: when the settings ask for a renewal thread, and the
// thread replaced and stopped.
#include "request/LockRenewal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace ns {
namespace {

using namespace std::chrono_literals;

struct IntervalCase {
    const char* name;
    bool autoRepeat;
    const char* lockName;
    int32_t interval;
    bool briefcase;
    std::optional<std::chrono::milliseconds> expected;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestLockRenewalIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(RequestLockRenewalIntervalTest, FollowsTheSettings) {
    const IntervalCase& c = GetParam();
    TServerLock settings(nullptr);
    settings.AutoRepeat = c.autoRepeat;
    settings.LockName = c.lockName;
    settings.Interval = c.interval;
    EXPECT_EQ(TLockRenewal::IntervalFor(settings, c.briefcase), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RequestLockRenewalIntervalTest,
    ::testing::Values(IntervalCase{"Renewed", true, "door", 15, false, 15000ms},
                      IntervalCase{"ZeroIsTheShortest", true, "door", 0, false, 500ms},
                      IntervalCase{"NoAutoRepeat", false, "door", 15, false, std::nullopt},
                      IntervalCase{"NoLockName", true, "", 15, false, std::nullopt},
                      IntervalCase{"NegativeInterval", true, "door", -1, false, std::nullopt},
                      IntervalCase{"Briefcase", true, "door", 15, true, std::nullopt},
                      // The whole 32-bit range of seconds, in 64-bit milliseconds.
                      IntervalCase{"LongestInterval", true, "door", INT32_MAX, false,
                                   std::chrono::milliseconds(int64_t{INT32_MAX} * 1000)}),
    [](const auto& info) { return std::string(info.param.name); });

// A renewal thread whose renewals would wait for the main thread, which nobody runs here:
// stopping it must not wait for them.
std::shared_ptr<TServerLockThread> WaitingThread() {
    return TServerLockThread::Create(
        "door", 30, 1h, [] { return TServerLockThread::rnRenewed; }, nullptr);
}

TEST(RequestLockRenewalTest, StartStopsTheThreadBeforeAndStopLeavesNone) {
    TLockRenewal renewal;
    EXPECT_EQ(renewal.Current(), nullptr);
    auto first = WaitingThread();
    auto second = WaitingThread();
    renewal.Start(first);
    EXPECT_EQ(renewal.Current(), first);
    renewal.Start(second);
    EXPECT_TRUE(first->Stopped());
    EXPECT_TRUE(first->Finished());
    EXPECT_FALSE(first->LockLost()) << "a stop is not a lost lock";
    EXPECT_EQ(renewal.Current(), second);
    renewal.Stop();
    EXPECT_TRUE(second->Finished());
    EXPECT_EQ(renewal.Current(), nullptr);
    renewal.Stop();  // nothing left to stop
}

}  // namespace
}  // namespace ns
