// Several instances of the program on one PostgreSQL database: what one instance grants,
// numbers or writes, the others respect; an instance killed with -9 loses its session locks
// to the others within the lease; a database server that goes away and comes back costs
// refusals, never a hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/ServiceError.h"
#include "tests/server/PgInstance.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServiceClient.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Polls check every 20 ms until it holds or bound passes; the time it took, or bound.
milliseconds TimeUntil(const std::function<bool()>& check, milliseconds bound) {
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < bound) {
        if (check()) return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
        std::this_thread::sleep_for(milliseconds(20));
    }
    return bound;
}

TEST(PgClusterTest, ALockHasOneOwnerAtATimeAcrossInstances) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    std::vector<std::unique_ptr<TPgInstance>> instances;
    std::vector<std::unique_ptr<TServiceClient>> clients;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<TPgInstance>(uri, "node" + std::to_string(i)));
        ASSERT_NE(instances.back()->Port(), 0) << instances.back()->Log();
        clients.push_back(std::make_unique<TServiceClient>(instances.back()->Port()));
        ASSERT_TRUE(clients.back()->LoggedIn);
    }
    std::vector<int> wins(3, 0);
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        // All three ask at once; the answers come in any order between them.
        for (auto& client : clients) client->Send("LOCK", {Str("DATA", "contended")});
        int owner = -1;
        for (int c = 0; c < 3; ++c) {
            const TAnswer answer = clients[c]->Receive();
            ASSERT_TRUE(answer.Answered);
            if (answer.Result) {
                ASSERT_EQ(owner, -1) << "two owners";
                owner = c;
            } else {
                ASSERT_EQ(answer.Code, seLockHeld) << answer.Message;
            }
        }
        ASSERT_NE(owner, -1) << "no owner";
        ++wins[owner];
        for (int c = 0; c < 3; ++c)
            if (c != owner) {
                ASSERT_TRUE(clients[c]->CheckLock("contended").Result);
            }
        ASSERT_TRUE(clients[owner]->Unlock("contended").Result);
    }
    for (int c = 0; c < 3; ++c) EXPECT_GT(wins[c], 0) << "client " << c << " never won";
}

// Sessions that the server ends (here their idle time-out) while PostgreSQL has not yet
// answered their locks, its server processes for the network threads held stopped
// meanwhile: each lock, granted after its session ended, still goes with the session.
TEST(PgClusterTest, ALockGrantedAfterItsSessionEndedGoesWithTheSession) {
    TPgTestDatabase db;
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    TPgInstance instance(db.Uri(), "leavers", {"--idle-timeout", "1"});
    ASSERT_NE(instance.Port(), 0) << instance.Log();
    // Each network thread opens its connection at its first lock request.
    std::vector<int> backends;
    TimeUntil(
        [&] {
            for (int i = 0; i < 4; ++i) TServiceClient(instance.Port()).CheckLock("warm");
            backends = db.Column(
                "SELECT pid FROM pg_stat_activity WHERE application_name = 'leavers network "
                "thread'");
            return backends.size() == 2;
        },
        milliseconds(10000));
    ASSERT_EQ(backends.size(), 2u) << "the instance runs two network threads";
    for (const int pid : backends) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    struct TResume {
        std::vector<int> Pids;
        void Now() {
            for (const int pid : Pids) ::kill(pid, SIGCONT);
            Pids.clear();
        }
        ~TResume() { Now(); }
    } resume{backends};

    constexpr int kLeavers = 4;
    std::vector<std::unique_ptr<TServiceClient>> leavers;
    for (int i = 0; i < kLeavers; ++i) {
        leavers.push_back(std::make_unique<TServiceClient>(instance.Port()));
        ASSERT_TRUE(leavers.back()->LoggedIn);
        leavers.back()->Send("LOCK", {Str("DATA", "left" + std::to_string(i))});
    }
    for (auto& leaver : leavers) ASSERT_TRUE(leaver->Raw().WaitClosed(5000));
    std::this_thread::sleep_for(milliseconds(300));  // their releases are done
    resume.Now();
    TServiceClient other(instance.Port());
    ASSERT_TRUE(other.LoggedIn);
    for (int i = 0; i < kLeavers; ++i) {
        const std::string name = "left" + std::to_string(i);
        EXPECT_LT(TimeUntil([&] { return other.Lock(name).Result; }, milliseconds(5000)),
                  milliseconds(5000))
            << name << " outlived its session";
    }
}

// The database ends the instance's connections of its network threads (an operator's
// pg_terminate_backend, a proxy's limit): requests are refused only for a moment after, not
// until the instance's lease comes round again.
TEST(PgClusterTest, ConnectionsTheDatabaseEndsCostOnlyAMomentOfRefusals) {
    TPgTestDatabase db;
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    TPgInstance instance(db.Uri(), "cut");  // its lease comes round once a second
    ASSERT_NE(instance.Port(), 0) << instance.Log();
    TServiceClient client(instance.Port());
    ASSERT_TRUE(client.LoggedIn);
    int name = 0;
    const auto locks = [&] {
        const std::string lock = "cut" + std::to_string(++name);
        return client.Lock(lock).Result && client.Unlock(lock).Result;
    };
    const std::string backends =
        "SELECT pid FROM pg_stat_activity WHERE application_name = 'cut network thread'";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_LT(
            TimeUntil([&] { return locks() && !db.Column(backends).empty(); }, milliseconds(10000)),
            milliseconds(10000));
        for (const int pid : db.Column(backends))
            db.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        EXPECT_LT(TimeUntil(locks, milliseconds(5000)), milliseconds(300));
    }
}

TEST(PgClusterTest, UniqueNumbersStayUniqueOverInstancesWhenOneIsKilledAndRestarted) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    const std::vector<std::string> small{"--id-block", "50"};
    std::vector<std::unique_ptr<TPgInstance>> instances;
    std::vector<std::atomic<uint16_t>> ports(3);
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<TPgInstance>(uri, "ids" + std::to_string(i), small));
        ASSERT_NE(instances.back()->Port(), 0) << instances.back()->Log();
        ports[i] = instances.back()->Port();
    }
    constexpr int kClients = 4;
    constexpr int kEach = 3000;
    std::vector<std::vector<std::pair<int64_t, int32_t>>> got(kClients);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            const int instance = c % 3;  // clients 0 and 3 both use instance 0
            auto client = std::make_unique<TServiceClient>(ports[instance].load());
            const auto deadline = steady_clock::now() + std::chrono::seconds(60);
            while (got[c].size() < size_t(kEach) && steady_clock::now() < deadline) {
                const int32_t increment = 1 + static_cast<int32_t>(got[c].size() % 3);
                const TAnswer answer = client->UniqueId("order", increment);
                if (answer.Result) {
                    got[c].emplace_back(answer.Number, increment);
                    ++taken;
                    continue;
                }
                // Its instance went away: on to the one that takes its place.
                std::this_thread::sleep_for(milliseconds(20));
                client = std::make_unique<TServiceClient>(ports[instance].load());
            }
        });
    }
    while (taken.load() < kClients * kEach / 3) std::this_thread::sleep_for(milliseconds(5));
    ports[0] = 0;
    instances[0]->Kill();
    instances[0]->Start();
    ASSERT_NE(instances[0]->Port(), 0) << instances[0]->Log();
    ports[0] = instances[0]->Port();
    for (auto& thread : threads) thread.join();

    std::set<int64_t> all;
    size_t expected = 0;
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(got[c].size(), size_t(kEach)) << "client " << c;
        for (const auto& [last, increment] : got[c]) {
            // The caller owns the increment's numbers up to the one answered.
            for (int64_t n = last - increment + 1; n <= last; ++n) all.insert(n);
            expected += static_cast<size_t>(increment);
        }
    }
    EXPECT_EQ(all.size(), expected) << "a number was handed out twice";
    EXPECT_EQ(all.count(0), 0u);
    EXPECT_GT(*all.begin(), 0);
}

TEST(PgClusterTest, ATransactionsWritesReachAnotherInstanceOnlyAtCommit) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    TPgInstance a(uri, "a");
    TPgInstance b(uri, "b");
    TPgInstance c(uri, "c");
    ASSERT_NE(a.Port(), 0) << a.Log();
    ASSERT_NE(b.Port(), 0) << b.Log();
    ASSERT_NE(c.Port(), 0) << c.Log();
    TServiceClient writer(a.Port());
    TServiceClient reader(b.Port());
    TServiceClient inTransaction(c.Port());
    ASSERT_TRUE(writer.Put("k", "before").Result);
    EXPECT_EQ(reader.Get("k"), "before");

    // A reader in a transaction of its own keeps its snapshot past the commit.
    ASSERT_TRUE(inTransaction.Call("STARTTRANSACTION").Result);
    EXPECT_EQ(inTransaction.Get("k"), "before");
    ASSERT_TRUE(writer.Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(writer.Put("k", "committed").Result);
    ASSERT_TRUE(writer.Put("new", "row").Result);
    EXPECT_EQ(writer.Get("k"), "committed");
    EXPECT_EQ(reader.Get("k"), "before");
    EXPECT_EQ(reader.Get("new"), "<null>");
    ASSERT_TRUE(writer.Call("COMMIT").Result);
    EXPECT_EQ(reader.Get("k"), "committed");
    EXPECT_EQ(reader.Get("new"), "row");
    EXPECT_EQ(inTransaction.Get("k"), "before");
    ASSERT_TRUE(inTransaction.Call("COMMIT").Result);
    EXPECT_EQ(inTransaction.Get("k"), "committed");

    ASSERT_TRUE(writer.Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(writer.Put("k", "rolled back").Result);
    ASSERT_TRUE(writer.Call("ROLLBACK").Result);
    EXPECT_EQ(reader.Get("k"), "committed");
}

// The lease bound: an instance that stops renewing is taken for dead after --instance-lease,
// checked by the others every fifth of it; then its session locks are freed. LOCKID locks
// are the user's, not the instance's: they stay.
TEST(PgClusterTest, AKilledInstancesSessionLocksAreFreedWithinTheLeaseAndLockIdLocksStay) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    constexpr int kLeaseMs = 1000;
    const std::vector<std::string> lease{"--instance-lease", std::to_string(kLeaseMs)};
    TPgInstance doomed(uri, "doomed", lease);
    TPgInstance survivor(uri, "survivor", lease);
    ASSERT_NE(doomed.Port(), 0) << doomed.Log();
    ASSERT_NE(survivor.Port(), 0) << survivor.Log();
    TServiceClient session(doomed.Port());
    TServiceClient holder(doomed.Port(), "holder-id", "alice");
    TServiceClient observer(survivor.Port());
    ASSERT_TRUE(session.Lock("by-session").Result);
    ASSERT_TRUE(holder.Lock("by-id").Result);
    ASSERT_TRUE(observer.CheckLock("by-session").Result);

    doomed.Kill();
    // A bound a loaded machine keeps: the lease, a renewal period and the observer's polls.
    const milliseconds bound(3 * kLeaseMs);
    const milliseconds took =
        TimeUntil([&] { return observer.CheckLock("by-session").Code == seNo; }, bound);
    EXPECT_LT(took, bound) << "the dead instance's session lock was not freed";
    RecordProperty("session_lock_freed_ms", std::to_string(took.count()));
    EXPECT_TRUE(observer.Lock("by-session").Result);
    EXPECT_TRUE(observer.CheckLock("by-id").Result);
    EXPECT_NE(survivor.Log().find("doomed"), std::string::npos) << survivor.Log();

    // The user with that LOCKID owns it from any instance.
    TServiceClient back(survivor.Port(), "holder-id", "alice");
    EXPECT_EQ(back.CheckLock("by-id").Code, seNo);
    EXPECT_TRUE(back.Unlock("by-id").Result);

    // A clean stop lets go at once rather than after the lease.
    TServiceClient other(survivor.Port());
    ASSERT_TRUE(other.Lock("by-survivor").Result);
    EXPECT_EQ(survivor.Stop(), 0);
    TPgInstance next(uri, "next", lease);
    ASSERT_NE(next.Port(), 0) << next.Log();
    TServiceClient checker(next.Port());
    EXPECT_EQ(checker.CheckLock("by-survivor").Code, seNo);
}

// The bounds count live locks however the others went: expired, unlocked, left by a
// session that ended, or cascaded with a killed instance's lease. Counts that drifted up
// would refuse a lock the bound allows; drifted down, they would let one past it.
TEST(PgClusterTest, TheLockBoundsCountOnlyLiveLocksHoweverTheOthersWent) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    constexpr int kLeaseMs = 1000;
    const std::vector<std::string> settings{
        "--instance-lease", std::to_string(kLeaseMs), "--max-locks", "3", "--max-lock-owners", "2"};
    TPgInstance doomed(uri, "doomed", settings);
    TPgInstance survivor(uri, "survivor", settings);
    ASSERT_NE(doomed.Port(), 0) << doomed.Log();
    ASSERT_NE(survivor.Port(), 0) << survivor.Log();
    const milliseconds bound(3 * kLeaseMs);

    TServiceClient keeper(survivor.Port(), "keeper-id", "alice");
    ASSERT_TRUE(keeper.Lock("kept").Result);
    {
        TServiceClient brief(survivor.Port());
        ASSERT_TRUE(brief.Lock("expiring", 300).Result);
        ASSERT_TRUE(brief.Lock("unlocked").Result);
        EXPECT_EQ(keeper.Lock("one-too-many").Code, seLockTableFull);
        TServiceClient third(survivor.Port());
        EXPECT_EQ(third.Lock("third-owner").Code, seLockOwnersFull);
        ASSERT_TRUE(brief.Unlock("unlocked").Result);
        std::this_thread::sleep_for(milliseconds(400));
        // "expiring" has expired: two locks, one owner left.
        ASSERT_TRUE(keeper.Lock("second").Result);
        ASSERT_TRUE(third.Lock("third").Result);
        EXPECT_EQ(keeper.Lock("fourth").Code, seLockTableFull);
    }
    ASSERT_TRUE(keeper.Unlock("second").Result);
    // The two sessions ended: their locks go, and with them their owners.
    TServiceClient dying(doomed.Port());
    EXPECT_LT(TimeUntil([&] { return dying.Lock("on-doomed").Result; }, bound), bound);
    ASSERT_TRUE(dying.Lock("on-doomed-too").Result);
    TServiceClient refused(survivor.Port());
    EXPECT_EQ(refused.Lock("x").Code, seLockOwnersFull);
    EXPECT_EQ(keeper.Lock("x").Code, seLockTableFull);

    doomed.Kill();
    TServiceClient after(survivor.Port());
    EXPECT_LT(TimeUntil([&] { return after.Lock("a1").Result; }, bound), bound);
    EXPECT_TRUE(after.Lock("a2").Result);
    EXPECT_EQ(after.Lock("a3").Code, seLockTableFull);
    TServiceClient fourth(survivor.Port());
    EXPECT_EQ(fourth.Lock("f").Code, seLockOwnersFull);
    EXPECT_TRUE(after.Unlock("a2").Result);
    EXPECT_TRUE(keeper.Unlock("kept").Result);
    EXPECT_TRUE(fourth.Lock("f").Result);
    EXPECT_TRUE(after.Lock("a2").Result);
    EXPECT_EQ(after.Lock("a3").Code, seLockTableFull);
    EXPECT_EQ(keeper.Lock("kept").Code, seLockOwnersFull);
}

// The tests' database server commits without waiting for its log; a crash right after a
// grant must not lose it, or the lock would be granted again while its owner holds it.
TEST(PgClusterTest, LocksGrantedJustBeforeADatabaseCrashAreStillHeldAfterIt) {
    if (TPgCluster::BinFolder().empty()) GTEST_SKIP() << TPgCluster::SkipReason();
    auto own = TPgCluster::Start();  // crashed by this test alone
    const std::string uri = own->CreateDatabase();
    TPgInstance server(uri, "through-crash", {"--instance-lease", "10000"});
    ASSERT_NE(server.Port(), 0) << server.Log();
    TServiceClient session(server.Port());
    TServiceClient holder(server.Port(), "holder-id", "alice");
    ASSERT_TRUE(session.Lock("by-session").Result);
    ASSERT_TRUE(holder.Lock("by-id").Result);
    ASSERT_TRUE(own->StopServer());  // immediate: a crash
    ASSERT_TRUE(own->StartServer());

    TServiceClient other(server.Port());
    const milliseconds bound(10000);
    EXPECT_LT(TimeUntil(
                  [&] {
                      return other.CheckLock("by-session").Answered &&
                             other.CheckLock("by-session").Code != seDatabaseUnavailable;
                  },
                  bound),
              bound);
    for (const char* name : {"by-session", "by-id"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(other.CheckLock(name).Result);
        EXPECT_EQ(other.Lock(name).Code, seLockHeld);
    }
    EXPECT_TRUE(session.Unlock("by-session").Result);
    EXPECT_TRUE(holder.Unlock("by-id").Result);
    EXPECT_TRUE(other.Lock("by-session").Result);
}

// The database server stopped under traffic: requests that need it are refused at once
// with the database codes, logins and other links go on, and once it is back the instance
// reconnects by itself.
TEST(PgClusterTest, ADatabaseServerRestartedUnderTrafficCostsRefusalsNotAHang) {
    if (TPgCluster::BinFolder().empty()) GTEST_SKIP() << TPgCluster::SkipReason();
    auto own = TPgCluster::Start();  // stopped by this test alone
    const std::string uri = own->CreateDatabase();
    TPgInstance server(uri, "restarted", {"--instance-lease", "1000", "--id-block", "10"});
    ASSERT_NE(server.Port(), 0) << server.Log();

    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    std::atomic<int> others{0};
    std::atomic<int> unanswered{0};
    std::vector<std::set<int64_t>> numbers(3);
    std::vector<std::thread> traffic;
    for (int t = 0; t < 3; ++t) {
        traffic.emplace_back([&, t] {
            TServiceClient client(server.Port());
            for (int i = 0; !stop; ++i) {
                const TAnswer put = client.Put("k" + std::to_string(t), std::to_string(i));
                const TAnswer id = client.UniqueId("n");
                for (const TAnswer* answer : {&put, &id}) {
                    if (!answer->Answered)
                        ++unanswered;
                    else if (answer->Code == seDatabaseUnavailable ||
                             answer->Code == seDatabaseBusy)
                        ++refusals;
                    else if (!answer->Result)
                        ++others;
                }
                if (id.Result) {
                    EXPECT_TRUE(numbers[t].insert(id.Number).second);
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(own->StopServer());
    // Meanwhile: refusals at once, and a new login with a lock-free request still served.
    EXPECT_LT(TimeUntil([&] { return refusals.load() > 0; }, milliseconds(5000)),
              milliseconds(5000));
    {
        TServiceClient newcomer(server.Port());
        EXPECT_TRUE(newcomer.LoggedIn);
        const TAnswer refused = newcomer.Call("STARTTRANSACTION");
        EXPECT_TRUE(refused.Answered);
        EXPECT_EQ(refused.Code, seDatabaseUnavailable) << refused.Message;
    }
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(own->StartServer());
    TServiceClient after(server.Port());
    EXPECT_LT(TimeUntil([&] { return after.Put("after", "v").Result; }, milliseconds(15000)),
              milliseconds(15000))
        << server.Log();
    EXPECT_EQ(after.Get("after"), "v");
    stop = true;
    for (auto& thread : traffic) thread.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(others.load(), 0);
    std::set<int64_t> all;
    size_t count = 0;
    for (const auto& set : numbers) {
        all.insert(set.begin(), set.end());
        count += set.size();
    }
    EXPECT_EQ(all.size(), count) << "a number was handed out twice";
    EXPECT_EQ(all.count(0), 0u);
    // Still the same process.
    EXPECT_NE(server.Log().find("reachable"), std::string::npos) << server.Log();
}

// An instance started while its database server is down serves what needs no database,
// and takes up the database services by itself once the server is there.
TEST(PgClusterTest, AnInstanceStartedWithoutItsDatabaseServerServesAndReconnects) {
    if (TPgCluster::BinFolder().empty()) GTEST_SKIP() << TPgCluster::SkipReason();
    auto own = TPgCluster::Start();
    const std::string uri = own->CreateDatabase();
    ASSERT_TRUE(own->StopServer());
    TPgInstance server(uri, "early");
    ASSERT_NE(server.Port(), 0) << server.Log();
    EXPECT_NE(server.Log().find("the database services refuse until it can be opened"),
              std::string::npos)
        << server.Log();
    TServiceClient client(server.Port());
    ASSERT_TRUE(client.LoggedIn);
    for (const char* type : {"STARTTRANSACTION", "TBLNAMES"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(client.Call(type).Code, seDatabaseUnavailable);
    }
    EXPECT_EQ(client.Lock("L").Code, seDatabaseUnavailable);
    EXPECT_EQ(client.UniqueId("n").Code, seDatabaseUnavailable);

    ASSERT_TRUE(own->StartServer());
    EXPECT_LT(TimeUntil([&] { return client.Lock("L").Result; }, milliseconds(15000)),
              milliseconds(15000))
        << server.Log();
    EXPECT_EQ(client.UniqueId("n").Number, 1);
    EXPECT_TRUE(client.Put("k", "v").Result);
    EXPECT_NE(server.Log().find("registered as instance"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace ns::test

#endif
