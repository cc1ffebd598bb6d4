#include "platform/ClientSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/WakeSignal.h"
#include "system/NsErrors.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestSockets.h"

namespace ns {
namespace {

using test::TLoopbackPeer;

// Records the socket's events; the socket's handlers run on this (the main) thread.
class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        socket_.OnConnect = [this](TClientSocket&) { events_.push_back("connect"); };
        socket_.OnDisconnect = [this](TClientSocket&) { events_.push_back("disconnect"); };
        // The kind and code are saved before code is set to 0 through the reference, so tests can
        // still compare the original value later.
        socket_.OnError = [this](TClientSocket&, TErrorEvent kind, int& code) {
            events_.push_back("error");
            errorKind_ = kind;
            errorCode_ = code;
            code = 0;
        };
        socket_.OnRead = [this](TClientSocket& s) {
            uint8_t buf[256];
            int32_t n = s.Receive(buf, sizeof buf);
            // Receive gives -1 when there is nothing to read. Without the n > 0 check the cast to
            // size_t would turn that into a huge length.
            if (n > 0) received_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        };
    }
    // The resolver is static and so shared by every socket. One test installs a lambda that refers
    // to its own local vector, which must not stay installed once that test has returned.
    void TearDown() override { TClientSocket::SetResolver({}); }

    bool Has(const std::string& event) const {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // PumpWait returns false when its time runs out, so done() is asked once more to accept a
    // condition that came true after the last check inside the pump.
    template <class F>
    bool PumpUntil(F done) {
        return PumpWait(5000, 1, done) || done();
    }
    void ConnectTo(uint16_t port) {
        // A numeric address goes into Address. Host is the field whose text is handed to the
        // resolver.
        socket_.Address = "127.0.0.1";
        socket_.Port = port;
        socket_.SetActive(true);
    }

    TClientSocket socket_;
    std::vector<std::string> events_;
    std::string received_;
    TErrorEvent errorKind_ = eeGeneral;
    int errorCode_ = 0;
};

TEST_F(ClientSocketTest, ConnectsReadsAndSeesThePeerClose) {
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send("hello", 5);
        // Waiting for the three bytes before closing fixes the order: the disconnect cannot reach
        // the client until it has read "hello" and sent its answer.
        EXPECT_EQ(p.Read(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
        p.CloseClient();
    });
    ConnectTo(peer.Port());
    // Active is already true when SetActive returns, while Connected is checked only after the
    // connect event.
    EXPECT_TRUE(socket_.Active());
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    EXPECT_TRUE(socket_.Connected());
    ASSERT_TRUE(PumpUntil([&] { return received_ == "hello"; }));
    EXPECT_EQ(socket_.Send("abc", 3), 3);
    ASSERT_TRUE(PumpUntil([&] { return Has("disconnect"); }));
    peer.Join();
    EXPECT_FALSE(socket_.Active());
    EXPECT_FALSE(Has("error"));
    EXPECT_EQ(socket_.Send("x", 1), -1);  // closed: nothing is sent
}

// A packet written as a prefix marked "more follows" and then its body leaves as one piece:
// the peer sees nothing of the prefix until the body is sent.
TEST_F(ClientSocketTest, BytesSentWithMoreToFollowWaitForTheNextSend) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock has no way to hold bytes back for the next send";
#endif
    // Handshake between the threads: 0 at the start, 1 once the prefix has been sent, 2 once the
    // peer has looked for it. The body is sent only after 2, so whatever the early read finds can
    // only be prefix bytes.
    std::atomic<int> step{0};
    std::atomic<bool> prefixHeldBack{false};
    TLoopbackPeer peer;
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        while (step.load() < 1) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        const auto early = p.Read(1, 50);
        // The system sends held bytes anyway after a while (200 ms on Linux); a peer
        // thread held up that long proves nothing either way.
        const bool inTime =
            std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150);
        // Passes if nothing arrived, or if the look took 150 ms or longer and is therefore
        // inconclusive. Only a byte that arrived in time counts against the socket.
        prefixHeldBack.store(early.empty() || !inTime);
        step.store(2);
        // PREF and BODY! make 4 + 5 = 9 bytes. If the early read already took one, 8 are left, and
        // asking for 9 would wait for a byte that never comes.
        const auto rest = p.Read(early.empty() ? 9 : 8);
        EXPECT_EQ(rest.size(), early.empty() ? 9u : 8u);
    });
    ConnectTo(peer.Port());
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    ASSERT_EQ(socket_.Send("PREF", 4, true), 4);
    step.store(1);
    ASSERT_TRUE(PumpUntil([&] { return step.load() == 2; }));
    ASSERT_EQ(socket_.Send("BODY!", 5), 5);
    peer.Join();
    EXPECT_TRUE(prefixHeldBack.load());
}

TEST_F(ClientSocketTest, RefusedConnectRaisesTheConnectErrorAndCloses) {
    // A port with no listener, so the attempt is refused. The failure arrives as an event from the
    // loop, not as an exception from SetActive.
    ConnectTo(test::UnusedLoopbackPort());
    ASSERT_TRUE(PumpUntil([&] { return Has("error"); }));
    EXPECT_EQ(errorKind_, eeConnect);
    EXPECT_EQ(errorCode_, test::kErrConnRefused);
    EXPECT_FALSE(socket_.Active());
    EXPECT_FALSE(Has("connect"));
    // A disconnect is reported only for a connection that was up, so a refused attempt yields the
    // error event alone.
    EXPECT_FALSE(Has("disconnect"));
}

TEST_F(ClientSocketTest, HostNamesGoThroughTheReplaceableResolver) {
    std::vector<std::string> asked;
    TClientSocket::SetResolver([&](const std::string& host) {
        // Recording each name shows that the resolver is asked once per connect, with the Host
        // text unchanged.
        asked.push_back(host);
        return host == "server.test" ? std::vector<std::string>{"127.0.0.1"}
                                     : std::vector<std::string>{};
    });
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) { EXPECT_TRUE(p.Accept()); });
    socket_.Host = "server.test";
    socket_.Port = peer.Port();
    socket_.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    peer.Join();
    socket_.SetActive(false);

    TClientSocket other;
    other.Host = "nowhere.test";
    other.Port = peer.Port();
    // An empty address list fails inside SetActive itself, unlike a refused connect, and leaves
    // the socket inactive. No pumping is needed to see it.
    EXPECT_THROW(other.SetActive(true), Exception);
    EXPECT_FALSE(other.Active());
    EXPECT_EQ(asked, (std::vector<std::string>{"server.test", "nowhere.test"}));
}

TEST_F(ClientSocketTest, ClosingAConnectedSocketReportsTheDisconnectAtOnce) {
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        EXPECT_TRUE(p.WaitForClose());
    });
    ConnectTo(peer.Port());
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    socket_.SetActive(false);
    EXPECT_TRUE(Has("disconnect"));  // in this call, not later from the loop
    peer.Join();
    socket_.SetActive(false);  // a second close reports nothing more
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "disconnect"), 1);
}

TEST_F(ClientSocketTest, DetachedReadEventLeavesDataForDirectReceive) {
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send("data", 4);
        p.WaitForClose();
    });
    ConnectTo(peer.Port());
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    socket_.DetachReadEvent();
    // Waits on the socket directly without dispatching events, so the four bytes are known to have
    // arrived before the pump below gets its chance to read them.
    ASSERT_TRUE(socket_.WaitReadable(5000));
    PumpWait(20, 1);  // read events would fire here if attached
    EXPECT_EQ(received_, "");
    char buf[16];
    EXPECT_EQ(socket_.Receive(buf, sizeof buf), 4);
    EXPECT_EQ(socket_.Receive(buf, sizeof buf), -1);  // nothing more yet: would block
    socket_.AttachReadEvent();
    socket_.SetActive(false);
    peer.Join();
}

// A set wake ends the wait before the peer's data, which comes only later, makes the socket
// readable.
TEST_F(ClientSocketTest, ASetWakeEndsAReadableWaitEarly) {
    TLoopbackPeer peer;
    // Holds back the peer's data until the first wait is over. If data came sooner, that wait
    // could end because the socket was readable and the wake would prove nothing.
    std::atomic<bool> waited{false};
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        // Sent once the first wait has ended, or after 2 s for a wait that ignores the wake.
        for (int i = 0; i < 200 && !waited; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.Send("late", 4);
        p.WaitForClose();
    });
    ConnectTo(peer.Port());
    ASSERT_TRUE(PumpUntil([&] { return Has("connect"); }));
    socket_.DetachReadEvent();
    TWakeSignal wake;
    wake.Set();
    // The result tells readable from woken: false here although the time limit is far off, because
    // the wake was set before the wait began.
    EXPECT_FALSE(socket_.WaitReadable(60000, &wake));
    waited = true;
    // The signal stays set until drained. Without this the next wait would end at once with false
    // instead of waiting for "late".
    wake.Drain();
    EXPECT_TRUE(socket_.WaitReadable(60000, &wake));
    socket_.SetActive(false);
    peer.Join();
}

TEST_F(ClientSocketTest, PeerResetClosesTheSocketAndReportsTheError) {
    TLoopbackPeer peer;
    std::atomic<bool> connected{false};
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        while (!connected) std::this_thread::yield();
        p.CloseClient(/*abort=*/true);
    });
    ConnectTo(peer.Port());
    const bool up = PumpUntil([&] { return Has("connect"); });
    // Set before the assertion on purpose. The peer thread spins on this flag, so returning early
    // from a failed assertion would leave it spinning.
    connected = true;
    ASSERT_TRUE(up);
    ASSERT_TRUE(PumpUntil([&] { return Has("disconnect"); }));
    peer.Join();
    EXPECT_FALSE(socket_.Active());
    // The reset arrives as a receive error before the disconnect.
    ASSERT_TRUE(Has("error"));
    EXPECT_EQ(errorKind_, eeReceive);
    EXPECT_EQ(errorCode_, test::kErrConnReset);
}

TEST(ClientSocketLifetime, HandlerMayDestroyItsSocket) {
    InitMainThread();
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send("x", 1);
        p.WaitForClose();
    });
    auto socket = std::make_unique<TClientSocket>();
    bool destroyed = false;
    socket->OnRead = [&](TClientSocket&) {
        // The handler destroys the object that holds it and then still writes through its capture,
        // so the socket must keep the running handler alive until it returns.
        socket.reset();  // for instance a reconnect that replaces the socket
        destroyed = true;
    };
    socket->Address = "127.0.0.1";
    socket->Port = peer.Port();
    socket->SetActive(true);
    PumpWait(5000, 1, [&] { return destroyed; });
    EXPECT_TRUE(destroyed);
    PumpWait(20, 1);  // nothing of the destroyed socket runs any more
    peer.Join();
}

TEST(ClientSocketErrors, WouldBlockCodesAreRecognised) {
    for (int code : {kErrWouldBlock, EWOULDBLOCK, EAGAIN, EINPROGRESS})
        EXPECT_TRUE(IsWouldBlockError(code));
    // A reset or refused connection must not pass for would-block, or a dead link would look like
    // one that merely has no data yet.
    for (int code : {0, ECONNRESET, ECONNREFUSED, 10054}) EXPECT_FALSE(IsWouldBlockError(code));
}

TEST(ClientSocketErrors, BadAddressOrPortRaises) {
    struct Case {
        const char* address;
        int32_t port;
    } cases[] = {{"", 80}, {"not.an.address", 80}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}};
    // Keeps the test off real name lookup, so "not.an.address" fails the same way on every
    // machine.
    TClientSocket::SetResolver([](const std::string&) { return std::vector<std::string>{}; });
    for (const auto& c : cases) {
        TClientSocket s;
        s.Host = c.address;  // names resolve to nothing here
        if (std::string(c.address).find_first_not_of("0123456789.") == std::string::npos) {
            s.Host.clear();
            s.Address = c.address;
        }
        s.Port = c.port;
        EXPECT_THROW(s.SetActive(true), Exception) << c.address << ":" << c.port;
        EXPECT_FALSE(s.Active());
    }
    // This test has no fixture whose TearDown would put the default resolver back.
    TClientSocket::SetResolver({});
}

}  // namespace
}  // namespace ns
