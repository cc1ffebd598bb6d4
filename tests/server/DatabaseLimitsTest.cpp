// The database services under a hostile logged-in user: a transaction held open, writers
// piling up behind it, and connections beyond the server's descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/PgStorage.h"
#include "server/ServiceError.h"
#include "server/Services.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/ServiceClient.h"
#include "tests/support/PgCluster.h"

namespace ns::test {
namespace {

class TDatabaseLimitsBase {
protected:
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    std::unique_ptr<TServiceClient> Client() {
        auto client = std::make_unique<TServiceClient>(Server().Port());
        EXPECT_TRUE(client->LoggedIn);
        return client;
    }
    int64_t DescriptorsInUse() { return Server().Server().Dispatcher().FileBudget().InUse(); }
    // Polls until check holds, for at most about 10 s.
    static bool Eventually(const std::function<bool()>& check) {
        for (int i = 0; i < 200; ++i) {
            if (check()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return check();
    }

    TServerConfig config = TestConfig();
    std::unique_ptr<TTestServer> server;
};

// On SQLite and on PostgreSQL alike.
class DatabaseLimitsTest : public ::testing::TestWithParam<std::string>,
                           public TDatabaseLimitsBase {
protected:
    void SetUp() override {
        if (GetParam() != "postgresql") return;
        TPgCluster* cluster = TPgCluster::Shared();
        if (!cluster) GTEST_SKIP() << TPgCluster::SkipReason();
        config.DatabasePath = cluster->CreateDatabase();
    }
};

// A hostile user names ever new counters: the rows the storage keeps for them are bounded
// over restarts (and, on PostgreSQL, over the instances of a cluster), not only the counters
// one run keeps in memory; the counters made before go on.
TEST_P(DatabaseLimitsTest, CounterRowsStayBoundedOverRestartsAndTheOldOnesGoOn) {
    TTempFolder folder;
    if (GetParam() == "sqlite") config.DatabasePath = folder.PathOf("counters.db");
    config.MaxCounters = 3;
    int64_t before = 0;
    {
        auto hostile = Client();
        for (const char* field : {"a", "b", "c"}) ASSERT_TRUE(hostile->UniqueId(field).Result);
        before = hostile->UniqueId("a").Number;
        EXPECT_EQ(hostile->UniqueId("d").Code, seTooManyCounters);
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        server.reset();
        auto hostile = Client();
        for (const char* field : {"d", "e"}) {
            const TAnswer refused = hostile->UniqueId(field);
            EXPECT_EQ(refused.Code, seTooManyCounters) << field;
            EXPECT_EQ(refused.Message, "At most 3 counters are kept");
        }
        const TAnswer next = hostile->UniqueId("a");
        ASSERT_TRUE(next.Result) << next.Message;
        EXPECT_GT(next.Number, before);
        before = next.Number;
        EXPECT_TRUE(hostile->UniqueId("c").Result);
    }
}

// A hostile user adds ever new keys to the demo table: past the bound a new key is refused,
// while existing keys may still change and a deleted one makes room.
TEST_P(DatabaseLimitsTest, TheKvTableKeepsAtMostItsBoundOfRows) {
    config.MaxKvRows = 3;
    auto hostile = Client();
    for (const char* key : {"k1", "k2", "k3"}) ASSERT_TRUE(hostile->Put(key, "v").Result) << key;
    const TAnswer refused = hostile->Put("k4", "v");
    EXPECT_EQ(refused.Code, seKvFull);
    EXPECT_EQ(refused.Message, "The table Kv holds 3 rows already");
    auto other = Client();
    EXPECT_EQ(other->Put("k5", "v").Code, seKvFull);
    EXPECT_TRUE(other->Put("k1", "changed").Result);
    EXPECT_EQ(other->Get("k1"), "changed");
    TnsParams erase;
    erase.AddParam("KEY", Variant(std::string("k2")));
    erase.AddParam("VALUE", Variant::Null());  // a Null VALUE deletes
    ASSERT_TRUE(hostile->Call("BOEXEC", {Str("BONAME", "Kv_Put")}, &erase).Result);
    EXPECT_TRUE(other->Put("k5", "v").Result);
    EXPECT_EQ(hostile->Put("k4", "v").Code, seKvFull);
}

// A hostile user stores rows as large as a packet allows: past the bound of a row's bytes the
// row is refused and nothing of it kept; at the bound it is stored whole.
TEST_P(DatabaseLimitsTest, AKvRowHoldsAtMostItsBoundOfBytes) {
    config.MaxKvRowBytes = 1000;
    auto hostile = Client();
    struct TCase {
        const char* What;
        char KeyLetter;  // a key of its own for each case
        size_t KeyBytes, ValueBytes;
        int32_t Code;  // 0: stored
    };
    const TCase cases[] = {{"at the bound", 'a', 10, 990, 0},
                           {"a value one byte over", 'b', 10, 991, seKvRowTooLarge},
                           {"a key one byte over", 'c', 1001, 1, seKvRowTooLarge},
                           {"a packet's worth", 'd', 10, 1 << 20, seKvRowTooLarge}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string key(c.KeyBytes, c.KeyLetter);
        const TAnswer answer = hostile->Put(key, std::string(c.ValueBytes, 'v'));
        if (c.Code == 0) {
            EXPECT_TRUE(answer.Result) << answer.Message;
            EXPECT_EQ(hostile->Get(key).size(), c.ValueBytes);
        } else {
            EXPECT_EQ(answer.Code, c.Code);
            EXPECT_EQ(answer.Message,
                      "A row of the table Kv holds at most 1000 bytes of KEY and VALUE");
            EXPECT_EQ(hostile->Get(key), "<null>");
        }
    }
}

// The descriptors SQLite's connections hold.
class SqliteDescriptorLimitsTest : public ::testing::Test, public TDatabaseLimitsBase {};

// PostgreSQL's pool of connections.
class PgPoolLimitsTest : public ::testing::Test, public TDatabaseLimitsBase {
protected:
    void SetUp() override {
        TPgCluster* cluster = TPgCluster::Shared();
        if (!cluster) GTEST_SKIP() << TPgCluster::SkipReason();
        config.DatabasePath = cluster->CreateDatabase();
    }
};

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// What the budget charges for sessions' connections is what the process really holds open,
// as connections open and close in any order.
TEST(DatabaseDescriptorsTest, TheBudgetChargesWhatConnectionsReallyHold) {
    TTempFolder folder;
    TServerConfig config = TestConfig();
    config.DatabasePath = folder.PathOf("fds.db");
    TFileBudget budget(1000);
    TServices services(config, &budget);
    ASSERT_EQ(services.Open(), "");
    const size_t base = OpenDescriptors();
    std::vector<std::unique_ptr<TSessionDatabase>> sessions;
    struct TStep {
        int Open;
        int Close;
    } steps[] = {{5, 0}, {0, 3}, {4, 0}, {0, 6}, {1, 0}, {7, 0}, {0, 8}};
    for (const TStep& step : steps) {
        SCOPED_TRACE("open " + std::to_string(step.Open) + " close " + std::to_string(step.Close));
        for (int i = 0; i < step.Open; ++i) {
            auto& session = sessions.emplace_back(std::make_unique<TSessionDatabase>());
            services.Connect(*session).Execute(
                "INSERT OR REPLACE INTO Kv (key, value) VALUES (?, 'v')",
                {Variant(int64_t(sessions.size()))});
        }
        for (int i = 0; i < step.Close; ++i) sessions.erase(sessions.begin());
        EXPECT_EQ(budget.InUse(), static_cast<int64_t>(OpenDescriptors() - base));
        EXPECT_GE(budget.InUse(),
                  static_cast<int64_t>(sessions.size()) * TServices::kDescriptorsPerConnection);
    }
}

TEST_P(DatabaseLimitsTest, ATransactionHeldPastTheLimitIsRolledBackAndItsSessionToldOnce) {
    config.TransactionTimeoutSec = 1;
    config.DbBusyTimeoutMs = 30000;  // the other writer waits for the rollback
    auto holder = Client();
    auto other = Client();
    ASSERT_TRUE(holder->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(holder->Put("held", "never committed").Result);

    // Answered once the limit has freed the write lock (on the row, or on the database).
    const TAnswer put = other->Put("held", "theirs");
    EXPECT_TRUE(put.Result) << put.Code << " " << put.Message;

    // The holder's next request, whatever it is, learns what happened; then it goes on.
    const TAnswer told = holder->Lock("L");
    EXPECT_FALSE(told.Result);
    EXPECT_EQ(told.Code, seTransactionTimedOut);
    EXPECT_NE(told.Message.find("rolled back after 1 s"), std::string::npos) << told.Message;
    EXPECT_EQ(holder->Call("INTRANSACTION").Code, seNo);
    EXPECT_EQ(holder->Get("held"), "theirs");
    ASSERT_TRUE(holder->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(holder->Put("held", "now").Result);
    ASSERT_TRUE(holder->Call("COMMIT").Result);
    EXPECT_EQ(other->Get("held"), "now");
}

TEST_P(DatabaseLimitsTest, WritersBlockedBehindAHeldTransactionLeaveOthersServed) {
    config.DbThreads = 2;
    config.DbBusyTimeoutMs = 8000;
    auto holder = Client();
    ASSERT_TRUE(holder->Put("seen", "before").Result);
    ASSERT_TRUE(holder->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(holder->Put("held", "x").Result);

    constexpr int kWriters = 12;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            TServiceClient writer(Server().Port());
            while (!stop) {
                if (!writer.Put("w" + std::to_string(w), "v").Answered) return;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writers are waiting

    // Within a client's patience, though every writer waits for the lock.
    auto bystander = Client();
    TnsParams key;
    key.AddParam("KEY", Variant("seen"));
    bystander->Send("BOEXEC", {Str("BONAME", "Kv_Get")}, &key);
    bystander->Send("UNIQUEID", {Str("FIELD", "n"), Int("IDINC", 1)});
    const TAnswer got = bystander->Receive(10000);
    EXPECT_TRUE(got.Answered);
    EXPECT_EQ(got.Text, "before");
    const TAnswer id = bystander->Receive(10000);
    EXPECT_TRUE(id.Answered);
    EXPECT_TRUE(id.Result);

    stop = true;
    holder.reset();  // its rollback lets the writers' last puts through
    for (auto& thread : writers) thread.join();
}

// A transaction that read what another session then changed can never write: it is told so
// at once rather than after the busy time-out.
TEST_P(DatabaseLimitsTest, AWriteOnAnOutdatedSnapshotFailsAtOnceWithAdvice) {
    config.DbBusyTimeoutMs = 60000;
    auto reader = Client();
    auto writer = Client();
    ASSERT_TRUE(reader->Call("STARTTRANSACTION").Result);
    EXPECT_EQ(reader->Get("k"), "<null>");
    ASSERT_TRUE(writer->Put("k", "theirs").Result);

    const TAnswer refused = reader->Put("k", "mine");  // the client's patience: 10 s
    ASSERT_TRUE(refused.Answered);
    EXPECT_EQ(refused.Code, seDatabaseBusy);
    EXPECT_NE(refused.Message.find("roll back and start again"), std::string::npos)
        << refused.Message;
    ASSERT_TRUE(reader->Call("ROLLBACK").Result);
    EXPECT_TRUE(reader->Put("k", "mine").Result);
}

// A request may be run again after it met another session's lock, so none of its statements
// may stay when it fails.
TEST_P(DatabaseLimitsTest, ABusinessObjectThatFailsHalfwayLeavesNothingBehind) {
    Server().Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
        "Test_PutThenFail", [](TBusinessContext& context, TnsParams&, TnsParams&) {
            context.Database.Execute(
                "INSERT INTO \"Kv\" (key, value) VALUES ('half', 'x') "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
            throw TServiceError(seBusinessObjectFailed, "failed after the first statement");
        });
    auto client = Client();
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        if (inTransaction) {
            ASSERT_TRUE(client->Call("STARTTRANSACTION").Result);
            ASSERT_TRUE(client->Put("before", "kept").Result);
        }
        const TAnswer failed = client->Call("BOEXEC", {Str("BONAME", "Test_PutThenFail")});
        EXPECT_EQ(failed.Code, seBusinessObjectFailed);
        EXPECT_EQ(client->Get("half"), "<null>");
        // The transaction around it stays open with what came before.
        EXPECT_EQ(client->Call("INTRANSACTION").Result, inTransaction);
        if (inTransaction) {
            ASSERT_TRUE(client->Call("COMMIT").Result);
            EXPECT_EQ(client->Get("before"), "kept");
        }
    }
}

TEST_F(SqliteDescriptorLimitsTest, ConnectionsBeyondTheDescriptorBudgetAreRefused) {
    config.MaxOpenFiles = 4;  // two connections
    auto a = Client();
    auto b = Client();
    auto c = Client();
    ASSERT_TRUE(a->Put("a", "1").Result);
    ASSERT_TRUE(b->Call("STARTTRANSACTION").Result);
    EXPECT_EQ(DescriptorsInUse(), 4);

    struct TRequestKind {
        const char* Type;
        std::vector<TEntry> Entries;
    } kinds[] = {{"STARTTRANSACTION", {}}, {"TBLNAMES", {}}, {"BOEXEC", {Str("BONAME", "Kv_Get")}}};
    for (const TRequestKind& kind : kinds) {
        SCOPED_TRACE(kind.Type);
        const TAnswer refused = c->Call(kind.Type, kind.Entries);
        EXPECT_FALSE(refused.Result);
        EXPECT_EQ(refused.Code, seNoDatabaseConnection);
        EXPECT_NE(refused.Message.find("No database connection can be opened now"),
                  std::string::npos)
            << refused.Message;
    }
    // Locks and numbers need no connection of the session.
    EXPECT_TRUE(c->Lock("L").Result);
    EXPECT_TRUE(c->UniqueId("n").Result);
    EXPECT_EQ(DescriptorsInUse(), 4);

    // A closed link gives its descriptors back, or to the next connection.
    a.reset();
    EXPECT_TRUE(Eventually([&] { return DescriptorsInUse() < 4; }));
    EXPECT_EQ(c->Get("a"), "1");
    EXPECT_EQ(DescriptorsInUse(), 4);
    EXPECT_TRUE(b->Call("INTRANSACTION").Result);
}

TEST_F(SqliteDescriptorLimitsTest, AnIdleConnectionIsClosedButNotOneInATransaction) {
    config.MaxOpenFiles = 4;
    config.DbIdleTimeoutSec = 1;
    auto idle = Client();
    auto busy = Client();
    auto late = Client();
    ASSERT_TRUE(idle->Put("k", "v").Result);
    ASSERT_TRUE(busy->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(busy->Put("t", "in the transaction").Result);
    EXPECT_EQ(late->Get("k"), "");  // refused while both hold one

    const TServices& services = Server().Server().Dispatcher().Services();
    EXPECT_TRUE(Eventually([&] { return services.KeptDescriptors() == 1; }));
    EXPECT_EQ(late->Get("k"), "v");
    // The transaction kept its connection; the idle session opens one again when it is free.
    EXPECT_TRUE(busy->Call("INTRANSACTION").Result);
    ASSERT_TRUE(busy->Call("COMMIT").Result);
    EXPECT_TRUE(Eventually([&] { return services.KeptDescriptors() == 2; }));
    EXPECT_EQ(DescriptorsInUse(), 2);
    EXPECT_EQ(idle->Get("t"), "in the transaction");
}

// Connections held by open transactions are never taken from them, and nobody waits for one:
// the request that finds none free is refused at once.
TEST_F(PgPoolLimitsTest, WhenOpenTransactionsHoldEveryConnectionMoreAreRefusedAtOnce) {
    config.DbConnections = 2;
    auto a = Client();
    auto b = Client();
    auto c = Client();
    ASSERT_TRUE(a->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(a->Put("a", "1").Result);
    ASSERT_TRUE(b->Call("STARTTRANSACTION").Result);
    for (const char* type : {"STARTTRANSACTION", "TBLNAMES"}) {
        SCOPED_TRACE(type);
        const TAnswer refused = c->Call(type);
        EXPECT_FALSE(refused.Result);
        EXPECT_EQ(refused.Code, seNoFreeConnection);
        EXPECT_EQ(refused.Message,
                  "No database connection is free: all 2 are held by open "
                  "transactions");
    }
    EXPECT_EQ(c->Put("c", "1").Code, seNoFreeConnection);
    EXPECT_EQ(c->Call("INTRANSACTION").Code, seNo);
    // Locks and numbers have connections of their own.
    EXPECT_TRUE(c->Lock("L").Result);
    EXPECT_TRUE(c->UniqueId("n").Result);
    // The transactions go on, and a connection given back serves the next at once.
    EXPECT_EQ(a->Get("a"), "1");
    ASSERT_TRUE(a->Call("COMMIT").Result);
    EXPECT_TRUE(c->Call("STARTTRANSACTION").Result);
    EXPECT_EQ(c->Get("a"), "1");
    EXPECT_EQ(a->Call("STARTTRANSACTION").Code, seNoFreeConnection);
    ASSERT_TRUE(b->Call("ROLLBACK").Result);
    EXPECT_TRUE(a->Call("STARTTRANSACTION").Result);
}

// A disconnect or the time limit gives the transaction's connection back to the pool.
TEST_F(PgPoolLimitsTest, AClosedLinkOrTheTimeLimitGivesTheConnectionBack) {
    config.DbConnections = 1;
    config.TransactionTimeoutSec = 1;
    auto waiting = Client();
    {
        auto holder = Client();
        ASSERT_TRUE(holder->Call("STARTTRANSACTION").Result);
        EXPECT_EQ(waiting->Call("STARTTRANSACTION").Code, seNoFreeConnection);
    }
    EXPECT_TRUE(Eventually([&] { return waiting->Call("STARTTRANSACTION").Result; }));
    auto other = Client();
    EXPECT_EQ(other->Put("k", "v").Code, seNoFreeConnection);
    EXPECT_TRUE(Eventually([&] { return other->Put("k", "v").Result; }));
    EXPECT_EQ(waiting->Call("COMMIT").Code, seTransactionTimedOut);
}

TEST_F(PgPoolLimitsTest, ConnectionsBeyondTheDescriptorBudgetAreRefused) {
    config.MaxOpenFiles = 1;
    auto a = Client();
    auto b = Client();
    ASSERT_TRUE(a->Call("STARTTRANSACTION").Result);
    EXPECT_EQ(DescriptorsInUse(), 1);
    const TAnswer refused = b->Put("b", "1");
    EXPECT_EQ(refused.Code, seNoDatabaseConnection);
    EXPECT_NE(refused.Message.find("No database connection can be opened now"), std::string::npos)
        << refused.Message;
    EXPECT_EQ(DescriptorsInUse(), 1);
    ASSERT_TRUE(a->Call("ROLLBACK").Result);
    EXPECT_TRUE(b->Put("b", "1").Result);  // the idle connection serves it
    EXPECT_EQ(DescriptorsInUse(), 1);
}

class PgLocksTest : public PgPoolLimitsTest {};

// Expired locks are deleted from the cluster's table, also while nobody asks for a lock.
TEST_F(PgLocksTest, ExpiredLocksAreDeletedNotKept) {
    Server().Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
        "Test_LockRows", [](TBusinessContext& context, TnsParams&, TnsParams& out) {
            out.AddParam("VALUE",
                         context.Database.Execute("SELECT count(*) FROM ns_locks").at(0).at(0));
        });
    auto client = Client();
    auto rows = [&] { return client->Call("BOEXEC", {Str("BONAME", "Test_LockRows")}).Text; };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->Lock("brief" + std::to_string(i), 1).Result);
    ASSERT_TRUE(client->Lock("kept").Result);
    EXPECT_TRUE(Eventually([&] { return rows() == "1"; })) << rows();
    EXPECT_EQ(Server().Server().Dispatcher().Services().LockCount(), 1);
}

// Users of two instances of one cluster together meet the lock bounds once: the bounds
// count the cluster's locks and owners, not each instance's.
TEST_F(PgLocksTest, TheLockBoundsCountTheWholeClusterNotEachInstance) {
    config.MaxLocks = 3;
    config.MaxLockOwners = 2;
    config.InstanceName = "first";
    auto a = Client();
    TServerConfig other = config;
    other.InstanceName = "second";
    TTestServer second(other);
    TServiceClient b(second.Port());
    TServiceClient c(second.Port());
    ASSERT_TRUE(b.LoggedIn && c.LoggedIn);
    ASSERT_TRUE(a->Lock("a1").Result);
    ASSERT_TRUE(a->Lock("a2").Result);
    ASSERT_TRUE(b.Lock("b1").Result);
    EXPECT_EQ(c.Lock("c1").Code, seLockOwnersFull);
    EXPECT_EQ(b.Lock("b2").Code, seLockTableFull);
    ASSERT_TRUE(a->Unlock("a2").Result);
    EXPECT_TRUE(b.Lock("b2").Result);
    EXPECT_EQ(a->Lock("a2").Code, seLockTableFull);
}

// Many sessions holding session locks end while the database server is away: the instance
// keeps at most the bound of them to free, and past it registers anew once the server is
// back, which frees every session lock it held and leaves the locks of a LOCKID alone.
TEST(PgPendingReleasesTest, SessionsEndingWhileTheDatabaseIsAwayKeepABoundedListAndLoseTheirLocks) {
    if (TPgCluster::BinFolder().empty()) GTEST_SKIP() << TPgCluster::SkipReason();
    auto own = TPgCluster::Start();  // stopped by this test alone
    TPgStorageSettings settings;
    settings.Uri = own->CreateDatabase();
    settings.InstanceName = "releases";
    settings.Lease = std::chrono::milliseconds(1000);
    settings.MaxPendingReleases = 3;
    TPgStorage storage(settings, nullptr, nullptr);
    TSharedLocks& locks = *storage.SharedLocks();
    auto eventually = [](const std::function<bool()>& check) {
        for (int i = 0; i < 300; ++i) {
            try {
                if (check()) return true;
            } catch (const TServiceError&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return storage.Instance() != 0; }));
    constexpr int kSessions = 10;
    for (int i = 0; i < kSessions; ++i)
        locks.Lock("s" + std::to_string(i), locks.SessionOwner(uint64_t(i)), true, 0);
    locks.Lock("kept", "a lockid", false, 0);
    ASSERT_EQ(locks.Count(), kSessions + 1);
    // The test cluster commits without waiting for its log, and stops as if it crashed: a
    // block of numbers commits with the wait, and so writes the locks' log before it too.
    storage.TakeIds("flush", 1);

    ASSERT_TRUE(own->StopServer());
    ASSERT_TRUE(eventually([&] {
        try {
            storage.CheckUsable();
            return false;
        } catch (const TServiceError&) {
            return true;
        }
    }));
    for (int i = 0; i < kSessions; ++i) {
        locks.ReleaseLater(locks.SessionOwner(uint64_t(i)));
        EXPECT_LE(storage.PendingReleases(), settings.MaxPendingReleases);
    }
    ASSERT_TRUE(own->StartServer());
    EXPECT_TRUE(eventually([&] { return locks.Count() == 1; })) << locks.Count();
    EXPECT_EQ(storage.PendingReleases(), 0u);
    EXPECT_TRUE(locks.HeldByAnother("kept", "someone"));
    for (int i = 0; i < kSessions; ++i)
        EXPECT_FALSE(locks.HeldByAnother("s" + std::to_string(i), "someone"));
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseLimitsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

}  // namespace
}  // namespace ns::test
