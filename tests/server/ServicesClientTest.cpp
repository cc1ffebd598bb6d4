// The request component's service calls against the real server: transactions, named locks
// and their renewal thread, unique numbers and table names, end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/NsParams.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "server/ServiceError.h"
#include "system/NsErrors.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"

namespace ns::test {
namespace {

// One logged-in request. The request goes first on destruction: it disconnects through the
// engine.
struct TServiceUser {
    // Only fills in the settings and attaches the engine. SetConnected is left to the caller, so a
    // test can still change ServerLock before the login, as the renewal test does.
    explicit TServiceUser(uint16_t port, const std::string& lockId = {}) {
        request.SetTimeOut(20);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = port;
        request.ConnectProp().UserName = "u";
        request.ConnectProp().Password = "p";
        request.ServerLock().LockID = lockId;
        request.SetClientEngine(&engine);
    }
    bool Call(const std::string& boName, const std::string& param, const std::string& value) {
        TnsParams in;
        in.AddParam(param, Variant(value));
        return request.ExecuteBO(boName, &in, nullptr);
    }
    bool Put(const std::string& key, const std::string& value) {
        TnsParams in;
        in.AddParam("KEY", Variant(key));
        in.AddParam("VALUE", Variant(value));
        return request.ExecuteBO("Kv_Put", &in, nullptr);
    }

    // Members are destroyed in the reverse of this order, so engine must stay declared above
    // request. Swapped, the request would disconnect through an engine that is already gone.
    TClientSocketEngine engine;
    TRequest request;
};

class ServicesClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        server = std::make_unique<TTestServer>(TestConfig());
        // Test_Sql runs the text of its SQL parameter as it stands, so a test can create tables
        // with names of its choice through an ordinary business-object call.
        server->Server().Dispatcher().BusinessObjects().RegisterDatabaseObject(
            "Test_Sql", [](TBusinessContext& context, TnsParams& in, TnsParams&) {
                context.Database.Execute(in.ParamValue("SQL", Variant("")).AsString());
            });
    }
    std::unique_ptr<TServiceUser> User(const std::string& lockId = {}) {
        auto user = std::make_unique<TServiceUser>(server->Port(), lockId);
        user->request.SetConnected(true);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so a failed login is recorded here and the test goes on.
        EXPECT_TRUE(user->request.Connected());
        return user;
    }
    // Turns a raised Exception into its text so a test can compare it. Exceptions outside that
    // class pass through, and the fixed text for a normal return makes a comparison fail readably.
    static std::string RaisedBy(const std::function<void()>& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.what();
        }
        return "<nothing raised>";
    }
    static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        PumpWait(timeoutMs, 1, done);
        // The condition is asked once more after the wait and that answer is the result, so done
        // must bear being called repeatedly.
        return done();
    }

    std::unique_ptr<TTestServer> server;
};

TEST_F(ServicesClientTest, TransactionsAnswerAndRaiseAsTheServerSays) {
    auto user = User();
    TRequest& r = user->request;
    EXPECT_EQ(r.InTransactionAnswer(), saNo);
    EXPECT_TRUE(r.StartTransaction());
    EXPECT_EQ(r.InTransactionAnswer(), saYes);
    EXPECT_TRUE(r.InTransaction());
    const std::string nested = RaisedBy([&] { r.StartTransaction(); });
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with the
    // expected lines. What follows the error code is left open.
    EXPECT_EQ(
        nested.rfind(
            "RazIreruv (StartTransaction)\r\nErrorCode: " + std::to_string(seTransactionOpen), 0),
        0u)
        << nested;
    // The refused second start leaves the first transaction open, so this put runs inside it and
    // the Commit below has something to close.
    ASSERT_TRUE(user->Put("k", "v"));
    EXPECT_TRUE(r.Commit());
    EXPECT_EQ(r.InTransactionAnswer(), saNo);
    const std::string commit = RaisedBy([&] { r.Commit(); });
    EXPECT_EQ(commit.rfind("RazIreruv: Transaction error (Commit)\r\nErrorCode: " +
                               std::to_string(seNoTransaction),
                           0),
              0u)
        << commit;
    // Rollback right after a business-object call carries that call's entries along; the
    // server reads only its own.
    EXPECT_TRUE(r.StartTransaction());
    ASSERT_TRUE(user->Put("k", "w"));
    EXPECT_TRUE(r.Rollback());
    EXPECT_EQ(r.InTransactionAnswer(), saNo);
}

TEST_F(ServicesClientTest, LocksBetweenTwoRequests) {
    auto a = User();
    auto b = User();
    EXPECT_EQ(a->request.LockAnswer("door", 30), saYes);
    EXPECT_EQ(a->request.CheckLockAnswer("door"), saNo) << "its own lock is not another's";
    EXPECT_EQ(b->request.CheckLockAnswer("door"), saYes);
    // The LockAnswer form reports the refusal as a value instead of raising it; the server's code
    // is then found in LastError.
    EXPECT_EQ(b->request.LockAnswer("door", 30), saFailed);
    EXPECT_NE(b->request.LastError.find("ErrorCode: " + std::to_string(seLockHeld)),
              std::string::npos)
        << b->request.LastError;
    EXPECT_FALSE(b->request.Unlock("door", 0));
    EXPECT_TRUE(a->request.Unlock("door", 0));
    EXPECT_EQ(b->request.CheckLockAnswer("door"), saNo);
    // The timeout is in seconds but travels as 32-bit milliseconds: 2147484 s would be
    // 2,147,484,000 ms, just over the largest value, 2,147,483,647. The client raises instead of
    // sending a wrapped time.
    EXPECT_THROW(a->request.Lock("door", 2147484), NsException);
}

// A lock owned by a LOCKID survives its request's disconnect and is its again after the
// next login.
TEST_F(ServicesClientTest, ALockIdKeepsTheLockAcrossReconnects) {
    auto a = User("nightly");
    auto b = User();
    ASSERT_TRUE(a->request.Lock("door", 60));
    a->request.SetConnected(false);
    EXPECT_EQ(b->request.CheckLockAnswer("door"), saYes);
    a->request.SetConnected(true);
    // CheckLock says yes only for another owner's lock, so saNo alone could also mean a free name.
    // The successful Unlock below shows that the lock was still there and belonged to this
    // request.
    EXPECT_EQ(a->request.CheckLockAnswer("door"), saNo);
    EXPECT_TRUE(a->request.Unlock("door", 0));
    EXPECT_EQ(b->request.CheckLockAnswer("door"), saNo);
}

TEST_F(ServicesClientTest, UniqueNumbersComeAsSixtyFourBitIntegers) {
    auto user = User();
    TRequest& r = user->request;
    int64_t first = 0;
    ASSERT_TRUE(r.TryGetUniqueID("INVOICE", 1, first));
    EXPECT_GT(first, 0);
    // The answer is the last of the numbers reserved.
    EXPECT_EQ(r.GetUniqueID("INVOICE", 10), first + 10);
    // With first = 1, the call for ten numbers reserves 2 to 11 and answers 11, so the next single
    // number is 12.
    EXPECT_EQ(r.GetUniqueID("INVOICE", 1), first + 11);
    EXPECT_EQ(r.GetUniqueID("BIG", 0x7FFFFFFF), 0x7FFFFFFF);
    // Twice the largest 32-bit increment is 4,294,967,294, which no longer fits 32 bits, so a
    // narrowed answer would show here.
    EXPECT_EQ(r.GetUniqueID("BIG", 0x7FFFFFFF), int64_t{0x7FFFFFFF} * 2);
    int64_t refused = -1;
    // An increment of 0 is refused. The Try form leaves the caller's variable alone, while
    // GetUniqueID answers 0, which no valid number here equals.
    EXPECT_FALSE(r.TryGetUniqueID("INVOICE", 0, refused));
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(r.GetUniqueID("INVOICE", 0), 0);
}

// A table whose name holds a line break would come apart into bogus names at the client:
// the server refuses to list the names at all, and the client keeps the list it had.
TEST_F(ServicesClientTest, TableNamesWithALineBreakAreRefusedNotSplit) {
    auto user = User();
    TRequest& r = user->request;
    ASSERT_TRUE(user->Call("Test_Sql", "SQL", "CREATE TABLE Orders (id INTEGER)"));
    std::vector<std::string> names;
    r.GetTableNames(names, false);
    EXPECT_EQ(names, (std::vector<std::string>{"Kv", "Orders"}));

    for (const char* bad : {"\"bad\r\nname\"", "\"bad\nname\"", "\"bad\rname\""}) {
        SCOPED_TRACE(bad);
        // The transaction lets Rollback take the bad table away again. If it stayed, the later
        // rounds and the final listing would be refused because of it.
        ASSERT_TRUE(r.StartTransaction());
        ASSERT_TRUE(user->Call("Test_Sql", "SQL", std::string("CREATE TABLE ") + bad + " (x)"));
        std::vector<std::string> kept = {"kept"};
        EXPECT_FALSE(r.TryGetTableNames(kept, false));
        EXPECT_EQ(kept, std::vector<std::string>{"kept"});
        EXPECT_NE(r.LastError.find("ErrorCode: " + std::to_string(seBadTableName)),
                  std::string::npos)
            << r.LastError;
        ASSERT_TRUE(r.Rollback());
    }
    r.GetTableNames(names, false);
    EXPECT_EQ(names, (std::vector<std::string>{"Kv", "Orders"}));
}

// The renewal thread keeps a lock past its Timeout while the main loop runs; a lock held
// by another owner is lost at the first attempt, reported once.
TEST_F(ServicesClientTest, TheRenewalThreadKeepsTheLockPastItsTimeout) {
    // Not made through User(), which connects at once: the lock settings have to be in place
    // before SetConnected.
    auto keeper = std::make_unique<TServiceUser>(server->Port());
    TServerLock& settings = keeper->request.ServerLock();
    settings.AutoRepeat = true;
    settings.LockName = "door";
    settings.Timeout = 1;
    settings.Interval = 0;
    std::atomic<int> lost{0};
    settings.OnLockLost = [&](TServerLockThread*, const std::string&) { lost.fetch_add(1); };
    keeper->request.SetConnected(true);
    auto other = User();
    // The test itself never locks for the keeper; the renewal thread takes the lock some time
    // after the login, so the other user polls until it shows.
    ASSERT_TRUE(PumpUntil([&] { return other->request.CheckLockAnswer("door") == saYes; }));
    // 2.5 s is more than twice the Timeout of one second, so the lock would have lapsed by now
    // without renewals.
    PumpWait(2500, 5);
    EXPECT_EQ(other->request.CheckLockAnswer("door"), saYes);
    EXPECT_GE(keeper->request.ServerLockThread()->Renewals(), 3u);
    EXPECT_EQ(lost.load(), 0);

    // The keeper has no LOCKID, so its lock ends with its session and the other user can take the
    // name.
    keeper->request.SetConnected(false);
    ASSERT_TRUE(other->request.Lock("door", 60));
    keeper->request.SetConnected(true);
    ASSERT_TRUE(PumpUntil([&] { return lost.load() > 0; }));
    // Leaves time for further attempts, so that a second report of the same loss would be counted.
    PumpWait(1200, 5);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_TRUE(keeper->request.ServerLockThread()->LockLost());
}

}  // namespace
}  // namespace ns::test
