/*
 * Drives a request through reconnects, the loss or exchange of its engine, and destruction while a
 * call still waits. The fixture supplies the scripted peer, the shared engine and the event
 * counters, and the tests compare the request's own state with what the peer received. Request and
 * engine point at each other, so when one goes away the other's pointer has to be cleared.
 */
#include "request/SocketRequest.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::RequestTest;
using test::Silent;

TEST_F(RequestTest, IdsGoOnAcrossReconnects) {
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    ASSERT_TRUE(r.ExecuteBO("A", nullptr, nullptr));
    r.SetConnected(false);
    EXPECT_TRUE(PumpUntil([&] { return disconnectedEvents == 1; }));
    r.SetConnected(true);
    ASSERT_TRUE(r.ExecuteBO("B", nullptr, nullptr));
    std::vector<int32_t> ids;
    for (size_t i = 0; i < peer.MessageCount(); ++i)
        ids.push_back(peer.Message(i)->GetInteger("ID"));
    // Logins draw from the same counter as calls: LOGIN 1, A 2, second LOGIN 3, B 4. A disconnect
    // must not reset it.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.LastRequestID.load(), 4);
    EXPECT_EQ(connectedEvents, 2);
}

TEST_F(RequestTest, EngineDestroyedWhileConnected) {
    TRequest& r = MakeRequest();
    auto own = std::make_unique<TClientSocketEngine>();
    r.SetClientEngine(own.get());
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    // The request still holds a raw pointer to this engine, so the engine's destruction has to end
    // the session and clear that pointer.
    own.reset();
    EXPECT_EQ(r.ClientEngine(), nullptr);
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(r.LoginState.load(), 0);
    EXPECT_EQ(disconnectedEvents, 1);
    EXPECT_TRUE(peer.WaitForNoClients());
    EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
    // A fresh engine works as before.
    r.SetClientEngine(&engine);
    r.SetConnected(true);
    EXPECT_TRUE(r.ExecuteBO("Y", nullptr, nullptr));
}

TEST_F(RequestTest, EngineDetachedOnAssignment) {
    TRequest& r = MakeRequest();
    r.OnProgress = [](uint32_t, uint32_t) {};
    TClientSocketEngine other;
    // The progress handler was set under the old engine; it has to leave that Reader and appear on
    // the new one.
    r.SetClientEngine(&other);
    EXPECT_EQ(engine.Request, nullptr);
    EXPECT_FALSE(static_cast<bool>(engine.Reader->OnProgress));
    EXPECT_EQ(other.Request, static_cast<TEngineRequest*>(&r));
    EXPECT_TRUE(static_cast<bool>(other.Reader->OnProgress));
    r.SetClientEngine(nullptr);
    EXPECT_EQ(other.Request, nullptr);
}

TEST_F(RequestTest, DestructionCancelsAWaitingRequest) {
    ScriptAfterLogin(Silent);
    TRequest& r = MakeRequest();
    // Long enough that cancellation, not a time-out, ends the wait.
    r.SetTimeOut(30);
    r.SetConnected(true);
    std::atomic<int> result{-1};
    // Blocking mode reads the socket on the calling thread, so a worker can wait.
    std::thread worker([&] { result = r.ExecuteBO("Slow", nullptr, nullptr) ? 1 : 0; });
    ASSERT_TRUE(peer.WaitForMessages(2));
    while (!r.Busy.load()) std::this_thread::yield();
    request.reset();  // cancels, waits for the request, then disconnects
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(errors.empty()) << "cancelled, not timed out";
    EXPECT_TRUE(peer.WaitForNoClients());
    EXPECT_EQ(engine.Request, nullptr);
}

TEST_F(RequestTest, DestroyingRequestRefusesNewRequests) {
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    r.Destroying.store(true);
    EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
    // The one message is the login; the refused call never reached the peer.
    EXPECT_EQ(peer.MessageCount(), 1u);
    r.Destroying.store(false);
}

}  // namespace
}  // namespace ns
