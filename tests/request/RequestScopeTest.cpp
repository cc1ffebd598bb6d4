// The request scope: Busy and the running thread put back, and the request lock let go, on
// every way out of a request, its ending first.
#include "request/RequestScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/Mutex.h"

namespace ns {
namespace {

class RequestScopeTest : public ::testing::Test {
protected:
    // Whether another thread could take the lock now.
    bool LockIsFree() {
        bool taken = false;
        std::thread other([&] {
            if (!lock.TryLock()) return;
            taken = true;
            lock.Unlock();
        });
        other.join();
        return taken;
    }
    bool Idle() const { return !busy.load() && thread.load() == std::thread::id(); }
    // The login's request, run inside the request that brought the link up (in a call of
    // its own, as SendWait is: the lock is taken again there).
    void RunLogin(bool end) {
        TRequestScope login(lock, busy, thread);
        login.Enter();
        if (end) login.End();
    }

    RecursiveMutex lock;
    std::atomic<bool> busy{false};
    std::atomic<std::thread::id> thread{};
    std::vector<std::string> steps;
};

TEST_F(RequestScopeTest, HoldsTheLockAndBusyAndMarksTheThreadFromEnter) {
    TRequestScope scope(lock, busy, thread);
    EXPECT_TRUE(busy.load());
    EXPECT_EQ(thread.load(), std::thread::id()) << "not running before Enter";
    EXPECT_FALSE(LockIsFree());
    scope.Enter();
    EXPECT_EQ(thread.load(), std::this_thread::get_id());
    scope.End();
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(LockIsFree());
}

// Every way out: the end of the scope, an error of the request, an error of the ending, and
// both at once, where the request's error is the one that leaves.
TEST_F(RequestScopeTest, EveryWayOutRunsTheEndingWhileBusyThenPutsBackAndLetsGo) {
    struct Case {
        const char* name;
        bool requestRaises;
        bool endingRaises;
        bool callEnd;
        const char* leaving;  // the error that leaves the scope, or none
    } const cases[] = {
        {"ended", false, false, true, nullptr},
        {"left without End", false, false, false, nullptr},
        {"request raised", true, false, false, "request"},
        {"ending raised at End", false, true, true, "ending"},
        {"ending raised while the request's error left", true, true, false, "request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool busyDuringEnding = false;
        std::string leaving;
        try {
            TRequestScope scope(lock, busy, thread);
            scope.Enter();
            scope.SetEnding([&] {
                busyDuringEnding = busy.load();
                if (c.endingRaises) throw std::runtime_error("ending");
            });
            if (c.requestRaises) throw std::runtime_error("request");
            if (c.callEnd) scope.End();
        } catch (const std::exception& e) {
            leaving = e.what();
        }
        EXPECT_EQ(leaving, c.leaving ? c.leaving : "");
        EXPECT_TRUE(busyDuringEnding);
        EXPECT_TRUE(Idle());
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(RequestScopeTest, TheEndingRunsOnce) {
    int endings = 0;
    {
        TRequestScope scope(lock, busy, thread);
        scope.SetEnding([&] { ++endings; });
        scope.End();
    }
    EXPECT_EQ(endings, 1);
}

// A login that a request brings up runs its own request inside it: leaving it must not
// leave the enclosing request looking idle while it still runs.
TEST_F(RequestScopeTest, ANestedScopePutsBackTheEnclosingRequestsState) {
    TRequestScope outer(lock, busy, thread);
    outer.Enter();
    RunLogin(true);
    EXPECT_TRUE(busy.load());
    EXPECT_EQ(thread.load(), std::this_thread::get_id());
    EXPECT_FALSE(LockIsFree());
    outer.End();
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(LockIsFree());
}

// The login of a briefcase request runs before the request marks its thread: after it the
// request is still busy, and Enter marks the thread.
TEST_F(RequestScopeTest, EnterAfterANestedLoginMarksTheThreadAndKeepsBusy) {
    TRequestScope outer(lock, busy, thread);
    RunLogin(false);
    EXPECT_TRUE(busy.load());
    EXPECT_EQ(thread.load(), std::thread::id());
    outer.Enter();
    EXPECT_EQ(thread.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ns
