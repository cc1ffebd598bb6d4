// Named locks on a clock the test moves: expiry, renewal by the owner, what an expired
// lock still counts for, and the bounds on locks and owners of the whole server.
#include "server/LockTable.h"

#include <gtest/gtest.h>

#include <functional>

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

TEST_F(LockTableTest, ExpiredLocksAndTheirOwnersGoWithoutBeingLookedAt) {
    // Whatever comes next lets go of every lock expired by then, not only the one it names.
    const std::function<void(TLockTable&, TLockTable::TClock::time_point)> nextCalls[] = {
        [](TLockTable& t, auto now) { t.Sweep(now); },
        [](TLockTable& t, auto now) { t.Lock("other", "z", 0, now); },
        [](TLockTable& t, auto now) { t.HeldByAnother("other", "z", now); },
        [](TLockTable& t, auto now) { EXPECT_THROW(t.Unlock("other", "z", now), TServiceError); },
    };
    int call = 0;
    for (const auto& next : nextCalls) {
        SCOPED_TRACE(call++);
        TLockTable locks{TLockLimits{16, 100, 10000, 100000, 1000}};
        for (int owner = 0; owner < 50; ++owner)
            for (int name = 0; name < 20; ++name)
                locks.Lock("n" + std::to_string(owner) + "." + std::to_string(name),
                           "owner " + std::to_string(owner), 1 + name % 3, t0);
        // Kept: one without a time, one whose time a renewal took away, and one freed
        // before it expired and taken again without a time.
        locks.Lock("kept", "keeper", 0, t0);
        locks.Lock("renewed", "keeper", 1, t0);
        locks.Lock("renewed", "keeper", 0, t0);
        locks.Lock("retaken", "owner 0", 1, t0);
        locks.Unlock("retaken", "owner 0", t0);
        locks.Lock("retaken", "keeper", 0, t0);
        ASSERT_EQ(locks.Count(), 1003u);
        ASSERT_EQ(locks.OwnerCount(), 51u);
        next(locks, t0 + 3ms);
        const size_t other = locks.Count() - 3;  // "other" when the call took it
        EXPECT_LE(other, 1u);
        EXPECT_EQ(locks.OwnerCount(), 1u + other);
        for (const char* name : {"kept", "renewed", "retaken"})
            EXPECT_TRUE(locks.HeldByAnother(name, "z", t0 + 3ms)) << name;
    }
}

TEST_F(LockTableTest, TheServerBoundsItsLocksAndItsOwners) {
    // At most 4 locks, of at most 2 owners, 3 each.
    TLockTable locks{TLockLimits{16, 3, 10000, 4, 2}};
    struct TStep {
        const char* Name;
        const char* Owner;
        int64_t TimeMs;
        int32_t Code;
    } const steps[] = {
        {"a1", "a", 5, 0},
        {"a2", "a", 0, 0},
        {"b1", "b", 0, 0},
        {"c1", "c", 0, seLockOwnersFull},
        {"a3", "a", 0, 0},
        {"a4", "a", 0, seTooManyLocks},
        {"b2", "b", 0, seLockTableFull},
        {"a2", "a", 0, 0},  // renewing takes no more room
    };
    int step = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(std::to_string(step++) + " " + s.Name);
        EXPECT_EQ(Code([&] { locks.Lock(s.Name, s.Owner, s.TimeMs, t0); }), s.Code);
    }
    EXPECT_EQ(locks.Count(), 4u);
    // An expired lock makes room again, and an owner that holds nothing is no owner.
    EXPECT_EQ(Code([&] { locks.Lock("b2", "b", 0, t0 + 5ms); }), 0);
    locks.ReleaseAll("b");
    EXPECT_EQ(locks.OwnerCount(), 1u);
    EXPECT_EQ(Code([&] { locks.Lock("c1", "c", 0, t0 + 5ms); }), 0);
}

}  // namespace
}  // namespace ns
