// Pushed messages through the socket server with real clients: engine requests that share
// this thread's main loop (they wait on their wait objects, so the loop serves every link
// meanwhile), and raw links where a client must misbehave.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "server/ServiceError.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

// One logged-in engine client that records every push as "KIND SENDER COMMAND DATA".
struct TPushClient {
    TPushClient(uint16_t port, const std::string& user) {
        request.SetTimeOut(20);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = port;
        request.ConnectProp().UserName = user;
        request.ConnectProp().Password = "pw";
        request.SetClientEngine(&engine);
        TRequestOptions options = request.Options();
        options.Exclude(doBlockOnRequest);
        request.SetOptions(options);
        request.OnReceiveMsg = [this](TSocketRequest&, TNSThread*, const std::string& sender,
                                      int32_t counter, const std::string& cmd, const Variant& data,
                                      const Variant& dataEx) {
            got.push_back("BROADCAST " + sender + " " + cmd + " " + data.AsString());
            counters.push_back(counter);
            relayTimes.push_back(dataEx.AsString());
        };
        request.OnReceiveServerMsg = [this](TSocketRequest&, TNSThread*, const std::string& cmd,
                                            const Variant& data) {
            got.push_back("SERVERMSG " + cmd + " " + (data.IsNull() ? "-" : data.AsString()));
        };
        request.OnReceiveWaitMsg = [this](TSocketRequest&, TNSThread*, const std::string& sender,
                                          const std::string& cmd, const Variant& data,
                                          Variant& result) {
            got.push_back("WAMSG " + sender + " " + cmd + " " + data.AsString());
            result = Variant(answer + data.AsString());
        };
        request.SetConnected(true);
    }
    // Runs the main loop until count pushes came; false after a generous while without.
    bool AwaitPushes(size_t count, int timeoutMs = 20000) {
        return PumpWait(timeoutMs, 5, [&] { return got.size() >= count; });
    }
    bool Send(const std::string& command, const Variant& data, Variant& result) {
        return request.SendClientMsg(command, data, result);
    }

    TClientSocketEngine engine;
    TRequest request;
    std::vector<std::string> got;
    std::vector<int32_t> counters;
    std::vector<std::string> relayTimes;
    std::string answer = "yes:";
};

class SessionHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        const std::string hash =
            TUserStore::HashPassword("pw", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
        std::string users;
        for (const char* user : {"alice", "bob", "carol", "slow"})
            users += user + (":" + hash) + "\n";
        users += "root:" + hash + ":admin\n";
        etc.Write("users", users);
        config = TestConfig();
        config.UsersFile = etc.PathOf("users");
    }
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    std::unique_ptr<TPushClient> Client(const std::string& user) {
        auto client = std::make_unique<TPushClient>(Server().Port(), user);
        EXPECT_TRUE(client->request.Connected()) << user;
        return client;
    }
    // A raw link logged in as user.
    std::unique_ptr<TRawClient> Raw(const std::string& user) {
        auto raw = std::make_unique<TRawClient>(Server().Port());
        TmList reply;
        EXPECT_TRUE(raw->Exchange(*LoginList(1, user, "pw"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT", false)) << user;
        return raw;
    }
    // Waits until the hub holds count sessions: a login's reply goes out before it joins.
    void AwaitMembers(size_t count) {
        PumpWait(5000, 2, [&] { return Server().Server().Hub().MemberCount() >= count; });
        ASSERT_EQ(Server().Server().Hub().MemberCount(), count);
    }

    TTempFolder etc;
    TServerConfig config;
    std::unique_ptr<TTestServer> server;
};

std::unique_ptr<TmList> ClientMsg(int32_t id, const std::string& command, const std::string& data) {
    auto list = MakeList({Int("ID", id), Str("COMMAND", command), Str("TYPE", "CLIENTMSG")});
    list->SetVariant("DATA", Variant(data));
    return list;
}

std::unique_ptr<TmList> Answer(int32_t relayId, const std::string& data) {
    auto list = MakeList({Str("USERS", "alice"), Int("ID", relayId), Str("TYPE", "WARMSG")});
    list->SetVariant("DATA", Variant(data));
    return list;
}

TEST_F(SessionHubTest, ABroadcastReachesEveryOtherSessionAndNotTheSender) {
    auto alice = Client("alice");
    auto bob = Client("bob");
    auto carol = Client("carol");
    AwaitMembers(3);

    Variant result;
    ASSERT_TRUE(alice->Send("CHAT", Variant("hello"), result)) << alice->request.LastError;
    EXPECT_EQ(result.AsInteger(), 2);
    ASSERT_TRUE(bob->AwaitPushes(1));
    ASSERT_TRUE(carol->AwaitPushes(1));
    EXPECT_EQ(bob->got[0], "BROADCAST alice CHAT hello");
    EXPECT_EQ(carol->got[0], "BROADCAST alice CHAT hello");
    EXPECT_EQ(bob->counters[0], carol->counters[0]);
    EXPECT_GT(bob->counters[0], 0);
    EXPECT_EQ(bob->relayTimes[0].size(), std::string("2026-12-14T01:25:21.123456Z").size());
    EXPECT_EQ(bob->relayTimes[0].back(), 'Z');

    // Bob's answer is relayed after alice's broadcast: had alice been sent her own, it would
    // be ahead of bob's.
    ASSERT_TRUE(bob->Send("CHAT", Variant("hi"), result));
    ASSERT_TRUE(alice->AwaitPushes(1));
    EXPECT_EQ(alice->got, std::vector<std::string>{"BROADCAST bob CHAT hi"});
    ASSERT_TRUE(carol->AwaitPushes(2));
    EXPECT_GT(carol->counters[1], carol->counters[0]);
}

TEST_F(SessionHubTest, AnAddressedMessageReachesOnlyTheNamedUsers) {
    auto alice = Client("alice");
    auto bob = Client("bob");
    auto carol = Client("carol");
    AwaitMembers(3);

    struct Case {
        const char* data;
        bool allReached;
        const char* missing;
        const char* carolGets;
    } const cases[] = {
        {"@carol psst", true, "", "BROADCAST alice CHAT psst"},
        {"@carol,nobody psst", false, "nobody", "BROADCAST alice CHAT psst"},
        {"@@carol", true, "", "BROADCAST alice CHAT @carol"},
    };
    size_t carolHas = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        Variant result;
        EXPECT_EQ(alice->Send("CHAT", Variant(c.data), result), c.allReached);
        if (!c.allReached) {
            EXPECT_EQ(result.AsString(), c.missing);
        }
        ASSERT_TRUE(carol->AwaitPushes(++carolHas));
        EXPECT_EQ(carol->got.back(), c.carolGets);
    }
    // Carol's broadcast comes after alice's messages; bob sees only the unaddressed one first.
    Variant result;
    ASSERT_TRUE(carol->Send("CHAT", Variant("done"), result));
    ASSERT_TRUE(bob->AwaitPushes(2));
    EXPECT_EQ(bob->got, (std::vector<std::string>{"BROADCAST alice CHAT @carol",
                                                  "BROADCAST carol CHAT done"}));
}

TEST_F(SessionHubTest, AQuestionIsAnsweredOrFailsWithItsOwnCode) {
    config.RelayTimeoutSec = 1;
    auto alice = Client("alice");
    auto bob = Client("bob");
    AwaitMembers(2);

    Variant result;
    ASSERT_TRUE(alice->Send("#ASK", Variant("@bob PRICE apples"), result))
        << alice->request.LastError;
    EXPECT_EQ(result.AsString(), "yes:apples");
    EXPECT_EQ(bob->got, std::vector<std::string>{"WAMSG alice PRICE apples"});

    // carol reads the question and closes; slow reads it and never answers.
    auto carol = Raw("carol");
    auto slow = Raw("slow");
    AwaitMembers(4);
    struct Case {
        const char* data;
        TRawClient* target;
        bool closeTarget;
        int32_t code;
        const char* message;
    } const cases[] = {
        {"@nobody PRICE pears", nullptr, false, seUserNotOnline, "User not logged in: nobody"},
        {"@carol PRICE pears", carol.get(), true, seTargetDisconnected,
         "User carol disconnected before answering"},
        {"@slow PRICE pears", slow.get(), false, seRelayTimeout, "No answer from slow within 1 s"},
        {"bob PRICE", nullptr, false, seBadClientMessage, "Expected \"@USER COMMAND [DATA]\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        if (c.target) {
            // The target is a raw link: read its question from another thread's view, that
            // is, right after the ask is under way; closing it is what carol does.
            std::thread reader([&c] {
                TmList question;
                ASSERT_TRUE(c.target->ReadList(question));
                EXPECT_EQ(question.GetString("TYPE", ""), "WAMSG");
                EXPECT_EQ(question.GetString("SENDER", ""), "alice");
                EXPECT_EQ(question.GetString("COMMAND", ""), "PRICE");
                EXPECT_EQ(question.GetVariant("DATA").AsString(), "pears");
                EXPECT_GT(question.GetInteger("ID", 0), 0);
                if (c.closeTarget) c.target->ShutdownSending();
            });
            EXPECT_FALSE(alice->Send("#ASK", Variant(c.data), result));
            reader.join();
        } else {
            EXPECT_FALSE(alice->Send("#ASK", Variant(c.data), result));
        }
        EXPECT_NE(alice->request.LastError.find("ErrorCode: " + std::to_string(c.code) + ","),
                  std::string::npos)
            << alice->request.LastError;
        EXPECT_NE(alice->request.LastError.find(c.message), std::string::npos)
            << alice->request.LastError;
    }
}

TEST_F(SessionHubTest, TheAskersLinkStaysFreeAndOnlyTheAskedSessionAnswers) {
    auto asker = Raw("alice");
    auto bob = Raw("bob");
    auto carol = Raw("carol");
    AwaitMembers(3);

    ASSERT_TRUE(asker->SendList(*ClientMsg(5, "#ASK", "@bob Q what")));
    TmList question;
    ASSERT_TRUE(bob->ReadList(question));
    const int32_t relayId = question.GetInteger("ID", 0);

    // Meanwhile the asker is served as usual.
    auto version =
        MakeList({Int("ID", 6), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")});
    TmList reply;
    ASSERT_TRUE(asker->Exchange(*version, reply));
    EXPECT_EQ(reply.GetInteger("ID", 0), 6);

    // Carol cannot answer bob's question; an answer gets no reply of its own.
    ASSERT_TRUE(carol->SendList(*Answer(relayId, "forged")));
    ASSERT_TRUE(bob->SendList(*Answer(relayId, "real")));
    ASSERT_TRUE(asker->ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID", 0), 5);
    EXPECT_TRUE(reply.GetBoolean("RESULT", false));
    EXPECT_TRUE(reply.GetBoolean("MSGRLT", false));
    EXPECT_EQ(reply.GetVariant("DATA").AsString(), "real");

    // Not even before a login: the ping's pong is the next payload.
    TRawClient stranger(Server().Port());
    ASSERT_TRUE(stranger.SendList(*Answer(relayId, "early")));
    ASSERT_TRUE(stranger.Send(BuildPingFrame()));
    const auto pong = stranger.ReadPayload();
    ASSERT_TRUE(pong);
    int32_t pongVersion = 0;
    EXPECT_TRUE(ParsePong(pong->data(), static_cast<int64_t>(pong->size()), pongVersion));

    for (TRawClient* answerer : {bob.get(), carol.get()}) {
        ASSERT_TRUE(answerer->Exchange(*version, reply));
        EXPECT_EQ(reply.GetInteger("ID", 0), 6) << "the next payload is the version's reply";
    }
}

TEST_F(SessionHubTest, AServerMessageReachesItsTargetFromAnAdministratorOnly) {
    auto root = Client("root");
    auto alice = Client("alice");
    auto bob = Client("bob");
    AwaitMembers(3);

    Variant result;
    ASSERT_TRUE(root->Send("#SERVERMSG", Variant("@bob NOTICE maintenance at noon"), result))
        << root->request.LastError;
    ASSERT_TRUE(bob->AwaitPushes(1));
    EXPECT_EQ(bob->got[0], "SERVERMSG NOTICE maintenance at noon");

    ASSERT_TRUE(root->Send("#SERVERMSG", Variant("RELOAD"), result));
    EXPECT_EQ(result.AsInteger(), 3);
    ASSERT_TRUE(alice->AwaitPushes(1));
    EXPECT_EQ(alice->got, std::vector<std::string>{"SERVERMSG RELOAD -"});
    ASSERT_TRUE(bob->AwaitPushes(2));
    EXPECT_EQ(bob->got[1], "SERVERMSG RELOAD -");

    struct Case {
        TPushClient* from;
        const char* data;
        int32_t code;
    } const cases[] = {{alice.get(), "NOTICE x", seNotAdministrator},
                       {root.get(), "@nobody NOTICE x", seUserNotOnline},
                       {root.get(), "", seBadClientMessage}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_FALSE(c.from->Send("#SERVERMSG", Variant(c.data), result));
        EXPECT_NE(c.from->request.LastError.find("ErrorCode: " + std::to_string(c.code) + ","),
                  std::string::npos)
            << c.from->request.LastError;
    }
    EXPECT_FALSE(alice->Send("#NOSUCH", Variant("x"), result));
    EXPECT_NE(alice->request.LastError.find("Unknown server command: #NOSUCH"), std::string::npos);
}

// An anonymous update login may ask versions and read files only: it can't broadcast.
TEST_F(SessionHubTest, AnAnonymousUpdateLoginCannotSendClientMessages) {
    config.AnonymousUpdates = true;
    auto alice = Client("alice");
    TRawClient updater(Server().Port());
    TmList reply;
    ASSERT_TRUE(updater.Exchange(*LoginList(1, "", ""), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT", false)) << reply.GetString("MSG", "");
    ASSERT_TRUE(updater.Exchange(*ClientMsg(2, "CHAT", "hello"), reply));
    EXPECT_FALSE(reply.GetBoolean("RESULT", true));
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seNotAllowed));
    EXPECT_FALSE(alice->AwaitPushes(1, 300));
}

TEST_F(SessionHubTest, ASlowReaderIsCutWithoutDelayingTheOthers) {
    config.PushQueueLimit = 256 << 10;
    config.PushStallTimeoutSec = 1;
    config.BroadcastRate = 0;
    auto slow = Raw("slow");  // never reads
    auto alice = Client("alice");
    auto bob = Client("bob");
    AwaitMembers(3);

    const std::string chunk(100 << 10, 'x');
    size_t sent = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The kernel's buffers take some megabytes first; then the server's queue fills, and
    // stays full for the stall window.
    while (std::chrono::steady_clock::now() < giveUp && !Server().Log().Contains("slow reader")) {
        Variant result;
        ASSERT_TRUE(alice->Send("BULK", Variant(chunk), result)) << alice->request.LastError;
        ++sent;
        ASSERT_TRUE(bob->AwaitPushes(sent)) << "bob is held up at " << sent;
    }
    EXPECT_TRUE(Server().Log().Contains("slow reader: push queue over 262144 bytes"));
    EXPECT_TRUE(slow->WaitClosed());
    AwaitMembers(2);
    Variant result;
    ASSERT_TRUE(alice->Send("AFTER", Variant("x"), result));
    EXPECT_EQ(result.AsInteger(), 1);
}

TEST_F(SessionHubTest, ShutdownNoticesArriveBeforeTheLinksClose) {
    auto alice = Client("alice");
    auto raw = Raw("bob");
    AwaitMembers(2);
    EXPECT_EQ(Server().Server().Hub().ServerMessage("SHUTDOWN", Variant::Null()), 2);
    Server().Server().Stop();
    ASSERT_TRUE(alice->AwaitPushes(1));
    EXPECT_EQ(alice->got[0], "SERVERMSG SHUTDOWN -");
    TmList notice;
    ASSERT_TRUE(raw->ReadList(notice));
    EXPECT_EQ(notice.GetString("TYPE", ""), "SERVERMSG");
    EXPECT_EQ(notice.GetString("COMMAND", ""), "SHUTDOWN");
    EXPECT_TRUE(raw->WaitClosed());
}

}  // namespace
}  // namespace ns::test
