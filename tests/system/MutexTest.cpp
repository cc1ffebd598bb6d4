/*
 * Checks the lock wrappers and the condition variable by letting a second thread try what the
 * first one holds. Most tests share a Counter, whose value may be touched only under its mutex,
 * and ask TakeAndGiveBack whether that mutex is free. Threads are joined before the objects they
 * refer to go out of scope. The tests that expect a lock to be held join the other thread while
 * the scope is still open.
 */
#include "system/Mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ns {
namespace {

struct Counter {
    Mutex mu;
    CondVar changed;
    int value NS_GUARDED_BY(mu) = 0;
};

// Reports whether mu is free at this moment and leaves it as it was. Tests that expect a refusal
// call it from another thread than the one holding the lock.
bool TakeAndGiveBack(Mutex& mu) {
    if (!mu.TryLock()) return false;
    mu.Unlock();
    return true;
}

// The analysis of clang 14 knows no re-entrant capability: a second lock in one function reads
// as a double lock to it, so the re-entry happens in a callee.
void TakeAgain(RecursiveMutex& mu) {
    RecursiveMutexLock inner(mu);
}

TEST(MutexTest, ScopedLockMakesIncrementsFromManyThreadsAtomic) {
    Counter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            // An increment is a read, an addition and a write. Four threads of 10000 rounds reach
            // 40000 only if no two of them overlap in it.
            for (int i = 0; i < 10000; ++i) {
                MutexLock lock(counter.mu);
                ++counter.value;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // After the joins nobody else touches the value; the lock is still taken because the field is
    // marked as guarded by it.
    MutexLock lock(counter.mu);
    EXPECT_EQ(counter.value, 40000);
}

TEST(MutexTest, UnlockInsideTheScopeLetsAnotherThreadInAndTheDestructorDoesNotUnlockTwice) {
    Mutex mu;
    {
        MutexLock lock(mu);
        lock.Unlock();
        std::thread other([&mu] { EXPECT_TRUE(TakeAndGiveBack(mu)); });
        other.join();
    }
    EXPECT_TRUE(TakeAndGiveBack(mu));
}

TEST(MutexTest, AdoptingScopeLetsGoOfALockTakenByTryLock) {
    Counter counter;
    {
        if (!counter.mu.TryLock()) {
            ADD_FAILURE() << "a free lock was refused";
            // Leaving here matters: the scope below would adopt, and later release, a lock that
            // was never taken.
            return;
        }
        MutexLock lock(counter.mu, std::adopt_lock);
        counter.value = 1;
        std::thread other([&counter] { EXPECT_FALSE(TakeAndGiveBack(counter.mu)); });
        other.join();
    }
    EXPECT_TRUE(TakeAndGiveBack(counter.mu));
}

TEST(MutexTest, CondVarWaitReturnsWithTheLockHeldOnceThePredicateHolds) {
    Counter counter;
    // The producer may run before or after the wait begins. The predicate looks at the value, so a
    // signal sent too early is not missed.
    std::thread producer([&counter] {
        MutexLock lock(counter.mu);
        counter.value = 7;
        counter.changed.SignalAll();
    });
    MutexLock lock(counter.mu);
    counter.changed.Wait(lock, [&counter]() NS_REQUIRES(counter.mu) { return counter.value == 7; });
    EXPECT_EQ(counter.value, 7);
    lock.Unlock();
    producer.join();
}

TEST(MutexTest, CondVarWaitForGivesUpAtItsTimeout) {
    Counter counter;
    MutexLock lock(counter.mu);
    // The predicate never holds, so the wait can end only by time and must hand back the
    // predicate's false.
    EXPECT_FALSE(
        counter.changed.WaitFor(lock, std::chrono::milliseconds(20), [] { return false; }));
}

TEST(MutexTest, CondVarWaitUntilSeesAPredicateThatHoldsAtTheDeadline) {
    Counter counter;
    MutexLock lock(counter.mu);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int asked = 0;
    // The first call gives 1 > 1, false; the second gives 2 > 1, true. The wait must therefore ask
    // once more after it finds the deadline passed, instead of reporting a timeout at once.
    EXPECT_TRUE(counter.changed.WaitUntil(lock, past, [&asked] { return ++asked > 1; }));
    EXPECT_EQ(asked, 2);
}

// A predicate's failure leaves the wait with the lock held, and the scope lets it go once.
TEST(MutexTest, CondVarWaitThatThrowsLeavesTheLockToItsScope) {
    Counter counter;
    {
        MutexLock lock(counter.mu);
        EXPECT_THROW(counter.changed.Wait(lock, []() -> bool { throw 1; }), int);
        std::thread other([&counter] { EXPECT_FALSE(TakeAndGiveBack(counter.mu)); });
        other.join();
    }
    EXPECT_TRUE(TakeAndGiveBack(counter.mu));
}

TEST(MutexTest, CondVarWaitWithoutPredicateWakesOnSignal) {
    Counter counter;
    bool woken = false;
    std::thread producer([&] {
        MutexLock lock(counter.mu);
        counter.value = 1;
        counter.changed.Signal();
    });
    {
        // The loop tests the value before waiting, so a signal sent earlier does no harm, and a
        // wakeup without a signal just goes round again.
        MutexLock lock(counter.mu);
        while (counter.value == 0) counter.changed.Wait(lock);
        woken = true;
    }
    producer.join();
    EXPECT_TRUE(woken);
}

TEST(MutexTest, RecursiveMutexIsTakenTwiceByOneThread) {
    RecursiveMutex mu;
    RecursiveMutexLock outer(mu);
    // The inner scope has ended when this returns. The other thread must still be refused, so that
    // release may undo only one of the two holds.
    TakeAgain(mu);
    std::thread other([&mu] {
        if (mu.TryLock()) {
            ADD_FAILURE() << "another thread took a held lock";
            mu.Unlock();
        }
    });
    other.join();
}

}  // namespace
}  // namespace ns
