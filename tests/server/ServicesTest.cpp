// The database services through the socket server: transactions, named locks, unique
// numbers and table names, as raw clients send them.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/ServiceError.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/ServiceClient.h"
#include "tests/support/PgCluster.h"

namespace ns::test {
namespace {

// Every case runs on the embedded SQLite database and on PostgreSQL (a fresh database of the
// tests' cluster each): the wire behaviour and the codes are the same.
class ServicesTest : public ::testing::TestWithParam<std::string> {
protected:
    // Only prepares config; the server starts later. A skip here keeps the test body from running,
    // so a PostgreSQL case may use the shared cluster without checking it for null.
    void SetUp() override {
        config = TestConfig();
        if (!Postgres()) return;
        TPgCluster* cluster = TPgCluster::Shared();
        if (!cluster) GTEST_SKIP() << TPgCluster::SkipReason();
        config.DatabasePath = cluster->CreateDatabase();
    }
    // Compares with the exact parameter text; any other value runs as SQLite on the database that
    // TestConfig names.
    bool Postgres() const { return GetParam() == "postgresql"; }
    // Builds the server from config on the first call. Client() comes through here as well, so a
    // test has to change its settings before it calls either of them.
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    std::unique_ptr<TServiceClient> Client(const std::string& lockId = {},
                                           const std::string& user = "user") {
        auto client = std::make_unique<TServiceClient>(Server().Port(), lockId, user);
        EXPECT_TRUE(client->LoggedIn);
        return client;
    }

    TServerConfig config;
    std::unique_ptr<TTestServer> server;
};

TEST_P(ServicesTest, TransactionMessagesAnswerWithTheirOwnCodes) {
    auto client = Client();
    // The rows run on one session and build on each other: each expects the transaction state that
    // the rows above it left.
    struct TStep {
        const char* Type;
        bool Result;
        int32_t Code;
    } steps[] = {
        {"INTRANSACTION", false, seNo},
        {"COMMIT", false, seNoTransaction},
        {"ROLLBACK", false, seNoTransaction},
        {"STARTTRANSACTION", true, 0},
        {"INTRANSACTION", true, 0},
        {"STARTTRANSACTION", false, seTransactionOpen},
        {"COMMIT", true, 0},
        {"INTRANSACTION", false, seNo},
        {"STARTTRANSACTION", true, 0},
        {"ROLLBACK", true, 0},
        {"ROLLBACK", false, seNoTransaction},
    };
    int step = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(std::to_string(step++) + " " + s.Type);
        const TAnswer answer = client->Call(s.Type);
        // Without an answer the state for the following rows is unknown, so the case stops here
        // rather than reporting errors that only follow from this one.
        ASSERT_TRUE(answer.Answered);
        EXPECT_EQ(answer.Result, s.Result);
        EXPECT_EQ(answer.Code, s.Code);
        // seNo is a plain no to a question and carries no text, while codes above 0 are refusals
        // and must explain themselves.
        if (s.Code == seNo) {
            EXPECT_EQ(answer.Message, "");
        } else if (s.Code > 0) {
            EXPECT_FALSE(answer.Message.empty());
        }
    }
}

TEST_P(ServicesTest, TransactionMessagesIgnoreEntriesLeftFromTheRequestBefore) {
    auto client = Client();
    // StartTransaction and Rollback carry what the previous request left in the list.
    TnsParams params;
    // The leftovers imitate a Kv_Get call: its BONAME, its PARAMS and a DATA text. The server has
    // to act on TYPE alone.
    params.AddParam("KEY", Variant("k"));
    EXPECT_TRUE(
        client->Call("STARTTRANSACTION", {Str("BONAME", "Kv_Get"), Str("DATA", "x")}, &params)
            .Result);
    // A rollback without an open transaction is refused, so this success also shows that the start
    // above really opened one.
    EXPECT_TRUE(client->Call("ROLLBACK", {Str("BONAME", "Kv_Get")}, &params).Result);
}

TEST_P(ServicesTest, AnotherSessionSeesAPutOnlyAfterCommitAndNeverAfterRollback) {
    auto writer = Client();
    auto reader = Client();
    ASSERT_TRUE(writer->Put("k", "first").Result);  // outside a transaction: at once
    EXPECT_EQ(reader->Get("k"), "first");

    ASSERT_TRUE(writer->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(writer->Put("k", "committed").Result);
    EXPECT_EQ(writer->Get("k"), "committed");  // its own transaction sees it
    // The reader is neither held up by the open write nor shown it; it gets the last committed
    // value.
    EXPECT_EQ(reader->Get("k"), "first");
    ASSERT_TRUE(writer->Call("COMMIT").Result);
    EXPECT_EQ(reader->Get("k"), "committed");

    ASSERT_TRUE(writer->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(writer->Put("k", "rolled back").Result);
    EXPECT_EQ(reader->Get("k"), "committed");
    ASSERT_TRUE(writer->Call("ROLLBACK").Result);
    EXPECT_EQ(reader->Get("k"), "committed");
    // The writer too is back at the committed value, although it would have read its own change
    // before the rollback.
    EXPECT_EQ(writer->Get("k"), "committed");
}

TEST_P(ServicesTest, ADisconnectRollsBack) {
    auto reader = Client();
    {
        // The end of this block destroys the client while its transaction is open, which closes
        // the link without COMMIT or ROLLBACK.
        auto writer = Client();
        ASSERT_TRUE(writer->Call("STARTTRANSACTION").Result);
        ASSERT_TRUE(writer->Put("gone", "never seen").Result);
    }
    // The rollback frees the write lock: a put of another session then goes through.
    ASSERT_TRUE(reader->Put("after", "x").Result);
    // Get gives "<null>" for a missing key and an empty string for a failed call, so this tells a
    // rolled-back put from a read that went wrong.
    EXPECT_EQ(reader->Get("gone"), "<null>");
}

TEST_P(ServicesTest, ASlowTransactionDoesNotHoldUpAnotherSession) {
    // One thread will be held by the slow call and one is left for the other session. With a
    // single thread the checks below would wait for a release that comes only after them.
    config.DbThreads = 2;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    Server().Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
        "Test_Wait", [&](TBusinessContext& context, TnsParams&, TnsParams&) {
            // Uses the open transaction without writing, so no write lock stands in the way of the
            // other session's Put.
            context.Database.Execute("SELECT 1");
            // A promise can be set only once, so Test_Wait may run just once in a test; a second
            // run would throw here.
            entered.set_value();
            released.wait();
        });
    auto slow = Client();
    auto other = Client();
    ASSERT_TRUE(slow->Call("STARTTRANSACTION").Result);
    // Sent without reading the answer, because that comes only after release and Call would block
    // this thread until its timeout.
    slow->Send("BOEXEC", {Str("BONAME", "Test_Wait")});
    const int32_t after = slow->Send("INTRANSACTION");  // waits its turn behind the slow one
    // Waits until the slow call really occupies its thread. Otherwise the checks below could be
    // over before it started and would prove nothing.
    entered.get_future().wait();

    // Everything of the other session is answered while the slow one is held.
    EXPECT_TRUE(other->Put("k", "v").Result);
    EXPECT_EQ(other->Get("k"), "v");
    EXPECT_TRUE(other->Lock("L").Result);
    EXPECT_TRUE(other->UniqueId("n").Result);
    EXPECT_TRUE(other->Call("STARTTRANSACTION").Result);
    EXPECT_TRUE(other->Call("COMMIT").Result);

    release.set_value();
    const TAnswer waited = slow->Receive();
    EXPECT_TRUE(waited.Answered);
    EXPECT_TRUE(waited.Result);
    // INTRANSACTION answers yes because the transaction started before the held call is still
    // open.
    const TAnswer next = slow->Receive();
    EXPECT_TRUE(next.Result);
    EXPECT_EQ(slow->LastId, after);  // answered in order
}

TEST_P(ServicesTest, TheNetworkThreadsServeLocksWhileEveryDatabaseThreadIsBusy) {
    // The only database thread will sit in Test_Wait, so whatever is answered meanwhile was
    // answered without one.
    config.DbThreads = 1;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    Server().Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
        "Test_Wait", [&](TBusinessContext&, TnsParams&, TnsParams&) {
            entered.set_value();
            released.wait();
        });
    auto slow = Client();
    auto other = Client();
    slow->Send("BOEXEC", {Str("BONAME", "Test_Wait")});
    entered.get_future().wait();
    // A lock message queued for the database thread would stay unanswered until Receive gives up
    // after 10 seconds, and Result would then be false.
    EXPECT_TRUE(other->Lock("L").Result);
    // seNo because the lock is the asking session's own; CHKLOCK reports only the locks of others.
    EXPECT_EQ(other->CheckLock("L").Code, seNo);
    EXPECT_TRUE(other->Unlock("L").Result);
    release.set_value();
    EXPECT_TRUE(slow->Receive().Result);
}

TEST_P(ServicesTest, LocksBelongToTheirOwner) {
    auto a = Client();
    auto b = Client();
    // The rows build on one another, counted from 0 as in the trace: x is a's until row 8 unlocks
    // it and b's from row 10 on. Neither client sends a LOCKID, so each session is an owner of its
    // own.
    struct TStep {
        TServiceClient* Who;
        const char* Type;
        const char* Name;
        bool Result;
        int32_t Code;
    } steps[] = {
        {a.get(), "LOCK", "x", true, 0},
        {a.get(), "LOCK", "x", true, 0},  // renewed by its owner
        {b.get(), "LOCK", "x", false, seLockHeld},
        {b.get(), "CHKLOCK", "x", true, 0},
        {a.get(), "CHKLOCK", "x", false, seNo},  // its own lock
        {b.get(), "CHKLOCK", "free", false, seNo},
        {b.get(), "UNLOCK", "x", false, seNotLockOwner},
        {b.get(), "UNLOCK", "free", false, seNotLockOwner},
        {a.get(), "UNLOCK", "x", true, 0},
        {a.get(), "UNLOCK", "x", false, seNotLockOwner},
        {b.get(), "LOCK", "x", true, 0},
        {a.get(), "CHKLOCK", "x", true, 0},
        {a.get(), "LOCK", "", false, seBadLockName},
        {a.get(), "CHKLOCK", "", false, seBadLockName},
    };
    int step = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(std::to_string(step++) + " " + s.Type + " " + s.Name);
        const TAnswer answer = s.Who->Call(s.Type, {Str("DATA", s.Name)});
        // CHKLOCK gives the same no for a free name and for the asker's own lock, and UNLOCK the
        // same refusal for a free name and for another's lock. Clients cannot tell these cases
        // apart by the code.
        EXPECT_EQ(answer.Result, s.Result);
        EXPECT_EQ(answer.Code, s.Code);
    }
}

TEST_P(ServicesTest, LockLimitsAreSettings) {
    config.MaxLockNameLength = 8;
    config.MaxLocksPerOwner = 2;
    config.MaxLockTimeMs = 1000;
    auto client = Client();
    // The limits include their own value: 9 characters are refused and 8 pass, and below 1001 ms
    // is refused and 1000 passes.
    EXPECT_EQ(client->Lock("123456789").Code, seBadLockName);
    EXPECT_TRUE(client->Lock("12345678").Result);
    EXPECT_EQ(client->Lock("b", 1001).Code, seLockTimeTooLong);
    EXPECT_TRUE(client->Lock("b", 1000).Result);
    // "12345678" and "b" fill the two places. The refused attempt on "b" with 1001 ms took none,
    // or the valid one after it would have failed.
    EXPECT_EQ(client->Lock("c").Code, seTooManyLocks);
    // Lock leaves LOCKTIME out only for 0, so the -1 does reach the server, which accepts it in
    // spite of the limit of 1000 ms.
    EXPECT_TRUE(client->Lock("b", -1).Result);  // renewing is not one more
    EXPECT_TRUE(client->Unlock("b").Result);
    EXPECT_TRUE(client->Lock("c").Result);
}

// Polls until the server has handled the close of another link.
bool BecomesFree(TServiceClient& client, const std::string& name) {
    // Up to 500 tries 10 ms apart, so about five seconds plus the calls. seNo also stands for the
    // asker's own lock, so the client passed in must not be the owner.
    for (int i = 0; i < 500; ++i) {
        if (client.CheckLock(name).Code == seNo) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_P(ServicesTest, SessionLocksEndWithTheSessionAndLockIdLocksOutliveIt) {
    auto observer = Client();
    {
        auto session = Client();
        ASSERT_TRUE(session->Lock("by-session").Result);
        auto holder = Client("holder-1");
        ASSERT_TRUE(holder->Lock("by-id").Result);
    }
    EXPECT_TRUE(BecomesFree(*observer, "by-session"));
    EXPECT_TRUE(observer->CheckLock("by-id").Result);
    // Shows that the lock is still held after its link closed, so the seNo for the new link below
    // can only mean that it is recognised as the owner.
    EXPECT_EQ(observer->Lock("by-id").Code, seLockHeld);

    // The same LOCKID on a new link owns it still.
    auto again = Client("holder-1");
    EXPECT_EQ(again->CheckLock("by-id").Code, seNo);
    EXPECT_TRUE(again->Lock("by-id", 60000).Result);
    EXPECT_TRUE(again->Unlock("by-id").Result);
    // The explicit unlock frees the name, not the end of a session, so the observer gets it at
    // once and needs no polling.
    EXPECT_TRUE(observer->Lock("by-id").Result);
}

TEST_P(ServicesTest, ALockIdOwnsLocksOnlyForTheUserWhoSentIt) {
    auto alice = Client("shared-id", "alice");
    ASSERT_TRUE(alice->Lock("x").Result);
    auto mallory = Client("shared-id", "mallory");
    // A yes from CHKLOCK means that the lock is another's: the same LOCKID under a different user
    // name is a different owner.
    EXPECT_TRUE(mallory->CheckLock("x").Result);
    EXPECT_EQ(mallory->Lock("x").Code, seLockHeld);
    EXPECT_EQ(mallory->Unlock("x").Code, seNotLockOwner);
    // Nor can a user name and LOCKID that run together the same way pass for alice's pair.
    auto spliced = Client(
        "e"
        "shared-id",
        "alic");
    // "alic" with "eshared-id" and "alice" with "shared-id" both join to "aliceshared-id". An
    // owner key made by plain joining would take them for one owner and let this unlock through.
    EXPECT_EQ(spliced->Unlock("x").Code, seNotLockOwner);
    // alice on another link still owns it.
    auto again = Client("shared-id", "alice");
    EXPECT_EQ(again->CheckLock("x").Code, seNo);
    EXPECT_TRUE(again->Unlock("x").Result);
}

TEST_P(ServicesTest, ALongLockIdIsRefusedAtEveryLoginAndTheSessionStaysAsItWas) {
    config.MaxLockIdLength = 300;
    const std::string refusal = "LOCKID longer than 300 bytes";
    // A raw link, because TServiceClient keeps only whether its login succeeded and drops the code
    // and message checked here.
    TRawClient first(Server().Port());
    auto login = LoginList(1, "user", "pw");
    login->SetString("LOCKID", std::string(301, 'i'));
    TmList reply;
    ASSERT_TRUE(first.Exchange(*login, reply));
    EXPECT_FALSE(reply.GetBoolean("RESULT"));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seLoginFailed);
    EXPECT_EQ(reply.GetString("MSG"), refusal);

    // Exactly 300 bytes is still accepted; the login above failed with one more.
    auto holder = Client(std::string(300, 'k'), "alice");
    ASSERT_TRUE(holder->Lock("held").Result);
    // Past the limit before a login, so only a second login can carry it.
    const std::string huge(1 << 20, 'h');
    const TAnswer again = holder->Call(
        "LOGIN", {Str("USERNAME", "mallory"), Str("PASSWORD", "pw"), Str("LOCKID", huge)});
    EXPECT_FALSE(again.Result);
    EXPECT_EQ(again.Code, seLoginFailed);
    EXPECT_EQ(again.Message, refusal);
    // Still logged in as alice with her LOCKID: the lock is hers.
    EXPECT_EQ(holder->CheckLock("held").Code, seNo);
    EXPECT_TRUE(holder->Unlock("held").Result);
    // The one lock taken was released under its original owner, so the refused login left none
    // behind under another.
    EXPECT_EQ(Server().Server().Dispatcher().Services().LockCount(), 0);
}

// A second login is not bound by the limit before a login: each text a session keeps has a
// limit of its own, checked on every login, and a refused login leaves the session as it was.
TEST_P(ServicesTest, ALongUserNameIsRefusedAtEveryLoginAndTheSessionStaysAsItWas) {
    struct TCase {
        size_t Length;
        bool Accepted;
    };
    // The name limit includes 256; 257 is the first length over it, and the last case is about a
    // million characters.
    for (const TCase& c : {TCase{256, true}, TCase{257, false}, TCase{1 << 20, false}}) {
        SCOPED_TRACE(c.Length);
        auto client = Client("k", "alice");
        // The accepted round ends with this lock still held by alice with LOCKID k, because its
        // session has become another owner. The next round logs in as the same pair, so its Lock
        // renews instead of being refused.
        ASSERT_TRUE(client->Lock("held").Result);
        const TAnswer again = client->Call(
            "LOGIN", {Str("USERNAME", std::string(c.Length, 'u')), Str("PASSWORD", "pw")});
        EXPECT_EQ(again.Result, c.Accepted);
        if (c.Accepted) {
            // The accepted login changed the user of the session, and with it the owner, so
            // alice's lock is no longer its own to release.
            EXPECT_EQ(client->Unlock("held").Code, seNotLockOwner);
            continue;
        }
        EXPECT_EQ(again.Code, seLoginFailed);
        EXPECT_EQ(again.Message, "USERNAME longer than 256 bytes");
        // Still alice with her LOCKID.
        EXPECT_TRUE(client->Unlock("held").Result);
    }
}

TEST_P(ServicesTest, AnOwnerIsKeptOnceInFewBytesHoweverLongItsNameAndLockId) {
    auto client = Client();
    // Logs in a second time on the same link, so that the session carries a name and a LOCKID of
    // 256 bytes each, 512 together.
    const TAnswer login =
        client->Call("LOGIN", {Str("USERNAME", std::string(256, 'u')), Str("PASSWORD", "pw"),
                               Str("LOCKID", std::string(256, 'k'))});
    ASSERT_TRUE(login.Result) << login.Message;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->Lock("n" + std::to_string(i)).Result);
    TServices& services = Server().Server().Dispatcher().Services();
    EXPECT_EQ(services.LockCount(), 200);
    EXPECT_EQ(services.LockOwnerCount(), 1);
    // At most 64 bytes for the one owner means that its 512 bytes of text are not what is kept.
    // Stored with each of the 200 locks, that text would come to 102,400 bytes.
    EXPECT_LE(services.LockOwnerBytes(), 64);
}

TEST_P(ServicesTest, ServerWideLockBoundsAnswerWithTheirOwnCodes) {
    config.MaxLocks = 3;
    config.MaxLockOwners = 2;
    auto a = Client("a");
    auto b = Client("b");
    auto c = Client("c");
    EXPECT_TRUE(a->Lock("a1").Result);
    EXPECT_TRUE(b->Lock("b1").Result);
    // Only two locks exist so far, so it is the limit on owners that refuses c. Being logged in
    // does not count; an owner takes a place by holding a lock.
    EXPECT_EQ(c->Lock("c1").Code, seLockOwnersFull);
    EXPECT_TRUE(a->Lock("a2").Result);
    // a2 was the third lock. b is an owner already, so only the limit on locks can refuse it here.
    const TAnswer full = b->Lock("b2");
    EXPECT_EQ(full.Code, seLockTableFull);
    EXPECT_EQ(full.Message, "The server holds 3 locks already");
}

TEST_P(ServicesTest, EachUserMakesOnlyItsShareOfCountersAndUsingOneIsFree) {
    config.MaxCountersPerUser = 3;
    // Set far above what the test creates, so that a refusal can only come from the share of one
    // user.
    config.MaxCounters = 100;
    auto hog = Client({}, "hog");
    auto other = Client({}, "other");
    for (const char* field : {"h1", "h2", "h3"}) EXPECT_TRUE(hog->UniqueId(field).Result);
    const TAnswer refused = hog->UniqueId("h4");
    EXPECT_EQ(refused.Code, seTooManyUserCounters);
    EXPECT_EQ(refused.Message, "A user may make at most 3 counters");
    // Counters that exist cost nothing, whoever made them.
    EXPECT_EQ(hog->UniqueId("h1").Number, 2);
    EXPECT_EQ(other->UniqueId("h2").Number, 2);
    // All three succeed although this user drew from h2 before: using another's counter does not
    // count towards its own share.
    for (const char* field : {"o1", "o2", "o3"}) EXPECT_TRUE(other->UniqueId(field).Result);
    EXPECT_EQ(other->UniqueId("o4").Code, seTooManyUserCounters);
    EXPECT_EQ(hog->UniqueId("o1").Number, 2);
}

TEST_P(ServicesTest, UniqueNumbersAreRefusedForBadArguments) {
    auto client = Client();
    EXPECT_EQ(client->UniqueId("n", 0).Code, seBadIdIncrement);
    // Without this check a negative increment would move the counter back over numbers already
    // handed out.
    EXPECT_EQ(client->UniqueId("n", -5).Code, seBadIdIncrement);
    EXPECT_EQ(client->UniqueId("").Code, seBadCounterName);
    EXPECT_EQ(client->UniqueId(std::string(300, 'f')).Code, seBadCounterName);
}

TEST_P(ServicesTest, UniqueNumbersAdvanceByTheIncrementAndSurviveARollback) {
    // Blocks of 3 make the calls below cross block borders, and the increment of 5 is larger than
    // a whole block.
    config.IdBlockSize = 3;  // several reservations on the way
    auto client = Client();
    const TAnswer first = client->UniqueId("order");
    ASSERT_TRUE(first.Result);
    EXPECT_EQ(first.Number, 1);
    // The five numbers are 2 to 6, and the answer is the last of them.
    EXPECT_EQ(client->UniqueId("order", 5).Number, 6);
    ASSERT_TRUE(client->Call("STARTTRANSACTION").Result);
    EXPECT_EQ(client->UniqueId("order").Number, 7);
    ASSERT_TRUE(client->Call("ROLLBACK").Result);
    // The 7 drawn inside the transaction is not given back by the rollback. Counters stand outside
    // the session's transaction, so no other client can be handed the same number later.
    EXPECT_EQ(client->UniqueId("order").Number, 8);
    EXPECT_EQ(client->UniqueId("other").Number, 1);  // counters are separate
}

TEST_P(ServicesTest, ALinksRequestsKeepNothingOfTheOneBefore) {
    // A link decodes each request into, and builds each answer in, the lists of the one
    // before: an entry left over would change the next request or its answer.
    auto client = Client();
    // Each row would show a particular leftover. If IDINC 5 stayed from the first row, the second
    // would answer 10 instead of 6; a refused row must not leave its code or message to the LOCK
    // after it.
    struct TStep {
        const char* Type;
        std::vector<TEntry> Entries;
        bool Result;
        int32_t Code;
        int64_t Number;
    } steps[] = {
        {"UNIQUEID", {Str("FIELD", "n"), Int("IDINC", 5)}, true, 0, 5},
        {"UNIQUEID", {Str("FIELD", "n")}, true, 0, 6},  // IDINC absent: 1
        {"UNIQUEID", {Str("FIELD", std::string(300, 'f'))}, false, seBadCounterName, 0},
        {"LOCK", {Str("DATA", "l")}, true, 0, 0},
        {"INTRANSACTION", {}, false, seNo, 0},
        {"UNIQUEID", {Str("FIELD", "n"), Int("IDINC", 2)}, true, 0, 8},
    };
    int step = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(std::to_string(step++) + " " + s.Type);
        const TAnswer answer = client->Call(s.Type, s.Entries);
        ASSERT_TRUE(answer.Answered);
        EXPECT_EQ(answer.Result, s.Result);
        EXPECT_EQ(answer.Code, s.Code);
        // Rows without a number expect 0, the value a new TAnswer starts with, so a DATA number
        // left from an earlier answer would be noticed.
        EXPECT_EQ(answer.Number, s.Number);
        EXPECT_EQ(answer.Message.empty(), s.Code <= 0);
    }
}

TEST_P(ServicesTest, ConcurrentClientsNeverGetTheSameNumber) {
    // Small blocks and several database threads make new reservations frequent while other clients
    // are drawing numbers.
    config.IdBlockSize = 7;
    config.DbThreads = 3;
    constexpr int kClients = 6;
    constexpr int kEach = 300;
    std::vector<std::vector<int64_t>> got(kClients);
    std::vector<std::thread> threads;
    // Starts the server before the threads exist: Server() creates it on first use without a lock,
    // so first calls from several threads would race.
    const uint16_t port = Server().Port();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            TServiceClient client(port);
            for (int i = 0; i < kEach; ++i) {
                // The increments go 1, 2, 3 and round again, so ranges of different lengths from
                // different clients follow one another.
                const TAnswer answer = client.UniqueId("shared", 1 + i % 3);
                // Each thread appends only to its own vector, and the outer one never changes
                // size, so no lock is needed. A failed call adds nothing and shows up in the size
                // check below.
                if (answer.Result) got[c].push_back(answer.Number);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<int64_t> all;
    for (const auto& numbers : got) {
        EXPECT_EQ(numbers.size(), size_t(kEach));
        // A client asks again only after its last answer, so its own numbers must rise strictly,
        // whatever the others draw in between.
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
        all.insert(numbers.begin(), numbers.end());
    }
    // The set drops duplicates, so all 1800 numbers (6 clients times 300) have to be different to
    // reach this size.
    EXPECT_EQ(all.size(), size_t(kClients * kEach));
    EXPECT_EQ(all.count(0), 0u);
}

TEST_P(ServicesTest, TableNamesListInternalTablesOnlyWhenAsked) {
    Server().Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
        "Test_Sql", [](TBusinessContext& context, TnsParams& in, TnsParams&) {
            context.Database.Execute(in.ParamValue("SQL", Variant("")).AsString());
        });
    auto client = Client();
    auto sql = [&](const std::string& text) {
        TnsParams params;
        params.AddParam("SQL", Variant(text));
        return client->Call("BOEXEC", {Str("BONAME", "Test_Sql")}, &params);
    };
    // Quoted because PostgreSQL folds unquoted names to lower case, and the list would then hold
    // "orders" there.
    ASSERT_TRUE(sql("CREATE TABLE \"Orders\" (id INTEGER)").Result);
    const TAnswer plain = client->Call("TBLNAMES", {TEntry{TEntry::Boolean, "SYSTBL", {}, 0}});
    ASSERT_TRUE(plain.Result);
    EXPECT_EQ(plain.Text, "Kv\r\nOrders");
    const TAnswer all = client->Call("TBLNAMES", {TEntry{TEntry::Boolean, "SYSTBL", {}, 1}});
    ASSERT_TRUE(all.Result);
    EXPECT_NE(all.Text.find("Orders"), std::string::npos);
    EXPECT_NE(all.Text.find("ns_schema"), std::string::npos);

    // Created in an open transaction: seen by its session only, and gone with a rollback.
    ASSERT_TRUE(client->Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(sql("CREATE TABLE \"bad\r\nname\" (x INTEGER)").Result);
    // Names are joined by CRLF, so this table would read as two, "bad" and "name". One such name
    // refuses the whole list instead of being left out of it.
    const TAnswer refused = client->Call("TBLNAMES", {TEntry{TEntry::Boolean, "SYSTBL", {}, 0}});
    EXPECT_FALSE(refused.Result);
    EXPECT_EQ(refused.Code, seBadTableName);
    ASSERT_TRUE(client->Call("ROLLBACK").Result);
    // The same list as before the transaction, so the refusal was due to the open table only and
    // left nothing behind.
    EXPECT_EQ(client->Call("TBLNAMES", {TEntry{TEntry::Boolean, "SYSTBL", {}, 0}}).Text,
              "Kv\r\nOrders");
}

// Locks live in memory beside SQLite and go on without the database; a cluster's locks live
// in PostgreSQL and are refused with the rest.
TEST_P(ServicesTest, WithoutADatabaseTheDatabaseServicesRefuse) {
    TTempFolder folder;
    // Neither database can be opened: SQLite creates a missing file but not the folders above it,
    // and the PostgreSQL name is one that was never created on the running cluster.
    config.DatabasePath = Postgres() ? TPgCluster::Shared()->Uri("x_db_missing")
                                     : folder.PathOf("missing/folder/x.db");
    const std::string named = Postgres() ? "x_db_missing" : "x.db";
    // Client() also checks the login, so the server has to start and accept users without its
    // database.
    auto client = Client();
    for (const char* type : {"STARTTRANSACTION", "TBLNAMES"}) {
        SCOPED_TRACE(type);
        const TAnswer answer = client->Call(type);
        EXPECT_EQ(answer.Code, seDatabaseUnavailable);
        EXPECT_NE(answer.Message.find("The database cannot be opened"), std::string::npos)
            << answer.Message;
        // Clients learn that, never where the server keeps its files or which database.
        EXPECT_EQ(answer.Message.find(named), std::string::npos) << answer.Message;
        EXPECT_EQ(answer.Message.find(folder.Path()), std::string::npos) << answer.Message;
    }
    EXPECT_EQ(client->UniqueId("n").Code, seDatabaseUnavailable);
    EXPECT_EQ(client->Put("k", "v").Code, seDatabaseUnavailable);
    // Still a plain no instead of seDatabaseUnavailable: the question is answered without opening
    // the database.
    EXPECT_EQ(client->Call("INTRANSACTION").Code, seNo);
    const TAnswer lock = client->Lock("still");
    EXPECT_EQ(lock.Result, !Postgres());
    EXPECT_EQ(lock.Code, Postgres() ? seDatabaseUnavailable : 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServicesTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The value becomes the end of the test name, as in
                             // Backends/ServicesTest.LocksBelongToTheirOwner/sqlite. Googletest
                             // wants letters and digits there, and no two values alike.
                             return info.param;
                         });

}  // namespace
}  // namespace ns::test
