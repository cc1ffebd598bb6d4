#include "platform/WakeSignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace ns {
namespace {

TEST(WakeSignalTest, StaysSetUntilDrained) {
    TWakeSignal wake;
    EXPECT_FALSE(wake.Wait(0));
    wake.Set();
    wake.Set();
    EXPECT_TRUE(wake.Wait(0));
    EXPECT_TRUE(wake.Wait(0));  // waiting does not clear it
    wake.Drain();               // one drain clears every Set before it
    EXPECT_FALSE(wake.Wait(0));
    wake.Set();
    EXPECT_TRUE(wake.Wait(0));
}

TEST(WakeSignalTest, ASetFromAnotherThreadEndsTheWait) {
    TWakeSignal wake;
    std::thread setter([&] { wake.Set(); });
    EXPECT_TRUE(wake.Wait(60000));
    setter.join();
}

}  // namespace
}  // namespace ns
