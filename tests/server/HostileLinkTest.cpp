// Links that try to wear the server out: floods that never read, slow packets, parallel
// password guessing, more links than the server takes. Each one must stay within its
// limit while other clients are served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <thread>

#include "encoding/NsParams.h"
#include "server/ServiceError.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

class HostileLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = TestConfig(folder.Path());
        folder.Write("f.bin", PatternBytes(1000));
    }
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    // Only "alice" with password "secret", cheaply hashed.
    void RequirePasswords() {
        folder.Write("users", "alice:" +
                                  TUserStore::HashPassword("secret", crypto_pwhash_OPSLIMIT_MIN,
                                                           crypto_pwhash_MEMLIMIT_MIN) +
                                  "\n");
        config.UsersFile = folder.PathOf("users");
    }
    static bool Pings(TRawClient& client) {
        if (!client.Send(BuildPingFrame())) return false;
        const auto pong = client.ReadPayload();
        return pong && *pong == BuildPongPayload(1);
    }
    bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    int CountLines(std::string_view text) {
        int count = 0;
        for (const auto& line : Server().Log().Lines())
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }

    TTempFolder folder;
    TServerConfig config;
    std::unique_ptr<TTestServer> server;
};

TEST_F(HostileLinkTest, RepliesToClientsThatDoNotReadAreBoundedInHeldMemory) {
    // Pings before login and requests refused before login: the smallest replies, which
    // cost most per byte when each is held on its own.
    const std::vector<std::vector<uint8_t>> floods = {
        BuildPingFrame(), FramePayload(SaveList(*MakeList({Int("ID", 1), Str("TYPE", "X")})))};
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (const auto& frame : floods) {
        clients.push_back(std::make_unique<TRawClient>(Server().Port()));
        // The server stops taking requests once the queue is full, so sending stalls.
        const size_t sent = clients.back()->SendUntilStalled(frame, size_t(256) << 20, 1000);
        EXPECT_LT(sent, size_t(256) << 20);
    }
    // Per link: the bound, plus the one reply that crossed it.
    EXPECT_LE(Server().Server().QueuedReplyBytes(),
              int64_t(floods.size()) * (TServerConnection::kMaxQueuedReplyBytes + (64 << 10)));
    TRawClient bystander(Server().Port());
    EXPECT_TRUE(Pings(bystander));
    // A flooding link is still answered in order once it reads.
    const auto first = clients[0]->ReadPayload();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, BuildPongPayload(1));
}

TEST_F(HostileLinkTest, APacketTrickledByteByByteIsCutOffAtThePacketLimit) {
    config.IdleTimeoutSec = 60;
    config.PacketTimeoutSec = 1;
    TRawClient slow(Server().Port());
    const auto frame = FramePayload(SaveList(*LoginList(1, "u", "p")));
    bool closed = false;
    // Each byte would restart the idle limit; the packet limit is not restarted.
    for (size_t i = 0; i < frame.size() - 1 && !closed; ++i) {
        if (!slow.Send(&frame[i], 1)) break;
        closed = slow.WaitClosed(250);
    }
    EXPECT_TRUE(closed);
    // The line is written just after the link is shut.
    EXPECT_TRUE(WaitFor([&] { return Server().Log().Contains("packet timeout"); }));
    // Whole packets, however far apart, are not affected.
    TRawClient steady(Server().Port());
    TmList reply;
    ASSERT_TRUE(steady.Exchange(*LoginList(1, "u", "p"), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT"));
}

TEST_F(HostileLinkTest, PasswordChecksRunOnTheirOwnPoolAndPerAddressLimit) {
    RequirePasswords();
    config.LoginThreads = 1;
    config.LoginsPerAddress = 1;
    // The pool's only thread is kept busy until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(Server().Server().LoginPool(), [released] { released.wait(); });

    TRawClient guesser(Server().Port());
    ASSERT_TRUE(guesser.SendList(*LoginList(1, "alice", "secret")));
    ASSERT_TRUE(WaitFor([&] { return Server().Server().LoginsUnderWay() == 1; }));

    // The network threads are free: pings and refusals are answered meanwhile.
    TRawClient bystander(Server().Port());
    EXPECT_TRUE(Pings(bystander));
    TmList reply;
    ASSERT_TRUE(bystander.Exchange(*MakeList({Int("ID", 2), Str("TYPE", "BOEXEC")}), reply));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seNotLoggedIn);
    // A second check from the same address is refused without being queued.
    ASSERT_TRUE(bystander.Exchange(*LoginList(3, "alice", "secret"), reply));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seLoginFailed);
    EXPECT_EQ(Server().Server().LoginsUnderWay(), 1);

    release.set_value();
    ASSERT_TRUE(guesser.ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID"), 1);
    EXPECT_TRUE(reply.GetBoolean("RESULT"));
    EXPECT_EQ(Server().Server().LoginsUnderWay(), 0);
    ASSERT_TRUE(bystander.Exchange(*LoginList(4, "alice", "wrong"), reply));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seLoginFailed);
    ASSERT_TRUE(bystander.Exchange(*LoginList(5, "alice", "secret"), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT"));
}

// A second LOGIN after the first, whose DATA (echoed back) is one array of many elements:
// what a logged-in user sends to make the server decode and encode a lot.
std::unique_ptr<TmList> BulkyLogin(int32_t id, const std::string& user, const std::string& password,
                                   int32_t elements, bool compressed) {
    auto list = LoginList(id, user, password);
    TnsParams data;
    data.AddParam("BULK",
                  Variant::Array(varVariant, 0, std::vector<Variant>(elements, Variant(id))));
    data.SaveToList("DATA", *list);
    list->Compress = compressed;
    return list;
}

int32_t EchoedElements(TmList& reply) {
    TnsParams data;
    data.LoadFromList("DATA", reply);
    const Variant bulk = data.ParamValue("BULK", Variant::Null());
    return bulk.IsArray() ? bulk.HighBound() - bulk.LowBound() + 1 : -1;
}

// Large and compressed requests are handled on the heavy pool: while it is held busy, the
// bulky link waits and everyone else is served by the network threads; once it is free,
// the bulky link's replies come in the order of its requests, a ping behind them last.
TEST_F(HostileLinkTest, BulkyRequestsWaitForTheHeavyPoolWhileOtherLinksAreServed) {
    struct TCase {
        const char* Name;
        bool Passwords;  // the bulky login goes through a password check first
    };
    const TCase cases[] = {{"open logins", false}, {"password checks", true}};
    config.HeavyThreads = 1;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Passwords) RequirePasswords();
        const std::string user = c.Passwords ? "alice" : "u";
        server.reset();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        asio::post(Server().Server().HeavyPool(), [released] { released.wait(); });

        TRawClient bulky(Server().Port());
        TmList reply;
        ASSERT_TRUE(bulky.Exchange(*LoginList(1, user, "secret"), reply));
        ASSERT_TRUE(reply.GetBoolean("RESULT"));
        // Compressed and small when sent, plain and over the size threshold, compressed.
        const int32_t elements[] = {1 << 20, 40000, 1 << 16};
        const bool compressed[] = {true, false, true};
        for (int32_t i = 0; i < 3; ++i)
            ASSERT_TRUE(
                bulky.SendList(*BulkyLogin(2 + i, user, "secret", elements[i], compressed[i])));
        ASSERT_TRUE(bulky.Send(BuildPingFrame()));

        TRawClient bystander(Server().Port());
        EXPECT_TRUE(Pings(bystander));
        ASSERT_TRUE(bystander.Exchange(*LoginList(1, user, "secret"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT"));
        ASSERT_TRUE(bystander.Exchange(
            *MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                       Str("FLE_NAME", "f.bin"), Int("FLE_MODE", 64)}),
            reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT"));
        EXPECT_TRUE(Pings(bystander));
        // Nothing of the bulky link is answered while its first request waits for the pool.
        EXPECT_FALSE(bulky.ReadPayload(200));

        release.set_value();
        for (int32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(bulky.ReadList(reply, 60000)) << i;
            EXPECT_EQ(reply.GetInteger("ID"), 2 + i);
            EXPECT_TRUE(reply.GetBoolean("RESULT"));
            EXPECT_EQ(EchoedElements(reply), elements[i]);
        }
        const auto pong = bulky.ReadPayload();
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, BuildPongPayload(1));
        EXPECT_TRUE(Pings(bystander));
    }
}

TEST_F(HostileLinkTest, LinksBeyondTheCapAreClosedAtOnceAndLoggedOnce) {
    config.MaxConnections = 2;
    TRawClient first(Server().Port());
    auto second = std::make_unique<TRawClient>(Server().Port());
    ASSERT_TRUE(Pings(first));
    ASSERT_TRUE(Pings(*second));
    for (int i = 0; i < 5; ++i) {
        TRawClient refused(Server().Port());
        EXPECT_TRUE(refused.WaitClosed());
    }
    EXPECT_EQ(CountLines("server full (2 links)"), 1);
    second.reset();
    ASSERT_TRUE(WaitFor([&] { return Server().Server().ConnectionCount() == 1; }));
    TRawClient later(Server().Port());
    EXPECT_TRUE(Pings(later));
    EXPECT_TRUE(Server().Log().Contains("5 links refused while full"));
    EXPECT_EQ(CountLines("accept failed"), 0);
}

TEST_F(HostileLinkTest, DescriptorLimitLeavesRoomForLinksAndFiles) {
    config.MaxOpenFiles = 5;
    EXPECT_EQ(Server().Server().MaxOpenFiles(), 5);
    EXPECT_GE(Server().Server().MaxConnections(), 1);
    EXPECT_LE(Server().Server().MaxConnections(), config.MaxConnections);
}

}  // namespace
}  // namespace ns::test
