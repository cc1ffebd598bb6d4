// The polling for a database answer follows how long answers take: all of its while for a
// database nearby, none for one whose answers come later than the while anyway.
#include <gtest/gtest.h>

#include "server/PollBudget.h"

namespace ns::test {
namespace {

using us = std::chrono::microseconds;

TEST(PollBudgetTest, PollsOnlyWhileAnswersComeWithinTheWhile) {
    TPollBudget budget(us(250));
    EXPECT_EQ(budget.PollFor(), us(250)) << "nothing known yet: answers nearby are the rule";
    struct TStep {
        const char* What;
        us Took;
        int Times;
        us Expected;
    };
    const TStep steps[] = {
        {"answers nearby", us(70), 20, us(250)},
        {"a few answers that waited for a row lock", us(25000), 3, us(250)},
        {"the database moved far away", us(900), 10, us(0)},
        {"answers after a sleep, still far", us(700), 10, us(0)},
        {"near again, with the sleep's wake-up", us(120), 20, us(250)},
    };
    for (const TStep& step : steps) {
        for (int i = 0; i < step.Times; ++i) budget.Answered(step.Took);
        EXPECT_EQ(budget.PollFor(), step.Expected) << step.What;
    }
}

}  // namespace
}  // namespace ns::test
