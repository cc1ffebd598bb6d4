// Pushed messages through the socket server with real clients: engine requests that share
// this thread's main loop (they wait on their wait objects, so the loop serves every link
// meanwhile), and raw links where a client must misbehave.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "server/ServiceError.h"
#include "server/UserStore.h"
#include "system/Cleanup.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

// One logged-in engine client that records every push as "KIND SENDER COMMAND DATA".
struct TPushClient {
    // Everything is set up before the connection is made on the last line, so no push can arrive
    // while a handler is still missing.
    TPushClient(uint16_t port, const std::string& user) {
        request.SetTimeOut(20);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = port;
        request.ConnectProp().UserName = user;
        request.ConnectProp().Password = "pw";
        request.SetClientEngine(&engine);
        TRequestOptions options = request.Options();
        // All clients of a test share one thread. If a request blocked it, a question from alice
        // to bob could not be answered, because bob's handler runs on the thread that alice would
        // be holding.
        options.Exclude(doBlockOnRequest);
        request.SetOptions(options);
        request.OnReceiveMsg = [this](TSocketRequest&, TNSThread*, const std::string& sender,
                                      int32_t counter, const std::string& cmd, const Variant& data,
                                      const Variant& dataEx) {
            // got, counters and relayTimes are filled together here, but the other two handlers
            // add to got alone. The same index refers to the same push only while a client has
            // received nothing but broadcasts.
            got.push_back("BROADCAST " + sender + " " + cmd + " " + data.AsString());
            counters.push_back(counter);
            relayTimes.push_back(dataEx.AsString());
        };
        request.OnReceiveServerMsg = [this](TSocketRequest&, TNSThread*, const std::string& cmd,
                                            const Variant& data) {
            // Missing data is written as "-", so the tests can tell a command sent without data
            // from one sent with text.
            got.push_back("SERVERMSG " + cmd + " " + (data.IsNull() ? "-" : data.AsString()));
        };
        request.OnReceiveWaitMsg = [this](TSocketRequest&, TNSThread*, const std::string& sender,
                                          const std::string& cmd, const Variant& data,
                                          Variant& result) {
            got.push_back("WAMSG " + sender + " " + cmd + " " + data.AsString());
            // What is put in result goes back to the asker: a question with data "apples" is
            // answered "yes:apples".
            result = Variant(answer + data.AsString());
        };
        request.SetConnected(true);
    }
    // Runs the main loop until count pushes came; false after a generous while without.
    bool AwaitPushes(size_t count, int timeoutMs = 20000) {
        return PumpWait(timeoutMs, 5, [&] { return got.size() >= count; });
    }
    // What result holds depends on the command: the number of sessions reached for a broadcast,
    // the names not reached when some are missing, and the answer itself for #ASK.
    bool Send(const std::string& command, const Variant& data, Variant& result) {
        return request.SendClientMsg(command, data, result);
    }

    // Declared before request, which keeps a pointer to it, so the engine is destroyed after the
    // request.
    TClientSocketEngine engine;
    TRequest request;
    std::vector<std::string> got;
    std::vector<int32_t> counters;
    std::vector<std::string> relayTimes;
    std::string answer = "yes:";
};

// Like the services fixture, this builds the server on first use, so limits must be set in config
// before the first Client(), Raw() or Server(). The difference is a real users file, written in
// SetUp, because these tests need distinct accounts and one administrator.
class SessionHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        // Hashed once and used for all accounts, since they share a password. The lowest cost
        // libsodium accepts keeps the many logins of these tests quick.
        const std::string hash =
            TUserStore::HashPassword("pw", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
        std::string users;
        for (const char* user : {"alice", "bob", "carol", "slow"})
            users += user + (":" + hash) + "\n";
        // The third field makes root the only administrator, which #SERVERMSG depends on.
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
        // A raw link does nothing by itself: it answers no question and reads only when told to.
        // Tests use it where an engine client would behave too well.
        auto raw = std::make_unique<TRawClient>(Server().Port());
        TmList reply;
        EXPECT_TRUE(raw->Exchange(*LoginList(1, user, "pw"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT", false)) << user;
        return raw;
    }
    // Waits until the hub holds count sessions: a login's reply goes out before it joins.
    void AwaitMembers(size_t count) {
        // Ends as soon as there are count members or more, and the check below then insists on the
        // exact number. It therefore waits for sessions to join, not for sessions to leave.
        PumpWait(5000, 2, [&] { return Server().Server().Hub().MemberCount() >= count; });
        ASSERT_EQ(Server().Server().Hub().MemberCount(), count);
    }

    // Declared before server, so the folder with the users file is still there while the server is
    // being destroyed.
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
    // ID is the number the server gave the question when passing it on, not one the answering
    // client chose, and it is how the answer finds its question.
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
    // Bob and carol: the count leaves out the sender.
    EXPECT_EQ(result.AsInteger(), 2);
    ASSERT_TRUE(bob->AwaitPushes(1));
    ASSERT_TRUE(carol->AwaitPushes(1));
    EXPECT_EQ(bob->got[0], "BROADCAST alice CHAT hello");
    EXPECT_EQ(carol->got[0], "BROADCAST alice CHAT hello");
    // Both receivers get the same counter, so it numbers the broadcast and not the delivery. The
    // last check of the test shows that it grows from one broadcast to the next.
    EXPECT_EQ(bob->counters[0], carol->counters[0]);
    EXPECT_GT(bob->counters[0], 0);
    // Only the shape of the relay time can be checked, not its value: 27 characters with a closing
    // Z. The literal is just a sample to measure.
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

// A leading "@name" or "@name,name" chooses the receivers and is cut from the text. A doubled "@@"
// stands for a literal "@", so "@@carol" goes to everyone as "@carol".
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
        // A partly delivered message counts as failed: for "@carol,nobody psst" Send gives false
        // and result names "nobody", yet carol still gets her copy.
        EXPECT_EQ(alice->Send("CHAT", Variant(c.data), result), c.allReached);
        if (!c.allReached) {
            EXPECT_EQ(result.AsString(), c.missing);
        }
        // Each case adds exactly one push for carol, so waiting for the next count keeps the cases
        // from reading each other's messages.
        ASSERT_TRUE(carol->AwaitPushes(++carolHas));
        EXPECT_EQ(carol->got.back(), c.carolGets);
    }
    // Carol's broadcast comes after alice's messages; bob sees only the unaddressed one first.
    Variant result;
    ASSERT_TRUE(carol->Send("CHAT", Variant("done"), result));
    // Two pushes are enough to prove that bob got nothing else: carol's "done" was sent last, so
    // any addressed message that had leaked to him would stand before it.
    ASSERT_TRUE(bob->AwaitPushes(2));
    EXPECT_EQ(bob->got, (std::vector<std::string>{"BROADCAST alice CHAT @carol",
                                                  "BROADCAST carol CHAT done"}));
}

TEST_F(SessionHubTest, AQuestionIsAnsweredOrFailsWithItsOwnCode) {
    // Short, so that the question which slow never answers fails after a second instead of holding
    // up the test.
    config.RelayTimeoutSec = 1;
    auto alice = Client("alice");
    auto bob = Client("bob");
    AwaitMembers(2);

    Variant result;
    // This call returns only after bob has answered, although both run on this thread: while it
    // waits, the main loop runs bob's handler.
    ASSERT_TRUE(alice->Send("#ASK", Variant("@bob PRICE apples"), result))
        << alice->request.LastError;
    EXPECT_EQ(result.AsString(), "yes:apples");
    EXPECT_EQ(bob->got, std::vector<std::string>{"WAMSG alice PRICE apples"});

    // carol reads the question and closes; slow reads it and never answers.
    auto carol = Raw("carol");
    auto slow = Raw("slow");
    AwaitMembers(4);
    // One case for each way a question can fail. target is the raw link that must read the
    // question, or null when the server refuses without passing it on.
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
                // The question has been read but not answered, so the asker must learn of the
                // disconnect at once and not wait for the timeout.
                if (c.closeTarget) c.target->ShutdownSending();
            });
            EXPECT_FALSE(alice->Send("#ASK", Variant(c.data), result));
            // The thread uses c and the target's link, so it has to end before the next case
            // starts.
            reader.join();
        } else {
            EXPECT_FALSE(alice->Send("#ASK", Variant(c.data), result));
        }
        // The comma after the number is part of the search, so that a code cannot match the
        // beginning of a longer one.
        EXPECT_NE(alice->request.LastError.find("ErrorCode: " + std::to_string(c.code) + ","),
                  std::string::npos)
            << alice->request.LastError;
        EXPECT_NE(alice->request.LastError.find(c.message), std::string::npos)
            << alice->request.LastError;
    }
}

// Raw links let the test choose request IDs and see every payload in order. Request 5 is the
// question and request 6 an ordinary one sent while 5 is still open, so the reply to 6 must come
// first.
TEST_F(SessionHubTest, TheAskersLinkStaysFreeAndOnlyTheAskedSessionAnswers) {
    auto asker = Raw("alice");
    auto bob = Raw("bob");
    auto carol = Raw("carol");
    AwaitMembers(3);

    ASSERT_TRUE(asker->SendList(*ClientMsg(5, "#ASK", "@bob Q what")));
    TmList question;
    ASSERT_TRUE(bob->ReadList(question));
    // The server's own number for the question. Bob's answer carries it, while the asker's reply
    // further down comes back under the asker's ID, 5.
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
    // Carol's answer was sent ahead of bob's. Had it been accepted, this reply would carry
    // "forged".
    ASSERT_TRUE(asker->ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID", 0), 5);
    EXPECT_TRUE(reply.GetBoolean("RESULT", false));
    EXPECT_TRUE(reply.GetBoolean("MSGRLT", false));
    EXPECT_EQ(reply.GetVariant("DATA").AsString(), "real");

    // Not even before a login: the ping's pong is the next payload.
    TRawClient stranger(Server().Port());
    ASSERT_TRUE(stranger.SendList(*Answer(relayId, "early")));
    // Since silence cannot be read from a link directly, a ping is sent after the answer. If the
    // server had replied to the answer, that reply would arrive before the pong.
    ASSERT_TRUE(stranger.Send(BuildPingFrame()));
    const auto pong = stranger.ReadPayload();
    ASSERT_TRUE(pong);
    int32_t pongVersion = 0;
    EXPECT_TRUE(ParsePong(pong->data(), static_cast<int64_t>(pong->size()), pongVersion));

    // The same trick for the logged-in links: a reply to their WARMSG would be read here in place
    // of the one with ID 6.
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
    // Behind the optional "@bob" comes the command, and the rest of the text is its data, blanks
    // included.
    ASSERT_TRUE(root->Send("#SERVERMSG", Variant("@bob NOTICE maintenance at noon"), result))
        << root->request.LastError;
    ASSERT_TRUE(bob->AwaitPushes(1));
    EXPECT_EQ(bob->got[0], "SERVERMSG NOTICE maintenance at noon");

    ASSERT_TRUE(root->Send("#SERVERMSG", Variant("RELOAD"), result));
    // Unlike a broadcast, a server message without a name goes to the sender's own session too, so
    // the count is root, alice and bob.
    EXPECT_EQ(result.AsInteger(), 3);
    ASSERT_TRUE(alice->AwaitPushes(1));
    EXPECT_EQ(alice->got, std::vector<std::string>{"SERVERMSG RELOAD -"});
    ASSERT_TRUE(bob->AwaitPushes(2));
    EXPECT_EQ(bob->got[1], "SERVERMSG RELOAD -");

    // The three refusals differ in cause: a sender who is no administrator, a named user who is
    // not logged in, and a text without a command. Each must answer with its own code.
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
    // A command starting with "#" is meant for the server, so an unknown one is refused and not
    // broadcast as if it were a client's command.
    EXPECT_FALSE(alice->Send("#NOSUCH", Variant("x"), result));
    EXPECT_NE(alice->request.LastError.find("Unknown server command: #NOSUCH"), std::string::npos);
}

// An anonymous update login may ask versions and read files only: it can't broadcast.
TEST_F(SessionHubTest, AnAnonymousUpdateLoginCannotSendClientMessages) {
    // Lets a login without an account through, for updates only. The login itself must succeed
    // here, so that the refusal below comes from the session's rights.
    config.AnonymousUpdates = true;
    auto alice = Client("alice");
    TRawClient updater(Server().Port());
    TmList reply;
    ASSERT_TRUE(updater.Exchange(*LoginList(1, "", ""), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT", false)) << reply.GetString("MSG", "");
    ASSERT_TRUE(updater.Exchange(*ClientMsg(2, "CHAT", "hello"), reply));
    EXPECT_FALSE(reply.GetBoolean("RESULT", true));
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seNotAllowed));
    // Nothing is expected, so this waits a short 300 ms rather than the default 20 seconds.
    EXPECT_FALSE(alice->AwaitPushes(1, 300));
}

// One receiver never reads while another keeps up. The slow one must be cut once its queue has
// been over the limit for the stall time, and until then bob must receive every message without
// delay.
TEST_F(SessionHubTest, ASlowReaderIsCutWithoutDelayingTheOthers) {
    config.PushQueueLimit = 256 << 10;
    config.PushStallTimeoutSec = 1;
    // Zero turns the sender's budget off. Otherwise alice's 100 KiB messages would soon be
    // refused, and the queue would never fill.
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
        // Checked after every single message, so a delay caused by the slow link shows at the
        // message where it begins.
        ASSERT_TRUE(bob->AwaitPushes(sent)) << "bob is held up at " << sent;
    }
    // 256 << 10 is the 262144 in the text. This line also fails the test when the loop above ended
    // by its 20 second limit.
    EXPECT_TRUE(Server().Log().Contains("slow reader: push queue over 262144 bytes"));
    EXPECT_TRUE(slow->WaitClosed());
    AwaitMembers(2);
    Variant result;
    ASSERT_TRUE(alice->Send("AFTER", Variant("x"), result));
    // Only bob is left to receive it, which shows that the cut session is out of the hub as well
    // as off the network.
    EXPECT_EQ(result.AsInteger(), 1);
}

// The notices are only queued when Stop() is called, so stopping has to send what is queued before
// it closes the links. Both clients read theirs after Stop() has returned.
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

// Lists read from a raw link until none comes within quietMs.
std::vector<std::string> Drain(TRawClient& raw, int quietMs = 300) {
    std::vector<std::string> got;
    TmList list;
    // The wait starts again with each list, and the last one always runs out, so every call takes
    // at least quietMs. Sender and data are left out of the result, so callers compare only kinds
    // and commands.
    while (raw.ReadList(list, quietMs))
        got.push_back(list.GetString("TYPE", "") + " " + list.GetString("COMMAND", ""));
    return got;
}

// Two caps are reached in turn. Alice gets 3 of her 4 questions in; carol adds 2, which makes 5,
// and her third is refused by the server's cap although her own share is not used up.
TEST_F(SessionHubTest, QuestionsAreBoundedPerAskerAndServerAndEndWithTheAsker) {
    config.MaxQuestionsPerUser = 3;
    config.MaxQuestions = 5;
    auto bob = Raw("bob");  // reads its questions, never answers
    auto alice = Raw("alice");
    auto carol = Raw("carol");
    AwaitMembers(3);
    TSessionHub& hub = Server().Server().Hub();

    // Pipelined: only the one past alice's cap is answered, at once.
    for (int32_t id = 1; id <= 4; ++id)
        ASSERT_TRUE(alice->SendList(*ClientMsg(id, "#ASK", "@bob Q")));
    TmList reply;
    // The only reply there is to read. It belongs to the last of the four requests, so by now the
    // first three have been handled and the count below is settled.
    ASSERT_TRUE(alice->ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID", 0), 4);
    EXPECT_FALSE(reply.GetBoolean("RESULT", true));
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seTooManyQuestions));
    EXPECT_EQ(reply.GetString("MSG", ""),
              "Too many open questions: alice waits for 3 answers already");
    EXPECT_EQ(hub.OpenQuestions(), 3u);

    // Another user still asks, until the server's cap.
    for (int32_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(carol->SendList(*ClientMsg(id, "#ASK", "@bob Q")));
    ASSERT_TRUE(carol->ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID", 0), 3);
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seTooManyQuestions));
    EXPECT_EQ(reply.GetString("MSG", ""),
              "Too many open questions on the server: 5 questions wait for answers");
    // Three from alice and two from carol. The refused questions were never passed on to bob.
    EXPECT_EQ(Drain(*bob), std::vector<std::string>(5, "WAMSG Q"));

    // The asker's link closes: its questions end, and room is made for others.
    alice.reset();
    // Alice's 3 questions end with her link, which leaves carol's 2 of the 5. Her next one then
    // fits both caps and makes 3.
    PumpWait(5000, 2, [&] { return hub.OpenQuestions() == 2; });
    EXPECT_EQ(hub.OpenQuestions(), 2u);
    ASSERT_TRUE(carol->SendList(*ClientMsg(4, "#ASK", "@bob Q")));
    EXPECT_EQ(Drain(*bob), std::vector<std::string>{"WAMSG Q"});
    EXPECT_EQ(hub.OpenQuestions(), 3u);
}

// Repeated names are treated differently in two places. Delivery and the reply count a user once,
// so "@bob,bob,bob" reaches 1. The limit counts names as written, so five times "bob" is over 4.
TEST_F(SessionHubTest, AddresseesAreCountedOnceAndBounded) {
    config.MaxAddressees = 4;
    auto alice = Raw("alice");
    auto bob = Raw("bob");
    auto carol = Raw("carol");
    AwaitMembers(3);

    struct Case {
        const char* data;
        int32_t errcode;      // 0: sent
        const char* reached;  // DATA of the reply when sent
        std::vector<std::string> bobGets, carolGets;
    } const cases[] = {
        {"@bob,bob,bob hi", 0, "1", {"BROADCAST CHAT"}, {}},
        {"@bob,carol,bob,carol hi", 0, "2", {"BROADCAST CHAT"}, {"BROADCAST CHAT"}},
        {"@bob,nobody,nobody hi", 0, "nobody", {"BROADCAST CHAT"}, {}},
        {"@bob,bob,bob,bob,bob hi", seTooManyAddressees, "", {}, {}},
    };
    int32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        TmList reply;
        ASSERT_TRUE(alice->Exchange(*ClientMsg(++id, "CHAT", c.data), reply));
        EXPECT_EQ(reply.GetInteger("ERRCODE", 0), c.errcode) << reply.GetString("MSG", "");
        // The reply's DATA is either the number reached or, when a user was missing, that name,
        // listed once even if it was given twice.
        if (c.errcode == 0)
            EXPECT_EQ(reply.GetVariant("DATA", Variant()).AsString(), c.reached);
        else
            EXPECT_EQ(reply.GetString("MSG", ""), "Too many users named: 5, at most 4");
        // Emptied after every case, also when nothing is expected, so that no push is left over
        // for the next one.
        EXPECT_EQ(Drain(*bob), c.bobGets);
        EXPECT_EQ(Drain(*carol), c.carolGets);
    }
}

TEST_F(SessionHubTest, ASendersBroadcastsAreBoundByWhatTheyCostTheReceivers) {
    // A message costs its size times its receivers: 30000 bytes to bob and carol are 60000, three
    // times what this rate grants in a second.
    config.BroadcastRate = 20000;
    auto alice = Raw("alice");
    auto bob = Raw("bob");
    auto carol = Raw("carol");
    AwaitMembers(3);

    // 30 KB to two receivers: more than a second's budget, which a full budget still
    // sends; the next is refused until it has refilled, and nothing of it is sent.
    const std::string big(30000, 'b');
    TmList reply;
    ASSERT_TRUE(alice->Exchange(*ClientMsg(1, "BIG", big), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT", false)) << reply.GetString("MSG", "");
    ASSERT_TRUE(alice->Exchange(*ClientMsg(2, "BIG", big), reply));
    EXPECT_FALSE(reply.GetBoolean("RESULT", true));
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seOverBroadcastBudget));
    EXPECT_NE(reply.GetString("MSG", "").find("broadcast budget of 20000 bytes per second"),
              std::string::npos)
        << reply.GetString("MSG", "");
    // Even a tiny message to one receiver is refused while the budget is overdrawn, so size alone
    // does not let a message through.
    ASSERT_TRUE(alice->Exchange(*ClientMsg(3, "SMALL", "@bob x"), reply));
    EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seOverBroadcastBudget));
    // Carol has the first message only: the refused one was not delivered to some receivers before
    // the budget was checked.
    EXPECT_EQ(Drain(*carol), std::vector<std::string>{"BROADCAST BIG"});
    // Budgets are per sender: carol's message goes.
    ASSERT_TRUE(carol->Exchange(*ClientMsg(1, "END", "@bob x"), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT", false)) << reply.GetString("MSG", "");
    EXPECT_EQ(Drain(*bob), (std::vector<std::string>{"BROADCAST BIG", "BROADCAST END"}));
}

// A mebibyte of one letter packs to less than 64 KiB. If the server relayed it unpacked, the push
// would exceed a mebibyte and fail the size check, even though its content would be right.
TEST_F(SessionHubTest, ACompressedMessageIsRelayedCompressed) {
    config.BroadcastRate = 0;
    auto alice = Raw("alice");
    auto bob = Raw("bob");
    AwaitMembers(2);

    const std::string text(1 << 20, 'z');
    auto request = ClientMsg(1, "BULK", text);
    // Has to be set before SaveList, which writes the list in the form that is then sent. Saving
    // it by hand also gives the size to compare the push with.
    request->Compress = true;
    const std::vector<uint8_t> sent = SaveList(*request);
    ASSERT_LT(sent.size(), 64u << 10);
    ASSERT_TRUE(alice->Send(FramePayload(sent)));
    const auto push = bob->ReadPayload();
    ASSERT_TRUE(push);
    EXPECT_LT(push->size(), 2 * sent.size());
    TMemoryStream stream;
    stream.WriteBuffer(push->data(), static_cast<int64_t>(push->size()));
    // Writing leaves the position at the end, so the stream is rewound before the list is loaded
    // from it.
    stream.SetPosition(0);
    TmList list;
    ASSERT_TRUE(list.LoadFromStream(stream));
    EXPECT_EQ(list.GetString("TYPE", ""), "BROADCAST");
    EXPECT_EQ(list.GetVariant("DATA", Variant()).AsString(), text);
}

// The counterpart of the slow reader test, with the same limits. Carol takes at most one message
// per 20 ms, so her queue fills, but it keeps moving. She may miss messages, yet she must not be
// cut.
TEST_F(SessionHubTest, AReaderThatKeepsReadingIsNotCutByAFlood) {
    config.PushQueueLimit = 256 << 10;
    config.PushStallTimeoutSec = 1;
    config.BroadcastRate = 0;
    auto alice = Client("alice");
    auto bob = Client("bob");
    auto carol = Raw("carol");  // reads steadily, slower than alice sends
    AwaitMembers(3);

    // The three atomics are shared between the reader thread and the test's thread: the reader
    // reports through sawEnd and carolGot, and stop tells it to give up.
    std::atomic<bool> sawEnd{false};
    std::atomic<bool> stop{false};
    std::atomic<int> carolGot{0};
    std::thread reader([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!sawEnd && !stop && std::chrono::steady_clock::now() < giveUp) {
            TmList list;
            // Nothing came within two seconds. The loop goes round again so that stop and the time
            // limit are looked at.
            if (!carol->ReadList(list, 2000)) continue;
            ++carolGot;
            if (list.GetString("COMMAND", "") == "END") sawEnd = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A failed ASSERT returns from the middle of the test, and destroying a thread that was not
    // joined ends the whole program. This joins on every way out, and being declared after reader
    // it runs before reader is destroyed.
    Cleanup joinReader([&] {
        stop = true;
        reader.join();
    });
    const std::string chunk(100 << 10, 'x');
    int partly = 0;  // messages carol was skipped for
    for (size_t sent = 1; sent <= 300; ++sent) {
        Variant result;
        ASSERT_TRUE(alice->Send("BULK", Variant(chunk), result)) << alice->request.LastError;
        // Below 2 means that one receiver was passed over because its queue was full. Bob is
        // checked on the next line, so it can only have been carol.
        if (result.AsInteger() < 2) ++partly;
        ASSERT_TRUE(bob->AwaitPushes(sent)) << "bob is held up at " << sent;
    }
    // Once carol has drained her backlog the end reaches her.
    for (int tries = 0; tries < 200 && !sawEnd; ++tries) {
        Variant result;
        // False when carol is gone.
        ASSERT_TRUE(alice->Send("END", Variant("@carol x"), result)) << "carol was cut";
        // 1 means the message was accepted for carol. With 0 her queue was still full, so the loop
        // lets the main loop run for 100 ms and tries again, up to 200 times or about 20 seconds.
        if (result.AsInteger() == 1) break;
        PumpWait(100, 5, [] { return false; });
    }
    PumpWait(30000, 5, [&] { return sawEnd.load(); });
    EXPECT_TRUE(sawEnd);
    EXPECT_FALSE(Server().Log().Contains("slow reader"));
    EXPECT_EQ(Server().Server().Hub().MemberCount(), 3u);
    // How many messages are skipped depends on timing, so the number is recorded with the test's
    // result and not checked.
    RecordProperty("skipped", partly);
}

// The server runs without the option here, so both commands must be refused by name and have no
// effect. The ping checks that pongs still come, and the empty drain that the refused command was
// not broadcast to bob instead.
TEST_F(SessionHubTest, TestCommandsAreRefusedWithoutTheOption) {
    auto alice = Raw("alice");
    auto bob = Raw("bob");
    AwaitMembers(2);
    int32_t id = 0;
    for (const char* command : {"TEST_MUTE_PONGS", "TEST_DELAY_REPLY"}) {
        SCOPED_TRACE(command);
        TmList reply;
        ASSERT_TRUE(alice->Exchange(*ClientMsg(++id, command, "60000"), reply));
        EXPECT_FALSE(reply.GetBoolean("RESULT", true));
        EXPECT_EQ(reply.GetInteger("ERRCODE", 0), int32_t(seTestCommandRefused));
        EXPECT_EQ(reply.GetString("MSG", ""),
                  std::string(command) + " is reserved for tests (--test-commands)");
        // Pongs are not muted.
        ASSERT_TRUE(alice->Send(BuildPingFrame()));
        const auto pong = alice->ReadPayload();
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, BuildPongPayload(1));
        EXPECT_EQ(Drain(*bob), std::vector<std::string>{});
    }
}

// An anonymous session counts as a member of the hub but is passed over by broadcasts, server
// messages and questions. Only the shutdown notice includes it, which is why the numbers below go
// 1, 2 and then 3.
TEST_F(SessionHubTest, AnAnonymousSessionGetsOnlyTheShutdownNotice) {
    config.AnonymousUpdates = true;
    auto alice = Raw("alice");
    auto root = Raw("root");
    TRawClient updater(Server().Port());
    TmList reply;
    ASSERT_TRUE(updater.Exchange(*LoginList(1, "", ""), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT", false)) << reply.GetString("MSG", "");
    AwaitMembers(3);
    TSessionHub& hub = Server().Server().Hub();

    ASSERT_TRUE(alice->Exchange(*ClientMsg(2, "CHAT", "to everyone"), reply));
    EXPECT_EQ(reply.GetVariant("DATA", Variant()).AsString(), "1");  // root only
    EXPECT_EQ(Drain(*root), std::vector<std::string>{"BROADCAST CHAT"});
    ASSERT_TRUE(root->Exchange(*ClientMsg(2, "#SERVERMSG", "NOTICE all"), reply));
    EXPECT_EQ(reply.GetVariant("DATA", Variant()).AsString(), "2");  // alice and root
    // A question to a user whose sessions are all anonymous has nobody to go to.
    std::atomic<int32_t> code{-1};
    // Nobody can be asked, so the callback has to run before Ask returns: the code is read on the
    // next line without any waiting. The starting value of -1 would show that it was not called.
    hub.Ask(nullptr, "alice", "", "Q", Variant::Null(), std::chrono::seconds(5),
            [&](TRelayAnswer answer) { code = answer.Code; });
    EXPECT_EQ(code.load(), int32_t(seUserNotOnline));

    EXPECT_EQ(hub.ShutdownNotice(), 3);
    TmList notice;
    // The first list this link reads since its login reply. An earlier broadcast or notice sent to
    // it by mistake would turn up here instead of the shutdown notice.
    ASSERT_TRUE(updater.ReadList(notice));
    EXPECT_EQ(notice.GetString("TYPE", ""), "SERVERMSG");
    EXPECT_EQ(notice.GetString("COMMAND", ""), "SHUTDOWN");
    EXPECT_EQ(Drain(updater), std::vector<std::string>{});
}

}  // namespace
}  // namespace ns::test
