// The scope guard: runs once on every way out, never after Cancel, and a moved-from guard
// leaves the run to its new owner.
#include "system/Cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace ns {
namespace {

TEST(Cleanup, RunsExactlyOnceOnEveryWayOut) {
    struct Case {
        const char* name;
        bool raise;
        bool cancel;
        bool invokeEarly;
        int runs;
    } cases[] = {
        {"normal end", false, false, false, 1},
        {"raised error", true, false, false, 1},
        {"cancelled", false, true, false, 0},
        {"cancelled, then an error", true, true, false, 0},
        {"invoked early, then the end", false, false, true, 1},
        {"invoked early, then an error", true, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the try block, so the count can still be read after the guard is
        // destroyed by either way out.
        int runs = 0;
        try {
            auto guard = Cleanup([&] { ++runs; });
            if (c.invokeEarly) {
                guard.Invoke();
                EXPECT_EQ(runs, 1);
                // The second call must find the work done: the count stays at 1 here and also when
                // the guard's scope ends.
                guard.Invoke();
            }
            if (c.cancel) guard.Cancel();
            // Thrown while the guard is alive, so its destructor runs during unwinding, before the
            // handler below is entered.
            if (c.raise) throw std::runtime_error("unwinding");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(Cleanup, MovedGuardRunsOnlyInItsNewOwner) {
    int runs = 0;
    {
        auto first = Cleanup([&] { ++runs; });
        {
            // The new owner has the shorter life. The count must reach 1 when the inner block ends
            // and stay there when the emptied first guard is destroyed after it.
            auto second = std::move(first);
            EXPECT_EQ(runs, 0);
        }
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ns
