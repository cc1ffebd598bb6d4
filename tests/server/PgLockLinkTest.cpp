// A network thread's own connection for lock statements: it declines until it has a
// connection, then answers statements in the order given as the database threads would; an
// answer that does not come holds up nothing else on the thread; a connection lost under way
// fails the statement sent, gives the others back to run elsewhere, and is replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/AsioConfig.h"
#include "server/PgLockLink.h"
#include "server/PgLockStatements.h"
#include "server/PgStorage.h"
#include "server/ServiceError.h"
#include "tests/server/PgTestDatabase.h"

namespace ns::test {
namespace {

using std::chrono::milliseconds;

// What became of a statement: 0 answered, an ERRCODE refused, or one of these.
constexpr int kDeclined = -100;  // Run did not take it
constexpr int kNotSent = -101;   // taken, then given back unsent
constexpr int kNoAnswer = -102;  // nothing within the test's wait

int Outcome(std::exception_ptr error, bool sent) {
    if (!sent) return kNotSent;
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const TServiceError& e) {
        return e.Code;
    } catch (...) {
        return seInternalError;
    }
}

TPgStorageSettings Settings(const std::string& uri, const std::string& instance) {
    TPgStorageSettings settings;
    settings.Uri = uri;
    settings.InstanceName = instance;
    settings.LinkConnections = 1;
    settings.Lease = milliseconds(1000);
    return settings;
}

// A storage, one network thread with its link, and a thread that opens its connections.
class TLinkRig {
public:
    TLinkRig(const std::string& uri, const std::string& instance)
        : storage_(Settings(uri, instance), nullptr, nullptr),
          opener_(1),
          link_(
              context_, [this] { return &storage_; }, opener_.get_executor()),
          work_(asio::make_work_guard(context_)),
          thread_([this] { context_.run(); }) {}
    ~TLinkRig() {
        link_.Close();
        work_.reset();
        thread_.join();
        opener_.join();
    }

    // Gives the statements to the link one after another from its thread; what became of
    // each.
    std::vector<int> RunAll(std::vector<TPgStatement> statements,
                            milliseconds wait = milliseconds(10000)) {
        std::vector<std::future<int>> futures;
        for (TPgStatement& statement : statements) futures.push_back(Give(std::move(statement)));
        std::vector<int> results;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (auto& future : futures)
            results.push_back(future.wait_until(deadline) == std::future_status::ready
                                  ? future.get()
                                  : kNoAnswer);
        return results;
    }
    // Gives one statement to the link from its thread, not waiting for what becomes of it.
    std::future<int> Give(TPgStatement statement) {
        auto outcome = std::make_shared<std::promise<int>>();
        std::future<int> future = outcome->get_future();
        asio::post(context_,
                   [this, outcome,
                    statement = std::make_shared<const TPgStatement>(std::move(statement))] {
                       if (!link_.Run(statement, [outcome](std::exception_ptr error, bool sent) {
                               outcome->set_value(Outcome(error, sent));
                           }))
                           outcome->set_value(kDeclined);
                   });
        return future;
    }
    // Until the link takes a statement (it connects meanwhile), within bound.
    bool WaitUntilTaken(milliseconds bound = milliseconds(20000)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            const int outcome = RunAll({PgCheckLockStatement("probe", "tester")})[0];
            if (outcome != kDeclined && outcome != kNotSent && outcome != seDatabaseUnavailable)
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }
    // Runs on the link's thread; true once it ran, within bound.
    bool RunsOnTheThread(milliseconds bound) {
        std::promise<void> ran;
        asio::post(context_, [&] { ran.set_value(); });
        return ran.get_future().wait_for(bound) == std::future_status::ready;
    }
    TPgStorage& Storage() { return storage_; }
    TPgLockLink& Link() { return link_; }

private:
    TPgStorage storage_;  // outlives what the context still holds of its connections
    asio::io_context context_{1};
    asio::thread_pool opener_;
    TPgLockLink link_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The server process of the link's connection, found by its application name.
int BackendOf(TPgTestDatabase& db, const std::string& instance) {
    const std::string pid = db.Exec("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                    instance + " network thread'");
    return pid.empty() ? 0 : std::stoi(pid);
}

// The link's server process held stopped for the scope: no answer comes meanwhile.
class TStoppedBackend {
public:
    explicit TStoppedBackend(int pid) : pid_(pid) {
        stopped_ = pid > 0 && ::kill(pid, SIGSTOP) == 0;
    }
    ~TStoppedBackend() { Resume(); }
    bool Stopped() const { return stopped_; }
    void Resume() {
        if (stopped_) ::kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    const int pid_;
    bool stopped_ = false;
};

// A rig whose link has its connection, and that connection's server process (0 when the
// link did not connect).
struct TConnectedRig {
    std::unique_ptr<TLinkRig> Rig;
    int Backend = 0;
};
TConnectedRig ConnectedRig(TPgTestDatabase& db, const std::string& instance) {
    TConnectedRig connected{std::make_unique<TLinkRig>(db.Uri(), instance)};
    if (connected.Rig->WaitUntilTaken()) connected.Backend = BackendOf(db, instance);
    return connected;
}

TEST(PgLockLinkTest, TakesStatementsOnceConnectedAndAnswersThemInOrderAsTheirReadersSay) {
    TPgTestDatabase db;
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    TLinkRig rig(db.Uri(), "link-order");
    // Nothing is connected before the first statement asks for it.
    EXPECT_EQ(rig.RunAll({PgCheckLockStatement("a", "one")})[0], kDeclined);
    ASSERT_TRUE(rig.WaitUntilTaken());

    const TLockLimits limits;
    struct TCase {
        const char* What;
        TPgStatement Statement;
        int Expected;
    };
    std::vector<TCase> cases;
    cases.push_back({"one locks a", PgLockStatement("a", "one", 0, 0, limits), 0});
    cases.push_back({"two is refused a", PgLockStatement("a", "two", 0, 0, limits), seLockHeld});
    cases.push_back({"one renews a", PgLockStatement("a", "one", 0, 60000, limits), 0});
    cases.push_back({"two sees a held", PgCheckLockStatement("a", "two"), 0});
    cases.push_back({"one is not held up by its own", PgCheckLockStatement("a", "one"), seNo});
    cases.push_back({"two may not unlock a", PgUnlockStatement("a", "two"), seNotLockOwner});
    cases.push_back({"one unlocks a", PgUnlockStatement("a", "one"), 0});
    cases.push_back({"two takes a now", PgLockStatement("a", "two", 0, 0, limits), 0});
    cases.push_back({"one unlocks nothing", PgUnlockStatement("b", "one"), seNotLockOwner});
    std::vector<TPgStatement> statements;
    for (const TCase& c : cases) statements.push_back(c.Statement);
    // All given at once: each is answered after the one before it.
    const std::vector<int> outcomes = rig.RunAll(statements);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcomes[i], cases[i].Expected) << cases[i].What;
    // The refusals cost no connection: the link takes the next statement at once.
    EXPECT_EQ(rig.RunAll({PgUnlockStatement("a", "two")})[0], 0);
}

TEST(PgLockLinkTest, AnAnswerThatDoesNotComeHoldsUpNothingElseAndClosingFailsIt) {
    TPgTestDatabase db;
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    auto [rigOwned, backend] = ConnectedRig(db, "link-stall");
    ASSERT_GT(backend, 0);
    TLinkRig& rig = *rigOwned;
    TStoppedBackend stopped(backend);
    ASSERT_TRUE(stopped.Stopped());

    std::future<int> stalled = rig.Give(PgLockStatement("stalled", "one", 0, 0, TLockLimits{}));
    EXPECT_EQ(stalled.wait_for(milliseconds(300)), std::future_status::timeout);
    // The thread serves its other work while the answer is awaited.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(rig.RunsOnTheThread(milliseconds(1000)));
    // A statement given meanwhile waits its turn.
    std::future<int> next = rig.Give(PgCheckLockStatement("stalled", "two"));
    rig.Link().Close();
    ASSERT_EQ(stalled.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(stalled.get(), seDatabaseUnavailable);
    ASSERT_EQ(next.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(next.get(), kNotSent);
    // A closed link takes nothing more.
    EXPECT_EQ(rig.RunAll({PgCheckLockStatement("stalled", "two")})[0], kDeclined);
}

// Links pile requests up on a thread whose database stalls: past the bound the link takes
// no more, so that they go to the locks' threads instead of waiting without end.
TEST(PgLockLinkTest, AStalledDatabaseLetsAtMostTheBoundWait) {
    TPgTestDatabase db;
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    auto [rigOwned, backend] = ConnectedRig(db, "link-bound");
    ASSERT_GT(backend, 0);
    TLinkRig& rig = *rigOwned;
    TStoppedBackend stopped(backend);
    ASSERT_TRUE(stopped.Stopped());
    std::vector<std::future<int>> waiting;
    for (size_t i = 0; i < TPgLockLink::kMaxWaiting; ++i)
        waiting.push_back(rig.Give(PgCheckLockStatement("w" + std::to_string(i), "one")));
    EXPECT_EQ(rig.RunAll({PgCheckLockStatement("over", "one")})[0], kDeclined);
    for (auto& one : waiting) EXPECT_EQ(one.wait_for(milliseconds(0)), std::future_status::timeout);
    stopped.Resume();
    // Once the database answers, the waiting ones are answered in turn.
    for (auto& one : waiting) {
        ASSERT_EQ(one.wait_for(milliseconds(10000)), std::future_status::ready);
        EXPECT_EQ(one.get(), seNo);
    }
    EXPECT_EQ(rig.RunAll({PgCheckLockStatement("over", "one")})[0], seNo);
}

TEST(PgLockLinkTest, ALostConnectionFailsTheStatementSentGivesTheOthersBackAndIsReplaced) {
    TPgTestDatabase db(true);  // its server restarts: no other test's
    if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
    auto [rigOwned, backend] = ConnectedRig(db, "link-lost");
    ASSERT_GT(backend, 0);
    TLinkRig& rig = *rigOwned;
    TStoppedBackend stopped(backend);
    ASSERT_TRUE(stopped.Stopped());
    const TLockLimits limits;
    std::future<int> sent = rig.Give(PgLockStatement("x", "one", 0, 0, limits));
    std::future<int> second = rig.Give(PgLockStatement("y", "one", 0, 0, limits));
    std::future<int> third = rig.Give(PgUnlockStatement("x", "one"));
    ASSERT_EQ(sent.wait_for(milliseconds(300)), std::future_status::timeout);
    // The connection's server process dies under the statement.
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    ASSERT_EQ(sent.wait_for(milliseconds(10000)), std::future_status::ready);
    EXPECT_EQ(sent.get(), seDatabaseUnavailable);
    ASSERT_EQ(second.wait_for(milliseconds(1000)), std::future_status::ready);
    EXPECT_EQ(second.get(), kNotSent);
    ASSERT_EQ(third.wait_for(milliseconds(1000)), std::future_status::ready);
    EXPECT_EQ(third.get(), kNotSent);
    // PostgreSQL recovers; the link gets a new connection and locks again.
    ASSERT_TRUE(rig.WaitUntilTaken(milliseconds(30000)));
    EXPECT_NE(BackendOf(db, "link-lost"), backend);
    EXPECT_EQ(rig.RunAll({PgLockStatement("y", "one", 0, 0, limits)})[0], 0);
}

}  // namespace
}  // namespace ns::test
