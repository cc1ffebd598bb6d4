#include "request/SocketRequest.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/request/RequestFixture.h"
#include "wire/PacketTypes.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyOk;
using test::ReplyRefused;
using test::RequestTest;
using test::SaveList;
using test::TPeerHandler;
using test::TPeerLink;

// A list whose saved form is exactly size bytes.
std::unique_ptr<TmList> ListOfSize(int64_t size) {
    // Builds the same list each time with only the padding length changed, so the saved size
    // should grow by one byte for each byte of padding.
    auto make = [](int64_t pad) {
        auto list = std::make_unique<TmList>();
        list->SetInteger("ID", 999999);
        list->SetString("TYPE", "PAD");
        TMemoryStream bytes;
        std::vector<uint8_t> fill(static_cast<size_t>(pad), 0x5A);
        if (pad > 0) bytes.WriteBuffer(fill.data(), pad);
        list->SetStream("PAD", bytes);
        return list;
    };
    // The size without padding is measured, and the difference becomes the padding. The size asked
    // for must not be below this base, since a negative padding would turn into a huge vector
    // length. The check below confirms that the sum came out exactly.
    const int64_t base = static_cast<int64_t>(SaveList(*make(0)).size());
    auto list = make(size - base);
    EXPECT_EQ(static_cast<int64_t>(SaveList(*list).size()), size);
    return list;
}

struct PieceCase {
    int64_t payload;
    std::vector<int32_t> pieces;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << c.payload << "-byte payload";
}

class PieceTest : public RequestTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(PieceTest, PacketGoesOutIn8192BytePieces) {
    TRequest& r = MakeRequest();
    // Odd payloads run with a bulk size of 0 and even ones with 40960. The expected pieces are
    // 8192 bytes in both cases, so the setting must not affect the cutting.
    r.SetBulkPacketSize(GetParam().payload % 2 ? 0 : 40960);
    r.SetConnected(true);
    // Throws away the sizes recorded during login, leaving only the sends of the packet under
    // test.
    engine.TakeSizes();
    auto list = ListOfSize(GetParam().payload);
    const std::vector<uint8_t> saved = SaveList(*list);
    r.SendPacket(*list);
    EXPECT_EQ(engine.TakeSizes(), GetParam().pieces);
    ASSERT_TRUE(peer.WaitForMessages(2));
    EXPECT_EQ(peer.Payload(1), saved);
}

// The 4-byte prefix counts towards the first piece. A payload of 8188 makes 8192 bytes and fits
// one piece, 8189 makes 8193 and leaves a piece of 1. One piece further on, 16380 + 4 fills
// exactly two pieces and 16381 + 4 again leaves 1.
INSTANTIATE_TEST_SUITE_P(Boundary, PieceTest,
                         ::testing::Values(PieceCase{8188, {8192}}, PieceCase{8189, {8192, 1}},
                                           PieceCase{8188 + 8192, {8192, 8192}},
                                           PieceCase{8188 + 8193, {8192, 8192, 1}}));

TEST_F(RequestTest, ControlPacketIsTwoSendsAndNeverTransformed) {
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    int streamCalls = 0;
    // Installed after the login so that its packets are not counted.
    r.OnStream = [&](TSocketRequest&, bool, TMemoryStream*, TMemoryStream*&) { ++streamCalls; };
    int32_t pong = 0;
    r.OnPong = [&](TSocketRequest&, int32_t version) { pong = version; };
    engine.TakeSizes();
    engine.moreFollows = 0;
    r.SendPing();
    // The prefix and the 14-byte payload go out as separate sends, unlike a data packet, whose
    // prefix shares the first piece.
    EXPECT_EQ(engine.TakeSizes(), (std::vector<int32_t>{4, 14}));
    EXPECT_EQ(engine.moreFollows, 1) << "the prefix waits for the payload, to leave with it";
    EXPECT_TRUE(PumpUntil([&] { return pong == 7; }));
    EXPECT_EQ(r.LastPong.load(), 7);
    EXPECT_EQ(peer.PingsSeen(), 1);
    EXPECT_EQ(streamCalls, 1) << "only the received pong passes OnStream";
}

TEST_F(RequestTest, OnStreamReplacesThePayloadBothWays) {
    // The peer always refuses, so a successful call can only come from the hook rewriting the
    // reply.
    ScriptAfterLogin([](TPeerLink& l, TmList& m) { ReplyRefused(l, m, 9, "refused"); });
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    r.OnStream = [&](TSocketRequest& sender, bool send, TMemoryStream* source,
                     TMemoryStream*& dest) {
        TmList list;
        // The hook does not rely on where the stream stands when it is handed over.
        source->SetPosition(0);
        ASSERT_TRUE(list.LoadFromStream(*source));
        if (send) {
            list.SetString("BONAME", "Rewritten");
        } else {
            // The refusal becomes a success on its way in.
            list.SetBoolean("RESULT", true);
            TnsParams out;
            out.AddParam("FROM", Variant(std::string("hook")));
            out.SaveToList("BORESULT", list);
        }
        auto* replaced = new TMemoryStream;
        list.SaveToStream(*replaced);
        // The new stream is handed over through dest, and nothing in the hook or the test frees
        // it.
        dest = replaced;
        (void)sender;
    };
    TnsParams out;
    EXPECT_TRUE(r.ExecuteBO("Original", nullptr, &out));
    // The peer saw the rewritten name, so the hook ran before the packet was sent.
    EXPECT_EQ(peer.Message(1)->GetString("BONAME"), "Rewritten");
    EXPECT_EQ(out.ParamValue("FROM", Variant::Null()).AsString(), "hook");

    // Handing back the same stream, or none, leaves the payload as it is.
    for (bool same : {true, false}) {
        r.OnStream = [same](TSocketRequest&, bool, TMemoryStream* source, TMemoryStream*& dest) {
            dest = same ? source : nullptr;
        };
        // With the payload untouched, the peer's refusal reaches the caller again, in contrast to
        // the call above.
        EXPECT_FALSE(r.ExecuteBO("Plain", nullptr, nullptr));
        EXPECT_NE(r.LastError.find("ServerError:refused"), std::string::npos);
    }
}

// What the peer sends before its real reply, and what the request makes of it.
TEST_F(RequestTest, ReceivedPayloadKinds) {
    ScriptAfterLogin([](TPeerLink& link, TmList& m) {
        link.SendPayload(BuildPongPayload(31));
        // The first four bytes are the type word, low byte first, and the handler gets only what
        // follows: "abc" here, and an empty stream for the next payload, which has nothing after
        // its type word.
        std::vector<uint8_t> custom = {3, 0, 0, 0, 'a', 'b', 'c'};
        link.SendPayload(custom);
        link.SendPayload({3, 0, 0, 0});
        link.SendPayload({99, 0, 0, 0, 1, 2});  // unknown type word: dropped
        std::vector<uint8_t> badPong = BuildPongPayload(5);
        badPong[8] = 'X';  // not "^PONG^"
        link.SendPayload(badPong);
        link.SendPayload({0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // not a list
        // Sent last, so the call succeeds only if none of the payloads before it ended the link or
        // was taken for the reply.
        ReplyOk(link, m);
    });
    TRequest& r = MakeRequest();
    std::vector<int32_t> pongs;
    std::vector<std::string> customs;
    r.OnPong = [&](TSocketRequest&, int32_t v) { pongs.push_back(v); };
    r.OnReceiveCustomStream = [&](TSocketRequest&, TStream& s) {
        std::string text(static_cast<size_t>(s.GetSize()), '\0');
        s.ReadBuffer(text.data(), s.GetSize());
        customs.push_back(text);
    };
    r.SetConnected(true);
    EXPECT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    // Only 31 is reported. The damaged pong with version 5 reaches neither the handler nor
    // LastPong.
    EXPECT_EQ(pongs, std::vector<int32_t>{31});
    EXPECT_EQ(r.LastPong.load(), 31);
    EXPECT_EQ(customs, (std::vector<std::string>{"abc", ""}));
    EXPECT_TRUE(r.Connected());
}

struct FrameCase {
    const char* name;
    TPeerHandler handler;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Each framing runs twice, once with doBlockOnRequest and once without, because the two modes wait
// for the reply in different ways but must give the same result.
class FrameTest : public RequestTest,
                  public ::testing::WithParamInterface<std::tuple<bool, FrameCase>> {};

TEST_P(FrameTest, ReplyArrivesWhateverItsFraming) {
    const auto& [blocking, c] = GetParam();
    ScriptAfterLogin(c.handler);
    TRequest& r = MakeRequest(blocking ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
    std::vector<std::string> broadcasts;
    r.OnReceiveMsg = [&](TSocketRequest&, TNSThread*, const std::string& sender, int32_t counter,
                         const std::string& cmd, const Variant&, const Variant&) {
        broadcasts.push_back(sender + "/" + std::to_string(counter) + "/" + cmd);
    };
    r.SetConnected(true);
    TnsParams out;
    ASSERT_TRUE(r.ExecuteBO("X", nullptr, &out));
    EXPECT_EQ(out.ParamValue("V", Variant::Null()).AsString(), "v");
    // The push carries the ID the call is waiting for, yet must go to the message handler and not
    // end the wait. Its counter was never set and reads as 0.
    if (std::string(c.name) == "PushWithTheAwaitedId") {
        EXPECT_EQ(broadcasts, std::vector<std::string>{"bob/0/hello"});
    }
}

// A successful reply with a value to check and 30000 bytes of ballast, which makes it several
// times larger than one 8192-byte piece.
std::unique_ptr<TmList> FullReply(TmList& m) {
    auto reply = MakeReply(m, true);
    TnsParams out;
    out.AddParam("V", Variant(std::string("v")));
    out.SaveToList("BORESULT", *reply);
    TMemoryStream big;
    std::vector<uint8_t> bytes(30000, 0x11);
    big.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    reply->SetStream("BIG", big);
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(FrameCase{"Whole",
                                                                      [](TPeerLink& l, TmList& m) {
                                                                          l.SendList(*FullReply(m));
                                                                      }},
                                                            FrameCase{"Split",
                                                                      [](TPeerLink& l, TmList& m) {
                                                                          l.SendSplit(*FullReply(m),
                                                                                      7001, 2);
                                                                      }},
                                                            FrameCase{"Compressed",
                                                                      [](TPeerLink& l, TmList& m) {
                                                                          l.SendList(*FullReply(m),
                                                                                     true);
                                                                      }},
                                                            FrameCase{"CoalescedWithAStrayReply",
                                                                      [](TPeerLink& l, TmList& m) {
                                                                          // The stray and the real reply are held back and
                                                                          // flushed together. The stray reports failure under
                                                                          // an ID nobody awaits, so the call succeeds only if
                                                                          // it is skipped and the reply behind it is still
                                                                          // found.
                                                                          l.Hold();
                                                                          auto stray =
                                                                              MakeReply(m, false);
                                                                          stray->SetInteger("ID",
                                                                                            424242);
                                                                          l.SendList(*stray);
                                                                          l.SendList(*FullReply(m));
                                                                          l.Flush();
                                                                      }},
                                                            FrameCase{"PushWithTheAwaitedId",
                                                                      [](TPeerLink& l, TmList& m) {
                                                                          TmList push;
                                                                          push.SetString(
                                                                              "TYPE", "BROADCAST");
                                                                          push.SetInteger(
                                                                              "ID",
                                                                              m.GetInteger("ID"));
                                                                          push.SetString("SENDER",
                                                                                         "bob");
                                                                          push.SetString("COMMAND",
                                                                                         "hello");
                                                                          l.SendList(push);
                                                                          l.SendList(*FullReply(m));
                                                                      }})),
    [](const auto& info) {
        // Gives names such as WholeBlocking and SplitWaiting. GoogleTest needs them to be unique
        // and free of characters such as spaces or dashes.
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Blocking" : "Waiting");
    });

TEST_F(RequestTest, LinkClosedInTheMiddleOfTheReply) {
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "waiting");
        ScriptAfterLogin([](TPeerLink& l, TmList& m) { l.CloseMidPacket(*FullReply(m)); });
        TRequest& r = MakeRequest(blocking ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
        r.SetConnected(true);
        // A marker text, so that an error left over from before the call would show up in the
        // comparison below.
        r.LastError = "before";
        errors.clear();
        EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
        // In both modes a lost link, never a time-out or the text of an earlier failure; no
        // time-out event either.
        EXPECT_EQ(r.LastError, "Error: Connection to server lost");
        EXPECT_TRUE(errors.empty());
        // The call can return before the request has finished closing, so the loop is pumped until
        // the state has followed.
        EXPECT_TRUE(PumpUntil([&] { return !r.Connected(); }));
        EXPECT_TRUE(PumpUntil([&] { return r.LoginState.load() == 0; }));
    }
}

TEST_F(RequestTest, ServerMessagesAndWaitingMessages) {
    ScriptAfterLogin([](TPeerLink& l, TmList& m) {
        // The request's answer to the question below comes back to this same handler. Without this
        // return the peer would ask again for each answer, and the exchange would never end.
        if (m.GetString("TYPE") == "WARMSG") return;
        TmList server;
        server.SetString("TYPE", "SERVERMSG");
        server.SetString("COMMAND", "shutdown");
        server.SetVariant("DATA", Variant(int32_t(3)));
        l.SendList(server);
        TmList ask;
        ask.SetString("TYPE", "WAMSG");
        ask.SetInteger("ID", 31337);
        ask.SetString("SENDER", "carol");
        ask.SetString("COMMAND", "question");
        ask.SetVariant("DATA", Variant(int32_t(20)));
        l.SendList(ask);
        ReplyOk(l, m);
    });
    TRequest& r = MakeRequest();
    std::string serverCommand;
    r.OnReceiveServerMsg = [&](TSocketRequest&, TNSThread*, const std::string& cmd,
                               const Variant& data) {
        serverCommand = cmd + "=" + data.AsString();
    };
    r.OnReceiveWaitMsg = [&](TSocketRequest&, TNSThread*, const std::string& sender,
                             const std::string& cmd, const Variant& data, Variant& result) {
        // Builds the answer from everything passed in, so the text the peer receives proves that
        // sender, command and data all arrived: "carol:question:20".
        result = Variant(std::string(sender + ":" + cmd + ":" + data.AsString()));
    };
    r.SetConnected(true);
    EXPECT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    EXPECT_EQ(serverCommand, "shutdown=3");
    // Three messages reach the peer: the login, the request, and the answer to the waiting
    // message, which is at index 2.
    ASSERT_TRUE(peer.WaitForMessages(3));
    auto answer = peer.Message(2);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Count(), 4);
    // The position is checked as well as the value, because the order of the entries is part of
    // what goes over the wire. The original sender comes back as USERS, the party to be answered.
    EXPECT_EQ(answer->Items(0).Name, "USERS");
    EXPECT_EQ(answer->GetString("USERS"), "carol");
    EXPECT_EQ(answer->GetInteger("ID"), 31337);
    EXPECT_EQ(answer->GetString("TYPE"), "WARMSG");
    EXPECT_EQ(answer->GetVariant("DATA").AsString(), "carol:question:20");
}

TEST_F(RequestTest, WaitingMessageIsAnsweredEvenWithoutAHandler) {
    ScriptAfterLogin([](TPeerLink& l, TmList& m) {
        if (m.GetString("TYPE") == "WARMSG") return;
        TmList ask;
        ask.SetString("TYPE", "WAMSG");
        ask.SetString("SENDER", "dave");
        l.SendList(ask);
        ReplyOk(l, m);
    });
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    // The question arrives before the reply, so the request must answer it while its own call is
    // still waiting.
    EXPECT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    ASSERT_TRUE(peer.WaitForMessages(3));
    auto answer = peer.Message(2);
    EXPECT_EQ(answer->GetString("USERS"), "dave");
    EXPECT_EQ(answer->GetInteger("ID"), 2) << "no ID: the current LastRequestID";
    // With no handler to fill it in, the result stays null but is still sent, so the asking side
    // is not left waiting.
    EXPECT_TRUE(answer->GetVariant("DATA").IsNull());
}

TEST_F(RequestTest, ClientMessageRoundTrip) {
    ScriptAfterLogin([](TPeerLink& l, TmList& m) {
        auto reply = MakeReply(m, true);
        // Only a message with data gets MSGRLT and DATA in its reply, so the second call below
        // tests a bare reply.
        if (m.Find("DATA")) {
            reply->SetBoolean("MSGRLT", true);
            reply->SetVariant("DATA", Variant(m.GetString("COMMAND") + "!"));
        }
        l.SendList(*reply);
    });
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    Variant result;
    EXPECT_TRUE(r.SendClientMsg("go", Variant(int32_t(1)), result));
    // The returned flag comes from MSGRLT and the value from DATA, here the command with "!"
    // added.
    EXPECT_EQ(result.AsString(), "go!");
    auto sent = peer.Message(1);
    ASSERT_EQ(sent->Count(), 4);
    EXPECT_EQ(sent->Items(1).Name, "COMMAND");
    EXPECT_EQ(sent->GetString("TYPE"), "CLIENTMSG");
    // No data: no DATA entry, and a reply without MSGRLT is a False result.
    EXPECT_FALSE(r.SendClientMsg("bare", Variant::Null(), result));
    EXPECT_FALSE(peer.Message(2)->Find("DATA"));
    // The variable still held "go!" from the first call, so null shows that it is reset when the
    // reply has no DATA.
    EXPECT_TRUE(result.IsNull());
}

}  // namespace
}  // namespace ns
