// The cluster link on a real PostgreSQL: three hubs, each with its own link, as three
// instances would have; pushes, questions, large messages through rows, ended leases and
// a database restarted under them.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "encoding/Stream.h"
#include "server/PgClusterLink.h"
#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "server/SessionHub.h"
#include "tests/server/PgTestDatabase.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

// Waits for a condition that the link's thread makes true; generous, never a measure.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return done();
}

// A hub member that decodes and keeps what it is sent. Deliver can run on a thread other than the
// test's, so the list of messages is touched only under the mutex.
class TMember final : public THubMember {
public:
    bool Deliver(TPushFrame frame) override {
        TMemoryStream stream;
        // The frame starts with a packet prefix; only the bytes after it are the serialized list.
        stream.Write(frame->data() + packet_format::kFramePrefixSize,
                     static_cast<int64_t>(frame->size()) - packet_format::kFramePrefixSize);
        // Writing left the position at the end; without the rewind the load would find nothing to
        // read.
        stream.Seek(0, SeekOrigin::Begin);
        auto list = std::make_shared<TmList>();
        // A frame that does not decode fails the test without leaving the method, so it is still
        // counted below.
        EXPECT_TRUE(list->LoadFromStream(stream));
        std::lock_guard<std::mutex> guard(mutex);
        got.push_back(list);
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size();
    }
    // Throws for an index not yet delivered, so callers first wait on Count. The returned pointer
    // keeps the message alive after the lock is released.
    std::shared_ptr<TmList> At(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return got.at(i);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<TmList>> got;
};

// One program instance in miniature: a registered id, a link and the hub that uses it. The hub is
// given a bare pointer to the link, so the link must outlive it; the order of the members and the
// destructor both see to that.
struct TInstance {
    TInstance(TPgTestDatabase& db, const std::string& name, asio::any_io_executor executor,
              TServerLog& log, const std::function<void(TPgClusterSettings&)>& tune) {
        id = db.AddInstance(name);
        TPgClusterSettings settings;
        settings.Uri = db.Uri();
        // The id is captured by value through an initializer; a plain use of the member would tie
        // the callback to this object instead.
        settings.Lease = [name, id = id] { return std::make_pair(name, id); };
        // Short periods, so that housekeeping and reconnection come round many times within one
        // Eventually.
        settings.Housekeeping = std::chrono::milliseconds(50);
        settings.FirstRetry = std::chrono::milliseconds(20);
        settings.LastRetry = std::chrono::milliseconds(200);
        // Runs after the defaults so that a test can override them, and before the link is built
        // from the settings.
        if (tune) tune(settings);
        link = std::make_unique<TPgClusterLink>(settings, log);
        hub = std::make_unique<TSessionHub>(executor, TPushLimits{}, link.get());
        // Started only now, when the hub that works with the link exists.
        link->Start();
    }
    ~TInstance() {
        // The reverse of construction: the link stops while its hub still exists, then the hub
        // goes before the link it points to.
        link->Stop();
        hub.reset();
    }
    int64_t id = 0;
    std::unique_ptr<TPgClusterLink> link;
    std::unique_ptr<TSessionHub> hub;
};

// All instances of a test share one database, one log and one io_context run by a single worker
// thread; what sets them apart is their own link and hub. Members that join are kept here until
// the fixture is destroyed, after TearDown has removed the hubs.
class PgClusterLinkTest : public ::testing::Test {
protected:
    explicit PgClusterLinkTest(bool privateServer = false) : db(privateServer) {}
    void SetUp() override {
        // Skipping returns before the worker thread starts. TearDown still runs then, which is why
        // it asks whether the thread is joinable.
        if (!db.Available()) GTEST_SKIP() << TPgTestDatabase::SkipReason();
        log.SetQuiet(!std::getenv("NS_TEST_LOG"));
        worker = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // Instances go first, while the context their hubs were given is still being run. Only
        // then is the guard dropped and the context stopped, so that run() returns and the join
        // can finish.
        instances.clear();
        guard.reset();
        io.stop();
        if (worker.joinable()) worker.join();
    }
    TInstance& Start(const std::string& name,
                     const std::function<void(TPgClusterSettings&)>& tune = nullptr) {
        instances[name] = std::make_unique<TInstance>(db, name, io.get_executor(), log, tune);
        // PostgreSQL delivers a notification only to sessions already listening, so anything sent
        // before this point could be missed.
        EXPECT_TRUE(Eventually([&] { return instances[name]->link->Listening(); }));
        return *instances[name];
    }
    void StartThree() {
        for (const char* name : {"a", "b", "c"}) Start(name);
    }
    TSessionHub& Hub(const std::string& name) { return *instances.at(name)->hub; }
    std::shared_ptr<TMember> Login(const std::string& instance, const std::string& user) {
        auto member = std::make_shared<TMember>();
        members.push_back(member);
        // Taken before the Join; read afterwards, it might already include the new session and the
        // wait would never end.
        const size_t before = Hub(other(instance)).RemoteSessions();
        Hub(instance).Join(member, user);
        // Known on another instance once its presence arrived.
        EXPECT_TRUE(Eventually([&] { return Hub(other(instance)).RemoteSessions() > before; }));
        return member;
    }
    // The first other instance in name order: "b" for "a", and "a" for both "b" and "c". Login
    // therefore waits for that one instance only. With a single instance running, the answer is
    // the instance itself.
    std::string other(const std::string& instance) const {
        for (const auto& [name, i] : instances)
            if (name != instance) return name;
        return instance;
    }

    TPgTestDatabase db;
    TServerLog log;
    asio::io_context io;
    // Without this, run() would return as soon as the context had no work, and the worker would
    // end early.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread worker;
    std::vector<std::shared_ptr<TMember>> members;
    // Declared last and so destroyed first, before the database, log and context that the
    // instances use.
    std::map<std::string, std::unique_ptr<TInstance>> instances;
};

TEST_F(PgClusterLinkTest, ABroadcastReachesTheOtherInstancesOnceAndItsOwnAtOnce) {
    StartThree();
    auto alice = Login("a", "alice");
    auto dave = Login("a", "dave");
    auto bob = Login("b", "bob");
    auto carol = Login("c", "carol");

    const auto result = Hub("a").Broadcast(alice.get(), "alice", "CHAT", Variant("hello"));
    // Dave on a, bob on b and carol on c; alice, as the sender, is not counted.
    EXPECT_EQ(result.Receivers, 3);
    // Checked without waiting: members on the sender's own instance have the message by the time
    // Broadcast returns.
    EXPECT_EQ(dave->Count(), 1u);
    ASSERT_TRUE(Eventually([&] { return bob->Count() == 1 && carol->Count() == 1; }));
    EXPECT_EQ(bob->At(0)->GetVariant("DATA", Variant::Null()).AsString(), "hello");
    // The defaults differ, so a COUNTER missing from both messages would not pass as equal.
    EXPECT_EQ(bob->At(0)->GetInteger("COUNTER", 0), dave->At(0)->GetInteger("COUNTER", -1));

    // A second broadcast from c: a larger COUNTER, and nobody got anything twice.
    Hub("c").Broadcast(carol.get(), "carol", "CHAT", Variant("again"));
    // Alice did not get her own broadcast, so carol's is her first message but dave's second.
    ASSERT_TRUE(Eventually([&] { return alice->Count() == 1 && dave->Count() == 2; }));
    EXPECT_GT(alice->At(0)->GetInteger("COUNTER", 0), bob->At(0)->GetInteger("COUNTER", 0));
    ASSERT_TRUE(Eventually([&] { return bob->Count() == 2; }));
    // A duplicate could only arrive late, so it is given time to show up before the counts are
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(dave->Count(), 2u);
    EXPECT_EQ(carol->Count(), 1u);
}

TEST_F(PgClusterLinkTest, AQuestionIsAnsweredAcrossInstancesAndFailsAtOnceWhenTheLeaseEnds) {
    StartThree();
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    auto carol = Login("c", "carol");
    std::mutex mutex;
    std::vector<TRelayAnswer> answers;
    // The question's minute is longer than the 20 seconds Eventually waits, so an answer seen in
    // time cannot be the question's own time-out.
    auto ask = [&](const std::string& user) {
        Hub("a").Ask(alice.get(), "alice", user, "PRICE", Variant("apples"),
                     std::chrono::seconds(60), [&](TRelayAnswer answer) {
                         std::lock_guard<std::mutex> g(mutex);
                         answers.push_back(answer);
                     });
    };
    // Counts from the start of the test, as the list is never cleared: n is 1, 2, then 3.
    auto answered = [&](size_t n) {
        return Eventually([&] {
            std::lock_guard<std::mutex> g(mutex);
            return answers.size() >= n;
        });
    };
    ask("bob");
    ASSERT_TRUE(Eventually([&] { return bob->Count() == 1; }));
    EXPECT_EQ(bob->At(0)->GetString("TYPE", ""), "WAMSG");
    // The answer is matched to its question by the ID that came with the delivered message.
    EXPECT_TRUE(Hub("b").Answer(bob.get(), bob->At(0)->GetInteger("ID", 0), Variant("3")));
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answers[0].Code, 0);
    EXPECT_EQ(answers[0].Data.AsString(), "3");

    // c's lease ends (the row goes, as when the others find it expired): carol's question
    // fails long before its minute, and carol is known nowhere.
    ask("carol");
    // The question must have reached carol before the lease ends; otherwise it could be refused as
    // unknown user rather than fail as disconnected.
    ASSERT_TRUE(Eventually([&] { return carol->Count() == 1; }));
    db.Exec("DELETE FROM ns_instances WHERE id = " + std::to_string(instances["c"]->id));
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answers[1].Code, seTargetDisconnected);
    // No wait here: the presence rows have to be gone by the time the question fails.
    EXPECT_EQ(db.Count("ns_presence WHERE instance = " + std::to_string(instances["c"]->id)), 0);
    ask("carol");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(answers[2].Code, seUserNotOnline);
}

TEST_F(PgClusterLinkTest, ALargeMessageTravelsThroughARowThatIsDeletedLater) {
    // Rows are kept for only a second, so their removal falls within the wait at the end.
    for (const char* name : {"a", "b"})
        Start(name, [](TPgClusterSettings& s) { s.RowKeep = std::chrono::seconds(1); });
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    // Far more than a PostgreSQL notification can carry (under 8000 bytes by default), so the
    // message has to go through a row.
    const std::string big(100000, 'x');
    Hub("a").Broadcast(alice.get(), "alice", "BIG", Variant(big));
    ASSERT_TRUE(Eventually([&] { return bob->Count() == 1; }));
    EXPECT_EQ(bob->At(0)->GetVariant("DATA", Variant::Null()).AsString(), big);
    EXPECT_EQ(instances["a"]->link->Stats().RowsWritten, 1u);
    EXPECT_EQ(instances["b"]->link->Stats().RowsRead, 1u);
    ASSERT_TRUE(Eventually([&] { return db.Count("ns_push_rows") == 0; }));
}

TEST_F(PgClusterLinkTest, TheTableOfLargeMessagesIsBounded) {
    // Room for one message of 100000 characters but not for two, which would need at least 200000
    // bytes.
    for (const char* name : {"a", "b"})
        Start(name, [](TPgClusterSettings& s) { s.MaxRowBytes = 150000; });
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    // A flood of large broadcasts from one user: the table holds at most its bound.
    for (int i = 0; i < 5; ++i)
        Hub("a").Broadcast(alice.get(), "alice", "BIG", Variant(std::string(100000, 'x')));
    // Of the five broadcasts the first fits and the other four are refused.
    ASSERT_TRUE(Eventually([&] { return instances["a"]->link->Stats().Refused >= 4; }));
    EXPECT_LE(db.Count("ns_push_rows"), 1);
    EXPECT_TRUE(Eventually([&] { return bob->Count() == 1; }));
}

TEST_F(PgClusterLinkTest, ARowNamedByAnotherInstanceIsNotTakenForItsMessage) {
    for (const char* name : {"a", "b"}) Start(name);
    auto bob = Login("b", "bob");
    // A row that says it comes from a, announced by someone else on the channel.
    TClusterMessage forged;
    forged.Kind = TClusterKind::Broadcast;
    // The identity is a's real one, so the forgery shows only in the row's instance number, set
    // below to something else.
    forged.Origin = ClusterIdentity("a", instances["a"]->id);
    TmList list;
    list.SetString("TYPE", "BROADCAST");
    TMemoryStream saved;
    list.SaveToStream(saved);
    forged.Body.assign(reinterpret_cast<const char*>(saved.Memory()), saved.GetSize());
    const int64_t row = db.InsertRow(instances["b"]->id + 1000, EncodeClusterMessage(forged));
    // The form that refers to a row: an R followed by the row's number.
    db.Exec("SELECT pg_notify('ns_push', 'R" + std::to_string(row) + "')");
    db.Exec("SELECT pg_notify('ns_push', 'garbage')");
    // One for the forged row and one for the garbage. Once both are counted they have been dealt
    // with, so bob's empty list needs no further wait.
    ASSERT_TRUE(Eventually([&] { return instances["b"]->link->Stats().Undecodable >= 2; }));
    EXPECT_EQ(bob->Count(), 0u);
}

TEST_F(PgClusterLinkTest, PresenceRowsFollowTheUsersNotTheirSessions) {
    for (const char* name : {"a", "b"}) Start(name);
    const std::string a = std::to_string(instances["a"]->id);
    // One user with many sessions holds one row; sessions that leave take it with them.
    std::vector<std::shared_ptr<TMember>> mallory;
    for (int i = 0; i < 20; ++i) {
        mallory.push_back(std::make_shared<TMember>());
        Hub("a").Join(mallory.back(), "mallory");
    }
    // The other hub counts sessions, not users: 20 here, from a single presence row whose sessions
    // column says 20.
    ASSERT_TRUE(Eventually([&] { return Hub("b").RemoteSessions() == 20; }));
    EXPECT_EQ(db.Count("ns_presence WHERE instance = " + a), 1);
    EXPECT_EQ(db.Exec("SELECT sessions FROM ns_presence WHERE instance = " + a), "20");
    for (auto& m : mallory) Hub("a").Leave(m.get());
    ASSERT_TRUE(Eventually([&] { return db.Count("ns_presence WHERE instance = " + a) == 0; }));
    EXPECT_TRUE(Eventually([&] { return Hub("b").RemoteSessions() == 0; }));
}

class PgClusterRestartTest : public PgClusterLinkTest {
protected:
    // Asks for a private server, because this test stops and restarts it.
    PgClusterRestartTest() : PgClusterLinkTest(true) {}
};

TEST_F(PgClusterRestartTest,
       PushesGoOnLocallyWhileTheDatabaseRestartsUnderTrafficAndCrossAgainAfter) {
    for (const char* name : {"a", "b"}) Start(name);
    auto alice = Login("a", "alice");
    auto dave = Login("a", "dave");
    auto bob = Login("b", "bob");

    // Broadcasts go on all the while, from a thread of their own, as links would send them.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread traffic([&] {
        while (sending) {
            Hub("a").Broadcast(alice.get(), "alice", "CHAT", Variant("traffic"));
            // Counted after Broadcast returns, so once the thread is joined the number equals the
            // completed broadcasts.
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(db.Stop());
    ASSERT_TRUE(Eventually([&] { return !instances["a"]->link->Listening(); }));
    const int before = sent.load();
    // More than ten further broadcasts must complete with the link down, which shows that sending
    // does not wait for the database.
    ASSERT_TRUE(Eventually([&] { return sent.load() > before + 10; }));
    ASSERT_TRUE(db.Start());
    sending = false;
    traffic.join();
    // Every one reached dave on a, whatever the database did.
    EXPECT_EQ(dave->Count(), static_cast<size_t>(sent.load()));
    const auto result = Hub("a").Broadcast(alice.get(), "alice", "CHAT", Variant("alone"));
    // Dave is certain; bob counts too only if a already knows him again.
    EXPECT_GE(result.Receivers, 1);
    const size_t bobBefore = bob->Count();

    ASSERT_TRUE(Eventually(
        [&] { return instances["a"]->link->Listening() && instances["b"]->link->Listening(); }));
    // Presence was recorded again: bob is reachable from a.
    ASSERT_TRUE(Eventually([&] { return Hub("a").RemoteSessions() == 1; }));
    Hub("a").Broadcast(alice.get(), "alice", "CHAT", Variant("back"));
    ASSERT_TRUE(Eventually([&] {
        const size_t n = bob->Count();
        // The first condition also keeps n - 1 from wrapping at zero. Only the last message is
        // compared, since earlier traffic may have reached bob as well.
        return n > bobBefore &&
               bob->At(n - 1)->GetVariant("DATA", Variant::Null()).AsString() == "back";
    }));
}

}  // namespace
}  // namespace ns::test
