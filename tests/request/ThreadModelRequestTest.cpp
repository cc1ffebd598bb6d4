#include "request/SocketRequest.h"

#include <atomic>
#include <string>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::FramePayload;
using test::MakeReply;
using test::RequestTest;
using test::SaveList;
using test::TPeerLink;

struct ModelCase {
    const char* name;
    TnsThreadModel model;
    bool needsLogin;
    bool blocking;  // doBlockOnRequest
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadModelRequestTest : public RequestTest, public ::testing::WithParamInterface<ModelCase> {
protected:
    // Answers CLIENTMSG with MSGRLT and the command echoed as DATA.
    void AnswerClientMessages() {
        ScriptAfterLogin([](TPeerLink& link, TmList& m) {
            auto reply = MakeReply(m, true);
            reply->SetBoolean("MSGRLT", true);
            reply->SetVariant("DATA", Variant("re:" + m.GetString("COMMAND", "")));
            link.SendList(*reply);
        });
    }
    TRequest& Connected() {
        const ModelCase& c = GetParam();
        TRequestOptions options;
        if (c.blocking) options.Include(doBlockOnRequest);
        engine.RequiresLogin = c.needsLogin;
        TRequest& r = MakeRequest(options);
        r.SetThreadCount(1);
        r.SetThreadModel(c.model);
        r.SetConnected(true);
        // Answered: the peer has the link among those it pushes to.
        Variant ignored;
        EXPECT_TRUE(r.SendClientMsg("hello", Variant("x"), ignored)) << r.LastError;
        return r;
    }
    void Push(const std::string& command) {
        TmList push;
        push.SetString("TYPE", "BROADCAST");
        push.SetString("COMMAND", command);
        peer.SendToClients(FramePayload(SaveList(push)));
    }
};

// Pushes reach their handler on one of the model's threads, and a handler that makes a
// synchronous request gets its reply although every worker of the model is busy with it:
// the reply is matched where it is received, not queued behind the handler.
TEST_P(ThreadModelRequestTest, AHandlerOnAWorkerCanMakeARequest) {
    AnswerClientMessages();
    TRequest& r = Connected();
    std::atomic<int> handled{0};
    std::atomic<int> onWorker{0};
    std::atomic<int> answered{0};
    r.OnReceiveMsg = [&](TSocketRequest& sender, TNSThread* thread, const std::string&, int32_t,
                         const std::string& command, const Variant&, const Variant&) {
        if (thread && !IsMainThread()) ++onWorker;
        Variant result;
        if (sender.SendClientMsg(command, Variant("x"), result) &&
            result.AsString() == "re:" + command)
            ++answered;
        ++handled;
    };
    constexpr int kPushes = 5;
    for (int i = 0; i < kPushes; ++i) Push("p" + std::to_string(i));
    EXPECT_TRUE(PumpUntil([&] { return handled.load() == kPushes; }, 20000));
    EXPECT_EQ(onWorker, kPushes);
    EXPECT_EQ(answered, kPushes) << r.LastError;
    EXPECT_EQ(engine.offMainSocketReads, 0) << "a worker read the socket itself";
    // The main thread's own requests still work as before.
    Variant result;
    EXPECT_TRUE(r.SendClientMsg("main", Variant("y"), result)) << r.LastError;
    r.SetConnected(false);
    EXPECT_EQ(engine.offMainSocketReads, 0);
}

const ModelCase kCases[] = {
    {"SingleThread", tmSingleThread, true, true},
    {"SingleThreadWaiting", tmSingleThread, true, false},
    {"SemiPooling", tmSemiPooling, true, true},
    {"ThreadPooling", tmThreadPooling, true, true},
    {"ThreadPoolingWaiting", tmThreadPooling, true, false},
    // An engine that needs no login starts the model's workers all the same.
    {"ThreadPoolingNoLogin", tmThreadPooling, false, true},
    {"SingleThreadNoLogin", tmSingleThread, false, true},
};

INSTANTIATE_TEST_SUITE_P(Models, ThreadModelRequestTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A push that comes in one piece with the login's reply is handled while the login still
// waits; a request its handler makes is refused and leaves the login's reply alone.
TEST_F(RequestTest, AHandlerRequestDuringTheLoginLeavesTheLoginAlone) {
    peer.SetHandler([](TPeerLink& link, TmList& m) {
        if (m.GetString("TYPE", "") != "LOGIN") return;
        link.Hold();
        auto reply = MakeReply(m, true);
        reply->SetString("BANNER", "hello");
        link.SendList(*reply);
        TmList push;
        push.SetString("TYPE", "BROADCAST");
        push.SetString("COMMAND", "early");
        link.SendList(push);
        link.Flush();
    });
    TRequest& r = MakeRequest();
    bool nested = true;
    r.OnReceiveMsg = [&](TSocketRequest& sender, TNSThread*, const std::string&, int32_t,
                         const std::string&, const Variant&, const Variant&) {
        Variant ignored;
        nested = sender.SendClientMsg("inner", Variant("x"), ignored);
    };
    r.SetConnected(true);
    EXPECT_TRUE(PumpUntil([&] { return !nested; }));
    EXPECT_EQ(r.LoginState.load(), 2);
    EXPECT_EQ(r.ConnectProp().Banner, "hello");
}

TEST_F(RequestTest, TheModelIsChosenOnlyWhileDisconnected) {
    ScriptAfterLogin([](TPeerLink&, TmList&) {});
    TRequest& r = MakeRequest();
    r.SetThreadModel(tmThreadPooling);
    r.SetConnected(true);
    EXPECT_THROW(r.SetThreadModel(tmSingleThread), NsException);
    EXPECT_EQ(r.ThreadModel(), tmThreadPooling);
    r.SetThreadModel(tmThreadPooling);  // the same model: nothing to do
    r.SetConnected(false);
    for (TnsThreadModel m : {tmSingleThread, tmSemiPooling, tmSingleSession, tmThreadPooling}) {
        r.SetThreadModel(m);
        EXPECT_EQ(r.ThreadModel(), m);
    }
    EXPECT_THROW(r.SetThreadLimit(0), NsException);
}

// The message queue lives while connected with doStreaming; a copy taken by another
// thread stays usable after the request has let it go.
TEST_F(RequestTest, TheMessageQueueLivesFromConnectToDisconnect) {
    ScriptAfterLogin([](TPeerLink&, TmList&) {});
    TRequest& r = MakeRequest(TRequestOptions{doStreaming});
    EXPECT_EQ(r.MessageQueue(), nullptr);
    r.SetConnected(true);
    std::shared_ptr<TMsgQueue> queue = r.MessageQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->Request, &r);
    r.SetConnected(false);
    EXPECT_EQ(r.MessageQueue(), nullptr);
    queue->ResetQueue();
    queue->ClearMessages();
    queue.reset();

    TRequest& plain = MakeRequest();
    plain.SetConnected(true);
    EXPECT_EQ(plain.MessageQueue(), nullptr);
}

}  // namespace
}  // namespace ns
