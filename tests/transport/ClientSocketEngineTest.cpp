#include "transport/ClientSocketEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "system/NsErrors.h"
#include "tests/support/LoopbackPeer.h"
#include "work/SingleSession.h"

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Frame;
using test::TLoopbackPeer;

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The request as the engine sees it: collects payloads and link events.
class FakeRequest : public TEngineRequest {
public:
    // The engine must already exist, as the constructor writes its own address into it. Neither
    // side owns the other.
    explicit FakeRequest(TClientEngine& engine) : engine_(&engine) { engine.Request = this; }
    ~FakeRequest() override {
        // engine_ is null here if the engine died first, because EngineDestroyed cleared it.
        // Otherwise the engine must forget this request before it goes, so either order of
        // destruction works.
        if (engine_) engine_->Request = nullptr;
    }

    // Only the change to false matters. The IsConnected check keeps a call that comes after the
    // link is down from disconnecting again, though it is still counted.
    void SetConnected(bool value) override {
        if (value) return;
        ++disconnectCalls;
        if (engine_ && engine_->IsConnected()) engine_->Disconnect();
    }
    void DoDisconnected() override {
        ++disconnectedEvents;
        // Ends a wait that is under way, so nobody waits out the limit for a reply on a dead link.
        // With no wait armed the release changes nothing.
        waitObject.Release();
    }
    bool UnboundMode() override { return unbound; }
    void ReceiveUnboundData(uint8_t* data, int32_t size) override {
        // Appends, since raw bytes may come in several reads; tests compare the whole collection.
        unboundData.insert(unboundData.end(), data, data + size);
    }
    int32_t GetTimeOut() override { return timeOut; }
    TWaitThread& RequestWaitObject() override { return waitObject; }
    TThreadedWork& WorkModel() override { return *model; }
    // The handler captures this, so the request must outlive every work item that still holds it.
    // The payload's bytes are copied out at once because the item keeps the stream.
    TWorkEvent PacketHandler() override {
        return [this](TNSThread*, Variant&, TObject* obj) {
            auto* payload = static_cast<TMemoryStream*>(obj);  // lent by the work item
            packets.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
            // Released before onPacket runs, so a wait that onPacket arms for itself is not ended
            // by this packet but by the next one.
            if (releaseOnPacket) waitObject.Release();
            // The reference points into packets, and a nested packet may make that vector
            // reallocate. A callback must be done with its argument before it waits for a reply.
            if (onPacket) onPacket(packets.back());
        };
    }
    void EngineDestroyed(TClientEngine* engine) override {
        destroyed = engine;
        engine_ = nullptr;
    }

    std::unique_ptr<TThreadedWork> model = std::make_unique<TSingleSession>();
    TWaitThread waitObject;
    int32_t timeOut = 30;
    bool unbound = false;
    bool releaseOnPacket = true;
    std::vector<Bytes> packets;
    Bytes unboundData;
    // Counts calls that ask for the link to be closed; disconnectedEvents counts the reports that
    // it has been closed. The two are separate because a plain Disconnect on the engine gives a
    // report too.
    int disconnectCalls = 0;
    int disconnectedEvents = 0;
    TClientEngine* destroyed = nullptr;
    std::function<void(const Bytes&)> onPacket;

private:
    TClientEngine* engine_;
};

class SocketEngineTest : public ::testing::Test {
protected:
    void SetUp() override { InitMainThread(); }
    // The resolver is set on the class, not on one socket, so it would outlive the test. The
    // lambdas used here may hold references to a test's locals, which are gone by the next test.
    void TearDown() override { TClientSocket::SetResolver({}); }
    // The closing done() call counts a condition that came true just as the pumping gave up, so
    // false means it is still unmet at the end.
    template <class F>
    bool PumpUntil(F done) {
        return PumpWait(10000, 1, done) || done();
    }

    TClientSocketEngine engine_;
    // Must stay below engine_: members are built in order and destroyed in reverse, so the engine
    // is there both when the request registers and when it takes itself out.
    FakeRequest request_{engine_};
};

TEST_F(SocketEngineTest, ConnectsToAListeningPeer) {
    TLoopbackPeer peer;
    std::atomic<bool> firstLinkClosed{false};
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        // Blocks until the first link ends, so a replaced socket that stayed open would show up
        // here. The second Connect need not wait for the second Accept, since the listener's
        // backlog completes the handshake.
        firstLinkClosed = p.WaitForClose();
        EXPECT_TRUE(p.Accept());
    });
    EXPECT_FALSE(engine_.IsConnected());
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(engine_.IsConnected());
    // A second connect replaces the socket with a fresh one and closes the old link.
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    // The script sets firstLinkClosed on its own thread, so the flag is read only after the join.
    peer.Join();
    EXPECT_TRUE(firstLinkClosed);
    EXPECT_EQ(request_.disconnectedEvents, 0);  // the replaced socket reports nothing
    engine_.Disconnect();
    EXPECT_FALSE(engine_.IsConnected());
    EXPECT_EQ(request_.disconnectedEvents, 1);
}

TEST_F(SocketEngineTest, FailedConnectsReturnFalseWithoutWaitingForever) {
    struct Case {
        const char* name;
        // With 0 there is no limit to fall back on, so a refusal that failed to end the wait would
        // hang the second case.
        int32_t timeOut;
    } cases[] = {{"refused within a time-out", 30}, {"refused without a time-out", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_.timeOut = c.timeOut;
        // The refusal ends the wait at once; it does not wait out the time-out.
        EXPECT_FALSE(engine_.Connect("127.0.0.1", test::UnusedLoopbackPort()));
        EXPECT_FALSE(engine_.IsConnected());
    }
    // The engine's wait object is free again: a good connect works.
    TLoopbackPeer peer;
    request_.timeOut = 30;
    // No script runs on this peer. Listening is enough for a connect to succeed, as the handshake
    // does not need an Accept.
    EXPECT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
}

TEST_F(SocketEngineTest, ConnectWithoutAnswerTimesOutAndIsAbandoned) {
    // With its backlog full the listener neither completes nor refuses the handshake, so only the
    // limit of 1 can end this Connect.
    test::TFullBacklogListener silent;
    request_.timeOut = 1;
    EXPECT_FALSE(engine_.Connect("127.0.0.1", silent.Port()));
    EXPECT_FALSE(engine_.IsConnected());  // the half-open attempt is closed, not left running
}

TEST_F(SocketEngineTest, AddressOrHostRule) {
    TLoopbackPeer peer;
    std::vector<std::string> resolved;
    TClientSocket::SetResolver([&](const std::string& host) {
        resolved.push_back(host);
        // Answers the same address for every name, so each host in the table connects and the
        // cases differ only in whether a lookup was made.
        return std::vector<std::string>{"127.0.0.1"};
    });
    struct Case {
        std::string host;
        bool lookedUp;
    } cases[] = {
        {"127.0.0.1", false},   {"localhost", true}, {"127.0.0.1 ", true},
        {"127.0.0.1:80", true}, {"a1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        resolved.clear();
        EXPECT_TRUE(engine_.Connect(c.host, peer.Port()));
        EXPECT_EQ(resolved,
                  c.lookedUp ? std::vector<std::string>{c.host} : std::vector<std::string>{});
        // Exactly one of the two fields is filled: Address when there was no lookup, Host when
        // there was one.
        EXPECT_EQ(engine_.GetSocket()->Address.empty(), c.lookedUp);
        EXPECT_EQ(engine_.GetSocket()->Host.empty(), !c.lookedUp);
    }
    // An empty host is an (empty) address: nothing to connect to.
    EXPECT_THROW(engine_.Connect("", peer.Port()), Exception);
    EXPECT_TRUE(engine_.GetSocket()->Host.empty());
}

TEST_F(SocketEngineTest, UnresolvableHostRaisesAndALaterConnectStillWorks) {
    TClientSocket::SetResolver([](const std::string& host) {
        // An empty list means the name is unknown. Connect then raises, unlike a refused
        // connection, for which it returns false.
        return host == "good.test" ? std::vector<std::string>{"127.0.0.1"}
                                   : std::vector<std::string>{};
    });
    TLoopbackPeer peer;
    EXPECT_THROW(engine_.Connect("no-such-host.test", peer.Port()), Exception);
    EXPECT_FALSE(engine_.IsConnected());
    EXPECT_TRUE(engine_.Connect("good.test", peer.Port()));
}

// The failed connect gave up its hold of the wait object: a connect from another thread is
// not kept waiting by the thread that failed (which stays here, pumping the loop for it).
TEST_F(SocketEngineTest, ConnectThatRaisesLeavesTheWaitObjectFreeForAnotherThread) {
    TClientSocket::SetResolver([](const std::string& host) {
        return host == "good.test" ? std::vector<std::string>{"127.0.0.1"}
                                   : std::vector<std::string>{};
    });
    TLoopbackPeer peer;
    EXPECT_THROW(engine_.Connect("no-such-host.test", peer.Port()), Exception);
    std::atomic<bool> done{false};
    bool connected = false;
    std::thread other([&] {
        connected = engine_.Connect("good.test", peer.Port());
        done = true;
    });
    const bool finished = PumpUntil([&] { return done.load(); });
    if (!finished) engine_.WaitObject->Disarm();  // lets the other thread go, to be joined
    other.join();
    EXPECT_TRUE(finished) << "the other thread's connect waited for the failed one's hold";
    EXPECT_TRUE(connected);
}

// Checks that frame borders do not depend on how the bytes arrive. "first payload" is 13 bytes, so
// its frame is 17 with the 4-byte prefix: 2 bytes go out first, then the other 15 together with
// the 10-byte frame of "second" and the 12004-byte frame of rest, 12029 bytes in one write.
TEST_F(SocketEngineTest, ReadEventsFrameTheStreamAndHandPayloadsToTheWorkModel) {
    TLoopbackPeer peer;
    const Bytes first = Frame(Text("first payload"));
    const Bytes rest = Bytes(12000, 'z');
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        // A frame split in the prefix, then two frames in one write, one larger than a read.
        p.Send(first.data(), 2);
        // Makes it likely that the two prefix bytes are read on their own. The expected packets
        // are the same if both writes arrive together.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Bytes both(first.begin() + 2, first.end());
        for (const Bytes& f : {Frame(Text("second")), Frame(rest)})
            both.insert(both.end(), f.begin(), f.end());
        p.Send(both);
        p.WaitForClose();
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    ASSERT_TRUE(PumpUntil([&] { return request_.packets.size() == 3; }));
    EXPECT_EQ(request_.packets[0], Text("first payload"));
    EXPECT_EQ(request_.packets[1], Text("second"));
    EXPECT_EQ(request_.packets[2], rest);
    // Must come before Join, because the script sits in WaitForClose until this end closes the
    // link.
    engine_.Disconnect();
    peer.Join();
}

TEST_F(SocketEngineTest, UnboundModeHandsRawBytesToTheRequest) {
    TLoopbackPeer peer;
    request_.unbound = true;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send(Bytes{0, 0, 0, 0, 1, 2, 3});  // not a valid frame: it is never framed
        p.WaitForClose();
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    ASSERT_TRUE(PumpUntil([&] { return request_.unboundData.size() == 7; }));
    EXPECT_EQ(request_.unboundData, (Bytes{0, 0, 0, 0, 1, 2, 3}));
    EXPECT_TRUE(request_.packets.empty());
    // No packets and a reader that has not failed show together that the bytes went around the
    // reader.
    EXPECT_FALSE(engine_.Reader->Failed());
    engine_.Disconnect();
    peer.Join();
}

TEST_F(SocketEngineTest, BlockingReceiveOutcomes) {
    enum class Peer { Replies, StaysSilent, Closes, Resets };
    // A closed or reset link gives woTimedOut just as silence does, so the outcome alone does not
    // tell a caller which of them happened.
    struct Case {
        const char* name;
        Peer peer;
        int32_t timeOut;
        TWaitOutcome expected;
    } cases[] = {
        {"reply arrives", Peer::Replies, 30, woDone},
        {"time-out passes", Peer::StaysSilent, 1, woTimedOut},
        {"peer closes the link", Peer::Closes, 30, woTimedOut},
        {"peer resets the link", Peer::Resets, 30, woTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLoopbackPeer peer;
        request_.timeOut = c.timeOut;
        request_.packets.clear();
        peer.Run([&](TLoopbackPeer& p) {
            ASSERT_TRUE(p.Accept());
            // 4 bytes of prefix and the 7 letters of "request". Reading all of it first means the
            // peer answers or closes only after the request has arrived.
            EXPECT_EQ(p.Read(4 + 7), Frame(Text("request")));
            switch (c.peer) {
                case Peer::Replies:
                    p.Send(Frame(Text("reply")));
                    break;
                case Peer::Closes:
                    p.CloseClient();
                    break;
                case Peer::Resets:
                    p.CloseClient(true);
                    break;
                case Peer::StaysSilent:
                    break;
            }
            // The peers that closed have no link left to wait on. The other two hold theirs open
            // until the engine disconnects, so in the silent case the limit ends the receive and
            // not a close.
            if (c.peer != Peer::Closes && c.peer != Peer::Resets) p.WaitForClose();
        });
        ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
        engine_.BeforeBlockingSend();
        const Bytes request = Frame(Text("request"));
        engine_.Send(request.data(), static_cast<int32_t>(request.size()));
        EXPECT_EQ(engine_.BlockingReceive(), c.expected);
        // Nothing is pumped in between by the test, so the handler for the reply must have run
        // before BlockingReceive returned.
        EXPECT_EQ(request_.packets.size(), c.peer == Peer::Replies ? 1u : 0u);
        // Later packets come in through the read event, so it must be attached again after each
        // outcome, a lost link included.
        EXPECT_TRUE(engine_.GetSocket()->ReadEventAttached());
        engine_.Disconnect();
        peer.Join();
        PumpWait(5, 1);  // let posted link events run out before the next case
    }
}

// The nested reply is handled while the handler for "push" is still on the stack: the push is
// dispatched, its handler sends "req", the peer answers, and the reply is recorded as packets[1]
// before the outer handler returns. The engine and its work model must therefore allow being
// entered again.
TEST_F(SocketEngineTest, HandlerThatWaitsForAReplyGetsItNested) {
    // A pushed message whose handler makes a request of its own and waits for the reply, by
    // reading the socket itself or by keeping the main loop running.
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking receive" : "pumping wait");
        TLoopbackPeer peer;
        request_.packets.clear();
        peer.Run([](TLoopbackPeer& p) {
            ASSERT_TRUE(p.Accept());
            p.Send(Frame(Text("push")));
            EXPECT_EQ(p.Read(4 + 3), Frame(Text("req")));
            p.Send(Frame(Text("reply")));
            p.WaitForClose();
        });
        // Starts as woPending, which neither wait should leave behind, so a handler that never ran
        // fails the check below.
        TWaitOutcome nestedOutcome = woPending;
        request_.onPacket = [&](const Bytes& payload) {
            // The reply passes through this callback as well. Without the return it would send
            // another request and wait for an answer the peer never gives.
            if (payload != Text("push")) return;
            const Bytes req = Frame(Text("req"));
            if (blocking) {
                engine_.Send(req.data(), static_cast<int32_t>(req.size()));
                nestedOutcome = engine_.BlockingReceive();
            } else {
                // Armed before the send: a release that finds no armed wait is ignored, so a reply
                // handled before Arm would be lost.
                request_.waitObject.Arm();
                engine_.Send(req.data(), static_cast<int32_t>(req.size()));
                nestedOutcome = request_.waitObject.WaitFor(10000);
            }
        };
        ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
        ASSERT_TRUE(PumpUntil([&] { return request_.packets.size() == 2; }));
        EXPECT_EQ(nestedOutcome, woDone);
        EXPECT_EQ(request_.packets[1], Text("reply"));
        // The callback refers to locals of this loop pass, so it is removed before they go out of
        // scope.
        request_.onPacket = nullptr;
        engine_.Disconnect();
        peer.Join();
    }
}

// The receive notices the close but leaves the report to be delivered later. Connect then replaces
// the socket at once, and the report that is still pending must not vanish with it, though a live
// link that is replaced reports nothing.
TEST_F(SocketEngineTest, CloseSeenByABlockingReceiveIsReportedEvenWhenReconnectingAtOnce) {
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.CloseClient();
        EXPECT_TRUE(p.Accept());  // the reconnect
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    EXPECT_EQ(engine_.BlockingReceive(), woTimedOut);  // the link closed under it
    EXPECT_EQ(request_.disconnectedEvents, 0);         // its report is still on its way
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    // The test has not pumped since the check above, so the report must be out by the time Connect
    // returns.
    EXPECT_EQ(request_.disconnectedEvents, 1);
    // Gives a second copy of the report, if one were still queued, time to arrive and be counted.
    PumpWait(20, 1);
    EXPECT_EQ(request_.disconnectedEvents, 1);  // and only once
    engine_.Disconnect();
    peer.Join();
}

// The first frame is taken by the blocking receive, the second by the read event while the loop is
// pumped. If the event stayed detached, the second would never arrive and PumpUntil would give up.
TEST_F(SocketEngineTest, ReadEventIsBackAfterABlockingReceive) {
    TLoopbackPeer peer;
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send(Frame(Text("reply")));
        // Lets the blocking receive finish first, so that the second frame normally has to come in
        // through the event.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.Send(Frame(Text("pushed later")));
        p.WaitForClose();
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    EXPECT_EQ(engine_.BlockingReceive(), woDone);
    ASSERT_TRUE(PumpUntil([&] { return request_.packets.size() == 2; }));
    EXPECT_EQ(request_.packets[1], Text("pushed later"));
    engine_.Disconnect();
    peer.Join();
}

// Two raw blocks of 4194304 bytes are sent with no framing. Either thread may go first, but the
// stream must then be one unbroken run of one letter followed by one of the other.
TEST_F(SocketEngineTest, TwoThreadsSendingAtOnceDoNotInterleaveWithinACall) {
    TLoopbackPeer peer;
    constexpr size_t kSize = 4 << 20;  // larger than the socket buffers: sends go in parts
    Bytes received;
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        received = p.Read(2 * kSize, 30000);
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    const Bytes a(kSize, 'A'), b(kSize, 'B');
    std::thread ta([&] { engine_.Send(a.data(), static_cast<int32_t>(a.size())); });
    std::thread tb([&] { engine_.Send(b.data(), static_cast<int32_t>(b.size())); });
    // The main thread only joins here and pumps nothing, so a Send that is waiting for buffer
    // space must get on without the main loop.
    ta.join();
    tb.join();
    peer.Join();
    // Has to stop the test on a short read, as the lines below index the first byte and cut the
    // data at kSize.
    ASSERT_EQ(received.size(), 2 * kSize);
    const uint8_t firstByte = received[0];
    const uint8_t secondByte = firstByte == 'A' ? 'B' : 'A';
    EXPECT_EQ(Bytes(received.begin(), received.begin() + kSize), Bytes(kSize, firstByte));
    EXPECT_EQ(Bytes(received.begin() + kSize, received.end()), Bytes(kSize, secondByte));
}

TEST_F(SocketEngineTest, SendOnAClosedLinkOrOfNothingReturnsQuietly) {
    const Bytes data(100, 1);
    engine_.Send(data.data(), 0);
    engine_.Send(data.data(), 100);  // never connected
    TLoopbackPeer peer;
    std::atomic<bool> connected{false};
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        while (!connected) std::this_thread::yield();
        p.CloseClient(true);  // the peer goes away without reading anything
    });
    // The result is kept and the flag set before it is asserted. A failed ASSERT leaves the test
    // at once, and the peer thread would then spin on connected for good. The peer holds its reset
    // back until the flag is set, so the reset cannot be mistaken for a failed connect.
    const bool up = engine_.Connect("127.0.0.1", peer.Port());
    connected = true;
    ASSERT_TRUE(up);
    // 8388608 bytes to a peer that reads none of them: far more than is likely to fit in the
    // socket buffers, so the reset should come while data is still unsent.
    const Bytes big(8 << 20, 2);
    engine_.Send(big.data(), static_cast<int32_t>(big.size()));  // the rest is dropped
    peer.Join();
    PumpUntil([&] { return !engine_.IsConnected(); });
    EXPECT_FALSE(engine_.IsConnected());
}

// The error reaches the request as SetConnected(false). The fake answers by calling Disconnect,
// which must lead to one report and not a second one for the same link.
TEST_F(SocketEngineTest, SocketErrorDisconnectsTheRequestAndTheCloseIsReported) {
    TLoopbackPeer peer;
    std::atomic<bool> connected{false};
    peer.Run([&](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        while (!connected) std::this_thread::yield();
        p.CloseClient(true);
    });
    const bool up = engine_.Connect("127.0.0.1", peer.Port());
    connected = true;
    ASSERT_TRUE(up);
    ASSERT_TRUE(PumpUntil([&] { return request_.disconnectedEvents > 0; }));
    peer.Join();
    EXPECT_EQ(request_.disconnectCalls, 1);
    EXPECT_EQ(request_.disconnectedEvents, 1);
    EXPECT_FALSE(engine_.IsConnected());
}

TEST_F(SocketEngineTest, ReaderStartsFreshOnEveryConnect) {
    TLoopbackPeer peer;
    const Bytes bad = {4, 0, 0, 0};
    // Given to the engine directly, before any link exists. These four bytes are enough to make
    // the reader fail, and it stays failed until Connect resets it.
    engine_.DataReceived(const_cast<uint8_t*>(bad.data()), 4);
    ASSERT_TRUE(engine_.Reader->Failed());
    peer.Run([](TLoopbackPeer& p) {
        ASSERT_TRUE(p.Accept());
        p.Send(Frame(Text("after reconnect")));
        p.WaitForClose();
    });
    ASSERT_TRUE(engine_.Connect("127.0.0.1", peer.Port()));
    EXPECT_FALSE(engine_.Reader->Failed());
    ASSERT_TRUE(PumpUntil([&] { return request_.packets.size() == 1; }));
    engine_.Disconnect();
    peer.Join();
}

class ThrowingModel : public TThreadedWork {
public:
    void ThrowWork(int32_t key, const Variant& data, const TWorkEvent& handler,
                   std::unique_ptr<TObject> obj) override {
        lastKey = key;
        lastData = data.AsString();
        // Takes the payload before throwing, so the error comes after ownership has passed to the
        // model. The case of a model that fails without taking it is tested separately.
        taken = std::move(obj);
        handlerGiven = static_cast<bool>(handler);
        throw std::runtime_error("model failed");
    }
    void ThrowSyncWork(int32_t, const Variant&, const TWorkEvent&,
                       std::unique_ptr<TObject>) override {}
    int32_t lastKey = 0;
    // Starts with text no packet carries, so an empty string afterwards proves that the call set
    // it.
    std::string lastData = "unset";
    bool handlerGiven = false;
    std::unique_ptr<TObject> taken;
};

TEST_F(SocketEngineTest, PacketReceivedHandsOverThePayloadAndSwallowsModelErrors) {
    auto model = std::make_unique<ThrowingModel>();
    // request_ owns the model after the move. The raw pointer is good for as long as
    // request_.model is not replaced.
    ThrowingModel* raw = model.get();
    request_.model = std::move(model);
    auto payload = std::make_unique<TMemoryStream>();
    TMemoryStream* stream = payload.get();
    EXPECT_NO_THROW(engine_.PacketReceived(0, payload));
    EXPECT_EQ(payload, nullptr);  // the reader starts a fresh buffer
    // The same object and not a copy: the stream that was passed in is the one the model received.
    EXPECT_EQ(raw->taken.get(), stream);
    EXPECT_EQ(raw->lastKey, WorkKeyOf(&request_));
    EXPECT_EQ(raw->lastData, "");
    EXPECT_TRUE(raw->handlerGiven);
}

// Nobody may lose a payload: a model that drops the item (as a stopped or cleared model
// does), a model that fails before taking it, and a packet with no request all free it.
TEST_F(SocketEngineTest, PacketThatIsNeverHandledIsFreed) {
    struct DroppingModel : TThreadedWork {
        explicit DroppingModel(bool fail) : fail_(fail) {}
        void ThrowWork(int32_t, const Variant&, const TWorkEvent&,
                       std::unique_ptr<TObject>) override {
            // The item comes in by value, so it is freed both when this returns without keeping it
            // and when it throws.
            if (fail_) throw std::runtime_error("model failed");
        }
        void ThrowSyncWork(int32_t, const Variant&, const TWorkEvent&,
                           std::unique_ptr<TObject>) override {}
        bool fail_;
    };
    struct CountedStream : TMemoryStream {
        explicit CountedStream(int& live) : live_(live) { ++live_; }
        // Runs even when the payload is deleted through a base pointer, as the destructor is
        // virtual. A leak leaves the count at 1.
        ~CountedStream() override { --live_; }
        int& live_;
    };
    struct Case {
        const char* name;
        bool withRequest;
        bool modelFails;
    } cases[] = {
        {"model drops the item", true, false},
        {"model fails", true, true},
        {"no request", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TClientSocketEngine engine;
        FakeRequest request(engine);
        request.model = std::make_unique<DroppingModel>(c.modelFails);
        // Taken out again after the FakeRequest constructor has put it in, which leaves the packet
        // with nobody to go to.
        if (!c.withRequest) engine.Request = nullptr;
        int live = 0;
        std::unique_ptr<TMemoryStream> payload = std::make_unique<CountedStream>(live);
        EXPECT_NO_THROW(engine.PacketReceived(0, payload));
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(live, 0);
        EXPECT_TRUE(request.packets.empty());
    }
}

// A model whose handlers run on threads of its own gets the packets of one read in one
// hand-over, in order; a packet cut only by a later read goes with that read's lot.
TEST_F(SocketEngineTest, AThreadedModelGetsTheItemsOfOneReadTogetherInOrder) {
    struct BatchingModel : TThreadedWork {
        void ThrowWork(int32_t, const Variant&, const TWorkEvent&,
                       std::unique_ptr<TObject>) override {
            ++singleThrows;
        }
        void ThrowSyncWork(int32_t, const Variant&, const TWorkEvent&,
                           std::unique_ptr<TObject>) override {}
        void ThrowUnits(TWorkQueue& units) override {
            std::vector<std::string> batch;
            for (auto& unit : units) {
                // Anything but a memory stream is recorded as "?", so a wrong item shows up in the
                // comparison of the batches instead of crashing here.
                auto* payload = dynamic_cast<TMemoryStream*>(unit->Obj.get());
                batch.emplace_back(
                    payload ? std::string(payload->Memory(), payload->Memory() + payload->GetSize())
                            : "?");
                EXPECT_EQ(unit->Key, key);
                EXPECT_TRUE(static_cast<bool>(unit->Handler));
            }
            // The queue belongs to the caller and is emptied once its texts have been copied into
            // batch.
            units.clear();
            batches.push_back(batch);
        }
        // This answer is what makes the engine collect items for ThrowUnits; singleThrows staying
        // 0 shows that none went through ThrowWork.
        bool TakesBatches() const override { return true; }
        int32_t key = 0;
        int singleThrows = 0;
        std::vector<std::vector<std::string>> batches;
    };
    auto model = std::make_unique<BatchingModel>();
    BatchingModel* raw = model.get();
    raw->key = WorkKeyOf(&request_);
    request_.model = std::move(model);

    Bytes read1;
    for (const char* text : {"one", "two", "three"}) {
        const Bytes f = Frame(Text(text));
        read1.insert(read1.end(), f.begin(), f.end());
    }
    const Bytes four = Frame(Text("four")), five = Frame(Text("five"));
    Bytes read2 = four;
    read2.insert(read2.end(), five.begin(), five.begin() + 3);  // "five" cut in its prefix
    Bytes read3(five.begin() + 3, five.end());

    // Each call stands for one read, so the borders are exact and need no socket or timing. The
    // first holds frames of 7, 7 and 9 bytes, the second the 8 bytes of "four" and 3 of "five",
    // the third the last 5 bytes of "five".
    engine_.DataReceived(read1.data(), static_cast<int32_t>(read1.size()));
    engine_.DataReceived(read2.data(), static_cast<int32_t>(read2.size()));
    engine_.DataReceived(read3.data(), static_cast<int32_t>(read3.size()));
    using Batch = std::vector<std::string>;
    EXPECT_EQ(raw->batches, (std::vector<Batch>{{"one", "two", "three"}, {"four"}, {"five"}}));
    EXPECT_EQ(raw->singleThrows, 0);
}

TEST_F(SocketEngineTest, ListLevelInterfaceIsNotOffered) {
    EXPECT_FALSE(engine_.HandlesRequests());
    EXPECT_TRUE(engine_.SupportsPing());
    EXPECT_TRUE(engine_.RequiresLogin);
    EXPECT_TRUE(engine_.LengthPrefix);
    EXPECT_FALSE(engine_.ListTransport);
}

// Uses no fixture, as the engine has to die before its request.
TEST(SocketEngineLifetime, DestroyingTheEngineNotifiesTheRequest) {
    auto engine = std::make_unique<TClientSocketEngine>();
    FakeRequest request(*engine);
    // Kept only for comparison, since the object behind it is gone by then.
    TClientEngine* address = engine.get();
    engine.reset();
    EXPECT_EQ(request.destroyed, address);
}

}  // namespace
}  // namespace ns
