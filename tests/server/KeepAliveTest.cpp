// The keep-alive end to end: the request's ping thread against the real server, with the
// server's pong knobs, the idle limit and the test commands. Timings are checked against the
// counting rule (a ping after interval + 0.5 s of idleness, a time-out after 2 x interval +
// 0.5 s of silence) with a generous tolerance, never as a benchmark.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "server/CommandLine.h"
#include "server/TcpKeepAlive.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

using TClock = std::chrono::steady_clock;

// The rule's moments may come later on a loaded machine, never much earlier.
constexpr int64_t kEarlyToleranceMs = 150;

int64_t MsSince(TClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// Counts the pings the request writes (the 14-byte payload of a control packet), in two
// sends or at once.
class TPingCountingEngine : public TClientSocketEngine {
public:
    ~TPingCountingEngine() override { DetachRequest(); }
    void Send(const void* buffer, int32_t count) override {
        CountPing(buffer, count);
        TClientSocketEngine::Send(buffer, count);
    }
    bool TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                       int32_t bodyCount) override {
        if (!TClientSocketEngine::TrySendAtOnce(head, headCount, body, bodyCount)) return false;
        CountPing(body, bodyCount);
        return true;
    }
    void CountPing(const void* buffer, int32_t count) {
        if (count == packet_format::kPingPayloadSize &&
            IsPingPacket(static_cast<const uint8_t*>(buffer), count))
            pings.fetch_add(1);
    }
    std::atomic<int> pings{0};
};

struct TEvents {
    std::mutex lock;
    std::vector<int64_t> pongMs;  // since the connect
    std::vector<int64_t> timeoutMs;
    std::vector<bool> timeoutOnMain;
    std::vector<int32_t> pongValues;
};

class KeepAliveTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        InitMainThread();
        config = TestConfig();
        config.TestCommands = true;
    }
    void TearDown() override {
        request.reset();
        engine.reset();
    }
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    int32_t Interval() const { return GetParam(); }
    int64_t IntervalMs() const { return int64_t{Interval()} * 1000; }

    // A connected request with PingInterval from the test's parameter and its events kept.
    TRequest& Connect(TRequestOptions options = kDefaultRequestOptions, bool keepLink = false) {
        engine = std::make_unique<TPingCountingEngine>();
        request = std::make_unique<TRequest>();
        request->SetOptions(options);
        request->SetTimeOut(20);
        request->SetPingInterval(Interval());
        request->ConnectProp().Host = "127.0.0.1";
        request->ConnectProp().Port = Server().Port();
        request->SetClientEngine(engine.get());
        request->OnPong = [this](TSocketRequest&, int32_t value) {
            std::lock_guard<std::mutex> lock(events.lock);
            events.pongMs.push_back(MsSince(connected));
            events.pongValues.push_back(value);
        };
        request->OnPingTimeout = [this, keepLink](TnsPingThread*, bool& disconnect) {
            std::lock_guard<std::mutex> lock(events.lock);
            events.timeoutMs.push_back(MsSince(connected));
            events.timeoutOnMain.push_back(IsMainThread());
            if (keepLink) disconnect = false;
        };
        // Set before the thread that reads it starts.
        connected = TClock::now();
        request->SetConnected(true);
        EXPECT_TRUE(request->Connected());
        return *request;
    }
    bool PumpUntil(const std::function<bool()>& done, int64_t timeoutMs) {
        PumpWait(static_cast<int>(timeoutMs), 5, done);
        return done();
    }
    size_t Count(const std::vector<int64_t>& v) {
        std::lock_guard<std::mutex> lock(events.lock);
        return v.size();
    }
    bool ClientMsg(const std::string& command, int32_t ms) {
        Variant result;
        const bool ok = request->SendClientMsg(command, Variant(ms), result);
        if (!ok) ADD_FAILURE() << request->LastError;
        return ok;
    }

    TServerConfig config;
    std::unique_ptr<TTestServer> server;
    std::unique_ptr<TPingCountingEngine> engine;
    std::unique_ptr<TRequest> request;
    TEvents events;
    TClock::time_point connected;
};

TEST_P(KeepAliveTest, AnIdleLinkIsPingedAndPongsAreReported) {
    TRequest& r = Connect();
    EXPECT_EQ(r.LastPong.load(), -1);
    ASSERT_TRUE(PumpUntil([&] { return Count(events.pongMs) >= 2; }, 3 * IntervalMs() + 5000));
    std::lock_guard<std::mutex> lock(events.lock);
    EXPECT_GE(events.pongMs[0], IntervalMs() + 500 - kEarlyToleranceMs);
    EXPECT_EQ(events.pongValues[0], kServerProtocolVersion);
    EXPECT_EQ(r.LastPong.load(), kServerProtocolVersion);
    // Answered pings keep the silence below the limit: no time-out, the link stays.
    EXPECT_TRUE(events.timeoutMs.empty());
    EXPECT_TRUE(r.Connected());
}

TEST_P(KeepAliveTest, AMuteServerTimesTheLinkOut) {
    config.NoPong = true;
    TRequest& r = Connect();
    ASSERT_TRUE(PumpUntil([&] { return !r.Connected(); }, 2 * IntervalMs() + 8000));
    ASSERT_EQ(Count(events.timeoutMs), 1u);
    EXPECT_GE(events.timeoutMs[0], 2 * IntervalMs() + 500 - kEarlyToleranceMs);
    EXPECT_GE(engine->pings.load(), 1);
    EXPECT_EQ(r.PingThread(), nullptr);
}

TEST_P(KeepAliveTest, AMutedSessionTimesOutWhileOthersArePonged) {
    TClientSocketEngine otherEngine;
    TRequest other;
    other.SetPingInterval(Interval());
    other.ConnectProp().Host = "127.0.0.1";
    other.ConnectProp().Port = Server().Port();
    other.SetClientEngine(&otherEngine);
    other.SetConnected(true);
    Connect();
    ASSERT_TRUE(ClientMsg("TEST_MUTE_PONGS", 60000));
    const auto muted = TClock::now();
    ASSERT_TRUE(PumpUntil([&] { return !request->Connected(); }, 2 * IntervalMs() + 8000));
    EXPECT_GE(MsSince(muted), 2 * IntervalMs() + 500 - kEarlyToleranceMs);
    EXPECT_EQ(Count(events.timeoutMs), 1u);
    EXPECT_TRUE(other.Connected());
    EXPECT_EQ(other.LastPong.load(), kServerProtocolVersion);
    other.SetConnected(false);
}

// A pong delayed past the time-out does not save the link; a short delay does.
TEST_P(KeepAliveTest, ADelayedPongCountsOnlyWhenItComesInTime) {
    for (const bool inTime : {true, false}) {
        SCOPED_TRACE(inTime ? "in time" : "too late");
        config.PongDelayMs = inTime ? 200 : static_cast<int32_t>(2 * IntervalMs());
        server.reset();
        events.timeoutMs.clear();
        TRequest& r = Connect();
        PumpUntil([&] { return !r.Connected(); }, 3 * IntervalMs() + 1000);
        EXPECT_EQ(r.Connected(), inTime);
        EXPECT_EQ(Count(events.timeoutMs), inTime ? 0u : 1u);
        EXPECT_EQ(r.LastPong.load() == kServerProtocolVersion, inTime);
        request.reset();
        engine.reset();
    }
}

TEST_P(KeepAliveTest, AHandlerThatKeepsTheLinkGetsTheNextTimeOutTwoIntervalsLater) {
    config.NoPong = true;
    TRequest& r = Connect(kDefaultRequestOptions, /*keepLink=*/true);
    ASSERT_TRUE(PumpUntil([&] { return Count(events.timeoutMs) >= 2; }, 4 * IntervalMs() + 8000));
    EXPECT_TRUE(r.Connected());
    std::lock_guard<std::mutex> lock(events.lock);
    EXPECT_GE(events.timeoutMs[1] - events.timeoutMs[0], 2 * IntervalMs() - kEarlyToleranceMs);
    EXPECT_FALSE(events.timeoutOnMain[0]);
}

TEST_P(KeepAliveTest, SyncPingEventRunsTheHandlerOnTheMainThread) {
    config.NoPong = true;
    TRequestOptions options = kDefaultRequestOptions;
    options.Include(doSyncPingEvent);
    TRequest& r = Connect(options);
    ASSERT_TRUE(PumpUntil([&] { return !r.Connected(); }, 2 * IntervalMs() + 8000));
    std::lock_guard<std::mutex> lock(events.lock);
    ASSERT_EQ(events.timeoutOnMain.size(), 1u);
    EXPECT_TRUE(events.timeoutOnMain[0]);
}

TEST_P(KeepAliveTest, ALongRequestCausesNeitherPingNorTimeOutAndCountingRestartsAfter) {
    config.NoPong = true;
    TRequest& r = Connect();
    const int32_t longMs = static_cast<int32_t>(2 * IntervalMs() + 1500);
    ASSERT_TRUE(ClientMsg("TEST_DELAY_REPLY", longMs));
    const auto ended = TClock::now();
    EXPECT_EQ(engine->pings.load(), 0);
    EXPECT_EQ(Count(events.timeoutMs), 0u);
    EXPECT_TRUE(r.Connected());
    // Both counts started again from 0 when the request ended.
    ASSERT_TRUE(PumpUntil([&] { return !r.Connected(); }, 2 * IntervalMs() + 8000));
    EXPECT_GE(MsSince(ended), 2 * IntervalMs() + 500 - kEarlyToleranceMs);
    EXPECT_GE(engine->pings.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(PingInterval, KeepAliveTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Seconds" + std::to_string(info.param); });

// Destroys the request at the worst moments of the keep-alive: while a ping is written
// (about 1.5 s in), and around the time-out (2.5 s in), when the handler runs on the ping
// thread or, under doSyncPingEvent, while the ping thread waits for the main thread, which
// is busy elsewhere (it does not pump) and then tears the request down.
TEST(KeepAliveTeardownTest, DestroyingTheRequestWhileAPingOrTimeOutIsInFlight) {
    InitMainThread();
    TServerConfig config = TestConfig();
    config.NoPong = true;
    TTestServer server(config);
    for (const bool sync : {false, true}) {
        for (const int offsetMs : {1450, 1550, 2350, 2500, 2650}) {
            SCOPED_TRACE(std::string(sync ? "sync" : "thread") + " at " + std::to_string(offsetMs) +
                         " ms");
            std::atomic<bool> destroyed{false};
            std::atomic<int> lateHandlers{0};
            {
                TPingCountingEngine engine;
                TRequest request;
                TRequestOptions options = kDefaultRequestOptions;
                if (sync) options.Include(doSyncPingEvent);
                request.SetOptions(options);
                request.SetPingInterval(1);
                request.ConnectProp().Host = "127.0.0.1";
                request.ConnectProp().Port = server.Port();
                request.SetClientEngine(&engine);
                request.OnPingTimeout = [&](TnsPingThread*, bool&) {
                    if (destroyed.load()) lateHandlers.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                };
                request.SetConnected(true);
                ASSERT_TRUE(request.Connected());
                std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            }
            destroyed.store(true);
            // A call left waiting for the main thread must not run now.
            PumpWait(100, 5);
            EXPECT_EQ(lateHandlers.load(), 0);
        }
    }
}

class ServerIdleTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
};

// The rule: an idle limit above twice the clients' ping interval never cuts a pinging
// client; a client that never pings is cut at the limit, and the cut is logged.
TEST_F(ServerIdleTest, ThePingingClientStaysAndTheSilentOneIsCutAndLogged) {
    TServerConfig config = TestConfig();
    config.IdleTimeoutSec = 3;
    TTestServer server(config);
    struct TClient {
        TClientSocketEngine engine;
        TRequest request;
    };
    TClient pinging, silent;
    for (auto [client, interval] : {std::pair{&pinging, 1}, std::pair{&silent, 0}}) {
        client->request.SetPingInterval(interval);
        client->request.ConnectProp().Host = "127.0.0.1";
        client->request.ConnectProp().Port = server.Port();
        client->request.SetClientEngine(&client->engine);
        client->request.SetConnected(true);
        ASSERT_TRUE(client->request.Connected());
    }
    PumpWait(2 * config.IdleTimeoutSec * 1000 + 500, 5,
             [&] { return !silent.request.Connected() && server.Log().Contains("idle timeout"); });
    EXPECT_FALSE(silent.request.Connected());
    EXPECT_TRUE(server.Log().Contains("idle timeout"));
    // Past twice the limit since the connect, the pinging client is still there.
    PumpWait(1000, 5);
    EXPECT_TRUE(pinging.request.Connected());
    pinging.request.SetConnected(false);
}

TEST(KeepAliveOptionsTest, TheCommandLineSetsTheKnobs) {
    const TCommandLine plain = ParseCommandLine({});
    EXPECT_FALSE(plain.Config.NoPong);
    EXPECT_FALSE(plain.Config.TestCommands);
    EXPECT_EQ(plain.Config.PongDelayMs, 0);
    const TCommandLine set = ParseCommandLine(
        {"--no-pong", "--pong-delay", "250", "--test-commands", "--tcp-keepalive=30"});
    EXPECT_TRUE(set.Config.NoPong);
    EXPECT_TRUE(set.Config.TestCommands);
    EXPECT_EQ(set.Config.PongDelayMs, 250);
    EXPECT_EQ(set.Config.TcpKeepAliveSec, 30);
    EXPECT_THROW(ParseCommandLine({"--pong-delay", "-1"}), TConfigError);
}

TEST(KeepAliveOptionsTest, TcpKeepAliveIsSetOnTheSocket) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), accepted(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    ApplyTcpKeepAlive(accepted, 30);
    asio::socket_base::keep_alive on;
    accepted.get_option(on);
    EXPECT_TRUE(on.value());
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
    accepted.get_option(idle);
    EXPECT_EQ(idle.value(), 30);
    asio::ip::tcp::socket untouched(io);
    client.close();
    client.connect(acceptor.local_endpoint());
    acceptor.accept(untouched);
    ApplyTcpKeepAlive(untouched, 0);
    untouched.get_option(on);
    EXPECT_FALSE(on.value());
}

}  // namespace
}  // namespace ns::test
