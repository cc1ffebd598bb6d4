/*
 * Pins down the request's default property values, the rules its setters enforce, and the effect
 * of single options on connecting, sending, error dialogs and the cursor. Setter rules depend
 * mostly on whether the link is up, so those checks run before, during and after a connection. The
 * option tests add one flag to the defaults and read the outcome from the peer's message log or
 * from the fixture's record of dialogs.
 */
#include "request/SocketRequest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyOk;
using test::RequestTest;
using test::TPeerLink;

TEST_F(RequestTest, Defaults) {
    // Constructed directly, so the values are the constructor's own and not the fixture's
    // settings.
    TRequest r;
    EXPECT_EQ(r.Options(), (TRequestOptions{doBlockOnRequest, doResetPingOnResponse}));
    EXPECT_EQ(r.TimeOut(), 5);
    EXPECT_EQ(r.WaitCursor(), crHourGlass);
    EXPECT_EQ(r.ThreadModel(), tmSingleSession);
    EXPECT_EQ(r.ThreadCount(), 1);
    EXPECT_EQ(r.BulkPacketSize(), 40960u);
    EXPECT_EQ(r.PingInterval(), 0);
    EXPECT_EQ(r.MinCompressSize(), 0u);
    EXPECT_EQ(r.ServerLock().Interval, 15);
    EXPECT_EQ(r.ConnectProp().Host, "localhost");
    EXPECT_EQ(r.ConnectProp().Port, 8899u);
    EXPECT_EQ(r.LinkOption().LinkType, ntMainLink);
    EXPECT_TRUE(r.LinkOption().UseDB);
    EXPECT_EQ(r.ClientEngine(), nullptr);
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(r.LastPong.load(), -1);
    EXPECT_EQ(r.DateFormat, PlatformShortDateFormat());
    EXPECT_FALSE(r.WaitObject().ThreadWait);
    // The option set is 16 bits wide, one bit per option in declaration order.
    EXPECT_EQ(TRequestOptions{doBriefcase}.Bits(), 1);
    // Bit 13, or 8192, means thirteen options are declared before this one. Inserting or
    // reordering options shifts these values.
    EXPECT_EQ(TRequestOptions{doShowDlgOnFailRequest}.Bits(), 1 << 13);
}

TEST_F(RequestTest, PropertyWritersKeepTheirRules) {
    TRequest& r = MakeRequest();
    try {
        r.SetThreadCount(0);
        FAIL();
    } catch (const NsException& e) {
        EXPECT_STREQ(
            e.what(),
            "RazIreruv: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
    }
    // A refused write leaves the previous value in place.
    EXPECT_EQ(r.ThreadCount(), 1);
    r.SetThreadCount(4);
    EXPECT_EQ(r.ThreadCount(), 4);
    // Every model may be chosen while disconnected.
    r.SetThreadModel(tmThreadPooling);
    EXPECT_EQ(r.ThreadModel(), tmThreadPooling);
    r.SetThreadModel(tmSingleSession);
    EXPECT_EQ(r.ThreadModel(), tmSingleSession);

    r.SetConnected(true);
    // Runs a setter that must throw exactly this text. ADD_FAILURE records a missing error without
    // ending the test, so the remaining setters are still checked.
    auto expectError = [](auto fn, const char* text) {
        try {
            fn();
            ADD_FAILURE() << "no error: " << text;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectError([&] { r.SetThreadModel(tmSingleThread); },
                "RazIreruv: Can not change thread model on connected (SetThreadModel)");
    EXPECT_NO_THROW(r.SetThreadModel(tmSingleSession));  // its own value: nothing happens
    expectError([&] { r.SetPingInterval(3); },
                "RazIreruv: Pinginterval can not be changed on Active(SetPingInterval)");
    expectError([&] { r.SetLinkOption(TnsLinkOption()); },
                "Can not change LinkOption on connected state");
    TClientSocketEngine other;
    expectError([&] { r.SetClientEngine(&other); },
                "RazIreruv: Can not change engine on active connection (SetClientEngine)");
    EXPECT_NO_THROW(r.SetThreadCount(2));  // allowed while connected
    EXPECT_NO_THROW(r.SetConnected(true)) << "already connected: nothing happens";
    r.SetConnected(false);
    // The same call was refused a moment ago; the link being up was the only obstacle.
    EXPECT_NO_THROW(r.SetPingInterval(3));
}

TEST_F(RequestTest, ConnectPropAssignCopiesAllButBanner) {
    TnsClientConnectProp a(nullptr), b(nullptr);
    a.Host = "h";
    a.Port = 1;
    a.UserName = "u";
    a.Password = "p";
    a.DatabaseName = "d";
    a.AppName = "a";
    a.Group = "g";
    a.Params = {"x"};
    // Banner is filled from the login reply, so it describes a session rather than a setting and
    // must not travel with Assign. The other fields get distinct values, which would expose a
    // mix-up between them.
    a.Banner = "banner";
    b.Assign(a);
    EXPECT_EQ(b.Host, "h");
    EXPECT_EQ(b.Port, 1u);
    EXPECT_EQ(b.UserName, "u");
    EXPECT_EQ(b.Password, "p");
    EXPECT_EQ(b.DatabaseName, "d");
    EXPECT_EQ(b.AppName, "a");
    EXPECT_EQ(b.Group, "g");
    EXPECT_EQ(b.Params, std::vector<std::string>{"x"});
    EXPECT_EQ(b.Banner, "");
}

TEST_F(RequestTest, BriefcaseConnectsAroundEachRequest) {
    TRequest& r = MakeRequest(kDefaultRequestOptions + doBriefcase);
    // Nothing connects beforehand: the call itself logs in, sends and disconnects. Two calls
    // therefore cost two connections and two logins.
    ASSERT_TRUE(r.ExecuteBO("A", nullptr, nullptr));
    EXPECT_FALSE(r.Connected());
    ASSERT_TRUE(r.ExecuteBO("B", nullptr, nullptr));
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(peer.Types(), (std::vector<std::string>{"LOGIN", "BOEXEC", "LOGIN", "BOEXEC"}));
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(RequestTest, AutoConnectBringsTheLinkUpForARawSend) {
    TRequest& r = MakeRequest(kDefaultRequestOptions + doAutoConnect);
    TmList raw;
    raw.SetInteger("ID", 77);
    raw.SetString("TYPE", "NOTE");
    TMemoryStream source, dest;
    raw.SaveToStream(source);
    EXPECT_TRUE(r.RawSend(source, dest, false));
    EXPECT_TRUE(r.Connected());
    // RawSend was told not to wait for a reply, so the peer may not have read the message yet when
    // it returns.
    ASSERT_TRUE(peer.WaitForMessages(2));
    EXPECT_EQ(peer.Types(), (std::vector<std::string>{"LOGIN", "NOTE"}));
    // Without a wait the ID goes out as written; the next test shows it being replaced when a
    // reply is awaited.
    EXPECT_EQ(peer.Message(1)->GetInteger("ID"), 77);
}

TEST_F(RequestTest, RawSendWaitsForTheReplyUnderAFreshId) {
    ScriptAfterLogin([](TPeerLink& link, TmList& m) {
        auto reply = MakeReply(m, false);  // RESULT is not looked at
        reply->SetString("ANSWER", "yes");
        link.SendList(*reply);
    });
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    TmList raw;
    raw.SetInteger("ID", 500);
    raw.SetString("TYPE", "RAW");
    TMemoryStream source, dest;
    raw.SaveToStream(source);
    ASSERT_TRUE(r.RawSend(source, dest, true));
    // Rewinds so that loading starts at the first byte of the reply, wherever RawSend left the
    // position.
    dest.SetPosition(0);
    TmList reply;
    ASSERT_TRUE(reply.LoadFromStream(dest));
    EXPECT_EQ(reply.GetString("ANSWER"), "yes");
    // The caller's 500 was replaced by the request's next number: the login took 1, so this is 2.
    EXPECT_EQ(peer.Message(1)->GetInteger("ID"), 2);

    TMemoryStream junk;
    junk.WriteInt32(12345);
    try {
        r.RawSend(junk, dest, true);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid raw stream format");
    }
    // The error path must release Busy too, or the request would go on looking occupied.
    EXPECT_FALSE(r.Busy.load());
}

TEST_F(RequestTest, RoutingErrorShowsTheProcessingDialog) {
    ScriptAfterLogin([](TPeerLink& l, TmList& m) {
        TmList odd;
        // An ID of the wrong type makes routing fail on this list. The proper reply follows on the
        // same link, so the call still succeeds and the bad list costs just one dialog.
        odd.SetString("ID", "not a number");
        l.SendList(odd);
        ReplyOk(l, m);
    });
    TRequest& r = MakeRequest(kDefaultRequestOptions + doShowDlgOnFailRequest);
    r.SetConnected(true);
    EXPECT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0], "Processing error : Incompatible data type");
}

TEST_F(RequestTest, WaitCursorDuringConnectAndRequests) {
    std::vector<TCursor> cursors;
    TCursorHook previous = SetCursorHook([&](TCursor c) { cursors.push_back(c); });
    TRequest& r = MakeRequest();
    r.SetConnected(true);
    ASSERT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    // The hook writes into the local vector by reference, so the previous one goes back before
    // that vector is destroyed.
    SetCursorHook(previous);
    ASSERT_FALSE(cursors.empty());
    EXPECT_EQ(cursors.front(), crHourGlass);
    EXPECT_EQ(cursors.back(), crDefault);
    EXPECT_EQ(ScreenCursor(), crDefault);
    // Equal counts show that each switch to the hourglass was matched by a return to the default,
    // over the connect and the call together.
    const auto busy = std::count(cursors.begin(), cursors.end(), crHourGlass);
    EXPECT_EQ(busy, std::count(cursors.begin(), cursors.end(), crDefault));
}

}  // namespace
}  // namespace ns
