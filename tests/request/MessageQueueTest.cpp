// The request's message-queue part: one queue per connect, copies that outlive the
// request's hold on it, and the reset at a disconnect.
#include "request/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "encoding/Variant.h"
#include "work/NsThread.h"

namespace ns {
namespace {

// Waits (bounded) until done(); no timing is checked.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(MessageQueueTest, EachStartMakesAFreshQueueAndStopLeavesNone) {
    TMessageQueue part;
    EXPECT_EQ(part.Current(), nullptr);
    part.Reset();  // none to reset
    part.Start(nullptr);
    auto first = part.Current();
    ASSERT_NE(first, nullptr);
    part.Start(nullptr);
    EXPECT_NE(part.Current(), first);
    part.Stop();
    EXPECT_EQ(part.Current(), nullptr);
}

// A thread that took a copy (a handler resetting it) keeps using it after the request let
// it go; the copy's release then ends the worker.
TEST(MessageQueueTest, ACopyRunsItsWorkAfterTheStop) {
    TMessageQueue part;
    part.Start(nullptr);
    std::shared_ptr<TMsgQueue> copy = part.Current();
    part.Stop();
    ASSERT_NE(copy, nullptr);
    copy->Work->StartWork();
    std::atomic<bool> ran{false};
    copy->Work->ThrowWork(
        1, Variant::Null(), [&](TNSThread*, Variant&, TObject*) { ran.store(true); }, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    copy.reset();
}

// A disconnect resets the queue: what waits behind the running unit never runs.
TEST(MessageQueueTest, ResetDropsWhatIsQueuedBehindTheRunningUnit) {
    TMessageQueue part;
    part.Start(nullptr);
    auto queue = part.Current();
    queue->Work->StartWork();
    std::atomic<bool> started{false}, release{false}, finished{false}, laterRan{false};
    queue->Work->ThrowWork(
        1, Variant::Null(),
        [&](TNSThread*, Variant&, TObject*) {
            started.store(true);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished.store(true);
        },
        nullptr);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    for (int i = 0; i < 3; ++i)
        queue->Work->ThrowWork(
            2, Variant::Null(), [&](TNSThread*, Variant&, TObject*) { laterRan.store(true); },
            nullptr);
    EXPECT_EQ(queue->Work->QueueCount(), 3u);
    part.Reset();
    EXPECT_EQ(queue->Work->QueueCount(), 0u);
    release.store(true);
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    part.Stop();
    queue.reset();  // joins the worker: nothing queued is left to run
    EXPECT_FALSE(laterRan.load());
}

}  // namespace
}  // namespace ns
