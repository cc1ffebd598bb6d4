/*
 * A scripted peer sends something unasked, closes the link or answers with the wrong types while a
 * request waits for its reply, and the outcome of the outer request is checked. The peer's script
 * has to be set before Connected, because the script also answers the login. A push goes out on
 * the same link ahead of the reply, so the waiting request meets it first and its handler runs
 * inside the wait. Each test runs twice, with and without doBlockOnRequest.
 */
#include "request/SocketRequest.h"

#include <string>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyOk;
using test::RequestTest;
using test::TPeerLink;

// A peer that pushes push before it answers each BOEXEC, and answers nothing else but
// the login.
class PushDuringRequestTest : public RequestTest, public ::testing::WithParamInterface<bool> {
protected:
    // fillPush is copied into the handler, which runs long after this call has returned; captured
    // by reference it would dangle. What fillPush itself captures must live as long as the
    // handler.
    void PushBeforeReply(std::function<void(TmList&)> fillPush) {
        peer.SetHandler([fillPush](TPeerLink& link, TmList& m) {
            const std::string type = m.GetString("TYPE", "");
            if (type == "LOGIN") return ReplyOk(link, m);
            if (type != "BOEXEC") return;
            TmList push;
            fillPush(push);
            link.SendList(push);
            auto reply = MakeReply(m, true);
            reply->SetString("OUTER", "kept");
            link.SendList(*reply);
        });
    }
    // With doBriefcase the request comes back unconnected, despite the name: its link and login
    // come up only when something is sent. options is a copy, so adding doBlockOnRequest leaves
    // the caller's set as it was.
    TRequest& Connected(TRequestOptions options = {}) {
        if (GetParam()) options.Include(doBlockOnRequest);
        TRequest& r = MakeRequest(options);
        if (!options.Contains(doBriefcase)) r.SetConnected(true);
        return r;
    }
    // The BOEXEC's reply through the request's raw path, so the test sees its entries.
    bool Outer(TRequest& r, TmList& reply) {
        // SendList belongs to the request and is reused, so entries of an earlier message must go
        // before this one is built.
        r.SendList->Clear();
        // The same number goes into the message and to SendWait, which waits for the reply to that
        // ID.
        const int32_t id = r.NextRequestID();
        r.SendList->SetInteger("ID", id);
        r.SendList->SetString("TYPE", "BOEXEC");
        r.SendList->SetString("BONAME", "Outer");
        return r.SendWait(&reply, id, r.GetTimeOut());
    }
};

TEST_P(PushDuringRequestTest, ARequestFromAPushHandlerIsRefusedAndTheOuterKeepsItsReply) {
    PushBeforeReply([](TmList& push) {
        push.SetString("TYPE", "BROADCAST");
        push.SetString("COMMAND", "nudge");
    });
    TRequest& r = Connected();
    // Starts as true, so the test also fails if the push handler never runs.
    bool nestedResult = true;
    std::string nestedError;
    r.OnReceiveMsg = [&](TSocketRequest& sender, TNSThread*, const std::string&, int32_t,
                         const std::string&, const Variant&, const Variant&) {
        Variant ignored;
        nestedResult = sender.SendClientMsg("inner", Variant("x"), ignored);
        // Copied inside the handler, because the outer request shares LastError and is still
        // running.
        nestedError = sender.LastError;
    };
    TmList reply;
    ASSERT_TRUE(Outer(r, reply)) << r.LastError;
    EXPECT_EQ(reply.GetString("OUTER", ""), "kept");
    EXPECT_FALSE(nestedResult);
    EXPECT_EQ(nestedError,
              "RazIreruv: A request is already running on this thread; a handler cannot start "
              "another (SendWait)");
    // The two are the LOGIN and the outer BOEXEC; a nested message would make three.
    EXPECT_EQ(peer.MessageCount(), 2u) << "the nested request never went out";
}

TEST_P(PushDuringRequestTest, AQuestionDuringARequestIsAnsweredAndLeavesItAlone) {
    PushBeforeReply([](TmList& push) {
        push.SetString("TYPE", "WAMSG");
        push.SetInteger("ID", 777);
        push.SetString("SENDER", "carol");
    });
    struct Case {
        const char* name;
        TRequestOptions options;
    } const cases[] = {{"connected", {}}, {"briefcase", {doBriefcase}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRequest& r = Connected(c.options);
        r.OnReceiveWaitMsg = [](TSocketRequest&, TNSThread*, const std::string&, const std::string&,
                                const Variant&, Variant& result) { result = Variant("fine"); };
        // Taken after Connected, so the login of the connected case is already counted, while the
        // briefcase login is still to come.
        const size_t before = peer.MessageCount();
        TmList reply;
        // A briefcase request keeps its link while the question is answered.
        ASSERT_TRUE(Outer(r, reply)) << r.LastError;
        EXPECT_EQ(reply.GetString("OUTER", ""), "kept");
        // The request (after a login, in briefcase mode), then the answer.
        const size_t login = c.options.Contains(doBriefcase) ? 1 : 0;
        // The peer sends its reply without waiting for the answer, so Outer can return before the
        // WARMSG has reached the peer. With 1 message before, the connected case waits for 3 and
        // reads the BOEXEC at index 1 and the answer at index 2; a briefcase login moves both up
        // by one.
        ASSERT_TRUE(peer.WaitForMessages(before + login + 2));
        auto sent = peer.Message(before + login);
        auto answer = peer.Message(before + login + 1);
        ASSERT_TRUE(sent && answer);
        EXPECT_EQ(sent->GetString("TYPE", ""), "BOEXEC");
        EXPECT_EQ(answer->GetString("TYPE", ""), "WARMSG");
        EXPECT_EQ(answer->GetInteger("ID", 0), 777);
        EXPECT_EQ(answer->GetVariant("DATA").AsString(), "fine");
        // The question's ID is the answer's, not the running request's.
        EXPECT_NE(r.LastRequestID.load(), 777);
        request.reset();
    }
}

// A briefcase RawSend brings up its link and login first; the login's own request ends
// inside it, and the raw request is still the one running when a question comes.
TEST_P(PushDuringRequestTest, ABriefcaseRawSendStaysBusyAcrossTheLoginItBringsUp) {
    peer.SetHandler([](TPeerLink& link, TmList& m) {
        const std::string type = m.GetString("TYPE", "");
        if (type == "LOGIN") return ReplyOk(link, m);
        if (type != "RAW") return;
        TmList question;
        question.SetString("TYPE", "WAMSG");
        question.SetInteger("ID", 777);
        question.SetString("SENDER", "carol");
        link.SendList(question);
        link.SendList(*MakeReply(m, true));
    });
    TRequest& r = Connected({doBriefcase});
    // Stays false if the question never arrives, so a silent miss fails too.
    bool busyDuringQuestion = false;
    r.OnReceiveWaitMsg = [&](TSocketRequest& sender, TNSThread*, const std::string&,
                             const std::string&, const Variant&, Variant& result) {
        // Read while RawSend is still waiting: afterwards Busy is false again and would show
        // nothing.
        busyDuringQuestion = sender.Busy.load();
        result = Variant("fine");
    };
    TmList raw;
    // This ID equals the one the login takes, so the 2 expected in LastRequestID cannot have come
    // from the list.
    raw.SetInteger("ID", 1);
    raw.SetString("TYPE", "RAW");
    TMemoryStream source, dest;
    raw.SaveToStream(source);
    ASSERT_TRUE(r.RawSend(source, dest, true)) << r.LastError;
    EXPECT_TRUE(busyDuringQuestion);
    // The question's ID is the answer's, not the running request's.
    EXPECT_EQ(r.LastRequestID.load(), 2) << "the login took 1, the raw request 2";
    EXPECT_FALSE(r.Busy.load());
    EXPECT_FALSE(r.Connected()) << "a briefcase request closes its link again";
}

TEST_P(PushDuringRequestTest, ALinkClosedDuringTheWaitIsALostLink) {
    struct Case {
        const char* name;
        void (TPeerLink::*close)();
        bool disconnectOnEvent;  // the application tidies up when told the link closed
    } const cases[] = {{"shut down", &TPeerLink::Close, false},
                       {"reset", &TPeerLink::Reset, false},
                       {"shut down, then disconnected", &TPeerLink::Close, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login is answered normally; the first message after it gets the close in place of a
        // reply, so the link goes while ExecuteBO waits.
        peer.SetHandler([&c](TPeerLink& link, TmList& m) {
            if (m.GetString("TYPE", "") == "LOGIN") return ReplyOk(link, m);
            (link.*c.close)();
        });
        TRequest& r = Connected();
        if (c.disconnectOnEvent)
            r.OnDisconnected = [](TSocketRequest& sender) { sender.Disconnect(); };
        // A marker text, so that the message checked below must have been set by this call.
        r.LastError = "before";
        errors.clear();
        EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
        EXPECT_EQ(r.LastError, "Error: Connection to server lost");
        // A lost link is told through the result and LastError alone, unlike the malformed reply
        // in the next test, which also adds an entry to errors.
        EXPECT_TRUE(errors.empty());
        request.reset();
    }
}

TEST_P(PushDuringRequestTest, AClientMessageReplyOfUnexpectedKindsFailsWithItsCause) {
    struct Case {
        const char* name;
        // Spoils a single entry of an otherwise good reply, so each case fails for its own reason.
        std::function<void(TmList&)> fill;
    } const cases[] = {
        {"DATA not a variant", [](TmList& reply) { reply.SetInteger("DATA", 5); }},
        {"MSGRLT not a boolean", [](TmList& reply) { reply.SetString("MSGRLT", "yes"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.SetHandler([&c](TPeerLink& link, TmList& m) {
            auto reply = MakeReply(m, true);
            // Only the CLIENTMSG reply is spoiled; the login passes through the same handler and
            // must still succeed.
            if (m.GetString("TYPE", "") == "CLIENTMSG") c.fill(*reply);
            link.SendList(*reply);
        });
        TRequest& r = Connected();
        errors.clear();
        // A value left from before, to show that a failed call resets the result to null and does
        // not leave it untouched.
        Variant result("old");
        // If the call threw, ok would keep this true and the next check would fail as well.
        bool ok = true;
        EXPECT_NO_THROW(ok = r.SendClientMsg("go", Variant("x"), result));
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.LastError, "Invalid reply to the client message: Incompatible data type");
        EXPECT_TRUE(result.IsNull());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].isTimeOut);
        request.reset();
    }
}

// Bool() yields false and true, so each test appears once as Waiting and once as Blocking.
INSTANTIATE_TEST_SUITE_P(Modes, PushDuringRequestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blocking" : "Waiting"; });

}  // namespace
}  // namespace ns
