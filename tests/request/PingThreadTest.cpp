// The keep-alive thread on its own and in the request: teardown while a handler runs or
// waits for the main thread, intervals the counters must hold, and the engine going while
// a ping is being written.
#include "request/PingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/MainLoop.h"
#include "tests/request/RequestFixture.h"
#include "tests/support/ConnectToPeer.h"
#include "wire/PacketTypes.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// With a zero interval the first time-out comes at the check after the first tick.
TEST(PingThreadTest, StoppingWhileTheTimeOutWaitsForTheMainThreadNeitherHangsNorRunsIt) {
    InitMainThread();
    std::atomic<int> handled{0};
    auto ping = TnsPingThread::Create(
        0, nullptr, [&](TnsPingThread*, bool&) { handled.fetch_add(1); }, /*syncTimeout=*/true);
    // The main thread does not pump: the time-out stays posted and its thread waits.
    std::this_thread::sleep_for(900ms);
    ping->StopAndWait();
    EXPECT_TRUE(ping->Finished());
    PumpWait(100, 5);
    EXPECT_EQ(handled.load(), 0);
}

TEST(PingThreadTest, AHandlerMayStopItsOwnThread) {
    std::atomic<bool> returned{false};
    auto ping = TnsPingThread::Create(
        0, nullptr,
        [&](TnsPingThread* sender, bool& disconnect) {
            sender->StopAndWait();  // from the thread itself: no join of itself
            disconnect = false;
            returned.store(true);
        },
        false);
    while (!ping->Finished()) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned.load());
    ping->StopAndWait();
}

TEST(PingThreadTest, AThreadLeftByItsOwnerEndsAndFreesItself) {
    std::atomic<bool> stopped{false};
    std::weak_ptr<TnsPingThread> left;
    {
        auto ping = TnsPingThread::Create(
            0, nullptr, [&](TnsPingThread*, bool&) { stopped.store(true); }, false);
        left = ping;
    }
    // The running loop keeps it; with the flag left set the loop ends after the handler.
    while (!left.expired()) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped.load());
}

// A handler that holds the thread past a tick must not make the counts fall behind the
// clock: silence is what the clock says, within the tick being counted.
TEST(PingThreadTest, TheCountsKeepUpWithTheClockWhenAHandlerHoldsTheThread) {
    using TClock = std::chrono::steady_clock;
    const auto start = TClock::now();
    std::atomic<bool> first{true};
    std::atomic<int64_t> lagMs{-1};
    std::atomic<uint64_t> silence{0};
    auto ping = TnsPingThread::Create(
        1000,
        [&](TnsPingThread*) {
            if (first.exchange(false)) std::this_thread::sleep_for(1200ms);
        },
        [&](TnsPingThread* sender, bool&) {
            silence.store(sender->Silence());
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
            lagMs.store(elapsed.count() - static_cast<int64_t>(silence.load()));
        },
        false);
    while (!ping->Finished()) std::this_thread::sleep_for(10ms);
    EXPECT_GT(silence.load(), 2000u);
    EXPECT_GE(lagMs.load(), 0);
    EXPECT_LT(lagMs.load(), static_cast<int64_t>(2 * TnsPingThread::kTickMs));
}

// Slows down the writing of a ping, so the test can act while one is on its way. atOnce
// picks the path: the timer's own write (TrySendAtOnce), or, refusing it, the ordinary sends
// on a handler thread.
class TSlowPingEngine : public test::TRecordingEngine {
public:
    explicit TSlowPingEngine(bool atOnce) : atOnce_(atOnce) {}
    ~TSlowPingEngine() override { DetachRequest(); }
    void Send(const void* buffer, int32_t count) override {
        const bool ping = count == packet_format::kPingPayloadSize &&
                          IsPingPacket(static_cast<const uint8_t*>(buffer), count);
        if (ping)
            Slowly([&] { test::TRecordingEngine::Send(buffer, count); });
        else
            test::TRecordingEngine::Send(buffer, count);
    }
    bool TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                       int32_t bodyCount) override {
        if (!atOnce_) return false;
        bool sent = false;
        Slowly([&] {
            sent = test::TRecordingEngine::TrySendAtOnce(head, headCount, body, bodyCount);
        });
        return sent;
    }
    std::atomic<bool> inPing{false};
    std::atomic<int> pings{0};

private:
    template <typename F>
    void Slowly(F write) {
        inPing.store(true);
        std::this_thread::sleep_for(300ms);
        write();
        inPing.store(false);
        pings.fetch_add(1);
    }
    const bool atOnce_;
};

class RequestPingTest : public test::RequestTest {
protected:
    void ConnectWith(TSocketRequest& r, TClientEngine& e, int32_t interval) {
        r.SetPingInterval(interval);
        ASSERT_TRUE(test::ConnectToPeer(r, e, peer));
    }
};

TEST_F(RequestPingTest, TheIntervalIsKeptWholeOrStartsNoThread) {
    ScriptAfterLogin(test::Silent);
    struct TCase {
        int32_t seconds;
        bool thread;
        uint64_t intervalMs;
    };
    // Times 1000 in 32 bits wraps above about 2.1 million seconds, and so does twice the
    // interval in milliseconds: either would ping or time out at once.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    for (const TCase c :
         {TCase{kMax, true, uint64_t{kMax} * 1000}, TCase{2147484, true, 2147484000},
          TCase{1, true, 1000}, TCase{0, false, 0}, TCase{-5, false, 0}}) {
        SCOPED_TRACE(c.seconds);
        test::TRecordingEngine e;
        TRequest r;
        ConnectWith(r, e, c.seconds);
        ASSERT_EQ(r.PingThread() != nullptr, c.thread);
        if (!c.thread) {
            EXPECT_TRUE(r.HoldPing(true));
            continue;
        }
        EXPECT_EQ(r.PingThread()->Interval(), c.intervalMs);
        if (c.seconds > 1) {
            // Three ticks: nothing is due yet, whatever the size of the interval.
            std::this_thread::sleep_for(1600ms);
            EXPECT_TRUE(r.Connected());
            EXPECT_LE(r.PingThread()->Idle(), 1500u);
        }
        r.SetConnected(false);
        EXPECT_EQ(r.PingThread(), nullptr);
    }
}

// Packets written outside a request while pings fall due: each ping waits for the packet
// being written, so the peer cuts every packet whole and the pings between them.
TEST_F(RequestPingTest, APingNeverSplitsAnotherPacket) {
    ScriptAfterLogin(test::Silent);
    TRequest& r = MakeRequest();
    r.SetPingInterval(1);
    // The pongs wait for the main thread, which is busy writing: the silence grows, and the
    // time-outs it raises keep the link.
    r.OnPingTimeout = [](TnsPingThread*, bool& disconnect) { disconnect = false; };
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    engine.TakeSizes();
    TmList big;
    big.SetString("TYPE", "BULK");
    big.SetString("BLOB", std::string(1 << 20, 'x'));
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        r.SendPacket(big);
        ++sent;
    }
    ASSERT_TRUE(peer.WaitForMessages(1 + static_cast<size_t>(sent), 20000))
        << peer.MessageCount() << " of " << sent << " pings " << peer.PingsSeen();
    EXPECT_GE(peer.PingsSeen(), 1);
    for (int i = 1; i <= sent; ++i)
        EXPECT_EQ(peer.Message(static_cast<size_t>(i))->GetString("BLOB").size(), 1u << 20);
    // On the request's side: a ping's two sends come only between whole packets.
    const int64_t frame = static_cast<int64_t>(test::SaveList(big).size()) + 4;
    ASSERT_NE(frame % TSocketRequest::kPieceSize, 4);
    const std::vector<int32_t> sizes = engine.TakeSizes();
    int64_t inPacket = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == 4 && i + 1 < sizes.size() && sizes[i + 1] == 14) {
            EXPECT_EQ(inPacket % frame, 0) << "a ping inside a packet at send " << i;
            ++i;
            continue;
        }
        inPacket += sizes[i];
    }
    EXPECT_EQ(inPacket, frame * sent);
}

// On an idle link nothing else is written, so the timer writes each ping itself, whole.
TEST_F(RequestPingTest, AnIdleLinkIsPingedInOneWriteEach) {
    ScriptAfterLogin(test::Silent);
    TRequest& r = MakeRequest();
    r.SetPingInterval(1);
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    engine.TakeSizes();
    engine.moreFollows = 0;
    ASSERT_TRUE(PumpUntil([&] { return engine.atOnce.load() >= 2; }, 10000));
    EXPECT_TRUE(PumpUntil([&] { return peer.PingsSeen() >= 2; }));
    EXPECT_TRUE(r.Connected());
    EXPECT_EQ(engine.moreFollows, 0) << "a ping went the two-send way";
    const std::vector<int32_t> sizes = engine.TakeSizes();
    ASSERT_EQ(sizes.size() % 2, 0u);
    for (size_t i = 0; i < sizes.size(); i += 2)
        EXPECT_EQ((std::vector<int32_t>{sizes[i], sizes[i + 1]}), (std::vector<int32_t>{4, 14}));
}

TEST_F(RequestPingTest, TheEngineGoingWhileAPingIsWrittenWaitsForIt) {
    ScriptAfterLogin(test::Silent);
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "written by the timer" : "written by a handler thread");
        auto slow = std::make_unique<TSlowPingEngine>(atOnce);
        TRequest r;
        ConnectWith(r, *slow, 1);
        while (!slow->inPing.load()) std::this_thread::sleep_for(5ms);
        TSlowPingEngine* raw = slow.get();
        std::atomic<bool>* inPing = &raw->inPing;
        // The request stops its thread before the engine is gone; the ping finished first.
        bool stillWriting = true;
        {
            auto probe = [&] { stillWriting = inPing->load(); };
            r.OnDisconnected = [&](TSocketRequest&) { probe(); };
            slow.reset();
        }
        EXPECT_FALSE(stillWriting);
        EXPECT_EQ(r.PingThread(), nullptr);
        EXPECT_EQ(r.ClientEngine(), nullptr);
    }
}

TEST_F(RequestPingTest, TheRequestGoingWhileAPingIsWrittenWaitsForIt) {
    ScriptAfterLogin(test::Silent);
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "written by the timer" : "written by a handler thread");
        TSlowPingEngine slow(atOnce);
        {
            TRequest r;
            ConnectWith(r, slow, 1);
            while (!slow.inPing.load()) std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(slow.inPing.load());
        EXPECT_EQ(slow.pings.load(), 1);
    }
}

}  // namespace
}  // namespace ns
