// Links that try to wear the server out: floods that never read, slow packets, parallel
// password guessing, more links than the server takes. Each one must stay within its
// limit while other clients are served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <thread>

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
