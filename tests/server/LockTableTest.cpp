// Named locks on a clock the test moves: expiry, renewal by the owner, and what an expired
// lock still counts for.
#include "server/LockTable.h"

#include <gtest/gtest.h>

#include "server/ServiceError.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

class LockTableTest : public ::testing::Test {
protected:
    int32_t Code(const std::function<void()>& call) {
        try {
            call();
            return 0;
        } catch (const TServiceError& e) {
            return e.Code;
        }
    }
    TLockTable::TClock::time_point t0 = TLockTable::TClock::now();
    TLockTable table{TLockLimits{16, 2, 10000}};
};

TEST_F(LockTableTest, ALockWithATimeExpiresAndNoTimeMeansNoExpiry) {
    table.Lock("timed", "a", 1000, t0);
    table.Lock("forever", "a", -1, t0);
    EXPECT_TRUE(table.HeldByAnother("timed", "b", t0 + 999ms));
    EXPECT_FALSE(table.HeldByAnother("timed", "b", t0 + 1000ms));
    EXPECT_TRUE(table.HeldByAnother("forever", "b", t0 + 100000h));
    EXPECT_EQ(Code([&] { table.Lock("timed", "b", 0, t0 + 1000ms); }), 0);
}

TEST_F(LockTableTest, TheOwnerRenewsWithTheNewTime) {
    table.Lock("x", "a", 1000, t0);
    table.Lock("x", "a", 1000, t0 + 900ms);
    EXPECT_TRUE(table.HeldByAnother("x", "b", t0 + 1800ms));
    EXPECT_FALSE(table.HeldByAnother("x", "b", t0 + 1900ms));
    table.Lock("y", "a", 1000, t0);
    table.Lock("y", "a", 0, t0 + 10ms);  // renewed without a time: kept
    EXPECT_TRUE(table.HeldByAnother("y", "b", t0 + 1h));
}

TEST_F(LockTableTest, AnExpiredLockCannotBeUnlockedNorCountsTowardsTheLimit) {
    table.Lock("p", "a", 10, t0);
    table.Lock("q", "a", 10, t0);
    EXPECT_EQ(Code([&] { table.Lock("r", "a", 0, t0 + 5ms); }), seTooManyLocks);
    EXPECT_EQ(Code([&] { table.Lock("r", "a", 0, t0 + 10ms); }), 0);
    EXPECT_EQ(Code([&] { table.Unlock("p", "a", t0 + 10ms); }), seNotLockOwner);
}

TEST_F(LockTableTest, ReleaseAllFreesOnlyThatOwnersLocks) {
    table.Lock("a1", "a", 0, t0);
    table.Lock("b1", "b", 0, t0);
    table.ReleaseAll("a");
    EXPECT_FALSE(table.HeldByAnother("a1", "c", t0));
    EXPECT_TRUE(table.HeldByAnother("b1", "c", t0));
    EXPECT_EQ(table.Count(), 1u);
    table.Lock("a2", "a", 0, t0);  // the owner starts afresh
    table.Lock("a3", "a", 0, t0);
}

}  // namespace
}  // namespace ns
