/*
 * Drives a request through connect and login against the scripted loopback peer, then checks both
 * sides: the LOGIN message the peer recorded and the state, events and error text left in the
 * request. Two table-driven suites carry most of the cases: one varies the request's settings and
 * compares the entries sent, the other varies the peer's answer and compares the exception text.
 * The peer's handler has to be in place before SetConnected(true), because the login is exchanged
 * inside that call. The single tests cover what a login reply stores, compression, failed connects
 * and links that send no login.
 */
#include "request/SocketRequest.h"

#include <functional>
#include <string>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyOk;
using test::ReplyRefused;
using test::RequestTest;
using test::Silent;
using test::TPeerHandler;
using test::TPeerLink;
using test::UnusedLoopbackPort;

// Keeps the order of the list, so comparing the result with an expected vector catches a missing,
// an extra and a misplaced entry alike.
std::vector<std::string> EntryNames(TmList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Items(i).Name);
    return names;
}

// setup runs after the common credentials are filled in and before the connect; entries is the
// complete expected list, not just what setup adds.
struct LoginCase {
    const char* name;
    std::function<void(TRequest&)> setup;
    std::vector<std::string> entries;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

// RequestTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class LoginEntriesTest : public RequestTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginEntriesTest, SendsTheEntriesInOrder) {
    TRequest& r = MakeRequest();
    r.ConnectProp().UserName = "ann";
    r.ConnectProp().Password = "pw";
    r.ConnectProp().Group = "grp";
    r.ConnectProp().AppName = "app";
    r.ConnectProp().DatabaseName = "db";
    // Runs last so that a case can build on the common values, and before the connect, since
    // changes made later would miss the LOGIN message.
    GetParam().setup(r);
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    ASSERT_TRUE(peer.WaitForMessages(1));
    auto login = peer.Message(0);
    ASSERT_TRUE(login);
    EXPECT_EQ(EntryNames(*login), GetParam().entries);
    // MakeRequest creates a new request for each case, so its first message carries ID 1.
    EXPECT_EQ(login->GetInteger("ID"), 1);
    EXPECT_EQ(login->GetString("TYPE"), "LOGIN");
    EXPECT_EQ(login->GetString("USERNAME"), "ann");
    EXPECT_EQ(login->GetString("PASSWORD"), "pw");
    EXPECT_EQ(login->GetString("GROUP"), "grp");
    EXPECT_EQ(login->GetString("APPNAME"), "app");
    EXPECT_EQ(login->GetString("DATABASENAME"), "db");
    // The optional entries are checked only where present. This hides no missing one, because the
    // comparison of names above has already failed if an expected entry is absent.
    if (login->Find("PARAMS")) {
        EXPECT_EQ(login->GetString("PARAMS"), "a=1\r\nb=2\r\n");
    }
    if (login->Find("MAINLINK")) {
        // The default passed is the opposite of the expected value, so falling back to it fails
        // the check instead of passing as a sent False.
        EXPECT_FALSE(login->GetBoolean("MAINLINK", true));
    }
    if (login->Find("USEDB")) {
        EXPECT_FALSE(login->GetBoolean("USEDB", true));
    }
    if (login->Find("LOCKID")) {
        EXPECT_EQ(login->GetString("LOCKID"), "L7");
    }
    if (login->Find("DATA")) {
        TnsParams data;
        data.LoadFromList("DATA", *login);
        // An ASSERT, because Items(0) below needs an entry to exist.
        ASSERT_EQ(data.Count(), 1);
        EXPECT_EQ(data.Items(0).Name, "K");
    }
}

// The entries sent at every login, at indexes 0 to 6. Index 2 therefore falls between TYPE and
// USERNAME, and index 7 is the end of the list.
const std::vector<std::string> kAlways = {"ID",    "TYPE",    "USERNAME",    "PASSWORD",
                                          "GROUP", "APPNAME", "DATABASENAME"};

// Takes names by value, so kAlways itself stays unchanged. at may run from 0 to names.size():
// With(kAlways, 7, "USEDB") appends after DATABASENAME, and a larger index would be undefined
// behaviour.
std::vector<std::string> With(std::vector<std::string> names, size_t at, std::string name) {
    names.insert(names.begin() + static_cast<long>(at), std::move(name));
    return names;
}

// The last argument turns each case name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Login, LoginEntriesTest,
    ::testing::Values(
        LoginCase{"Plain", [](TRequest&) {}, kAlways},
        LoginCase{"Params",
                  [](TRequest& r) {
                      r.ConnectProp().Params = {"a=1", "b=2"};
                  },
                  With(kAlways, 2, "PARAMS")},
        LoginCase{"Data", [](TRequest& r) { r.LoginData().AddParam("K", Variant(int32_t(5))); },
                  With(kAlways, 2, "DATA")},
        LoginCase{"SubLink",
                  [](TRequest& r) {
                      TnsLinkOption o;
                      // Only this field leaves its default, so MAINLINK is expected without USEDB;
                      // the Plain case shows that default link options add neither.
                      o.LinkType = ntSubLink;
                      r.SetLinkOption(o);
                  },
                  With(kAlways, 7, "MAINLINK")},
        LoginCase{"NoDatabase",
                  [](TRequest& r) {
                      TnsLinkOption o;
                      o.UseDB = false;
                      r.SetLinkOption(o);
                  },
                  With(kAlways, 7, "USEDB")},
        LoginCase{"LockId", [](TRequest& r) { r.ServerLock().LockID = "L7"; },
                  With(kAlways, 7, "LOCKID")},
        LoginCase{"Everything",
                  [](TRequest& r) {
                      // The single-option cases cannot show how the optional entries are ordered
                      // among themselves; this one pins PARAMS before DATA, and MAINLINK, USEDB,
                      // LOCKID in that order at the end.
                      r.ConnectProp().Params = {"a=1", "b=2"};
                      r.LoginData().AddParam("K", Variant(int32_t(5)));
                      TnsLinkOption o;
                      o.LinkType = ntSubLink;
                      o.UseDB = false;
                      r.SetLinkOption(o);
                      r.ServerLock().LockID = "L7";
                  },
                  {"ID", "TYPE", "PARAMS", "DATA", "USERNAME", "PASSWORD", "GROUP", "APPNAME",
                   "DATABASENAME", "MAINLINK", "USEDB", "LOCKID"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, LoginReplyFillsTheSessionState) {
    peer.SetHandler([](TPeerLink& link, TmList& m) {
        auto reply = MakeReply(m, true);
        reply->SetString("BANNER", "Welcome");
        reply->SetString("DATEFORMAT", "dd.mm.yy");
        reply->SetString("LOCALADDR", "127.0.0.1");
        reply->SetInteger("HASH", 4242);
        TnsParams data;
        data.AddParam("SESSION", Variant(std::string("s1")));
        data.SaveToList("DATA", *reply);
        link.SendList(*reply);
    });
    TRequest& r = MakeRequest();
    int shakeHands = 0;
    r.OnShakeHand = [&](TSocketRequest&) { ++shakeHands; };
    // Seeded so that the later count of 1 proves the reply's DATA replaces the parameters; merging
    // would leave both OLD and SESSION.
    r.LoginData().AddParam("OLD", Variant(int32_t(1)));
    r.SetConnected(true);
    EXPECT_EQ(r.LoginState.load(), 2);
    EXPECT_EQ(connectedEvents, 1);
    EXPECT_EQ(shakeHands, 1);
    EXPECT_EQ(r.ConnectProp().Banner, "Welcome");
    EXPECT_EQ(r.DateFormat, "dd.mm.yy");
    EXPECT_EQ(r.LocalAddr, "127.0.0.1");
    EXPECT_EQ(r.LoginHash, 4242);
    ASSERT_EQ(r.LoginData().Count(), 1);
    EXPECT_EQ(r.LoginData().Items(0).Name, "SESSION");

    // A reply without those entries brings back the defaults.
    r.SetConnected(false);
    // The same request logs in again, so a value left over from the first reply would show in the
    // checks below.
    peer.SetHandler(ReplyOk);
    r.SetConnected(true);
    EXPECT_EQ(r.DateFormat, PlatformShortDateFormat());
    EXPECT_EQ(r.LocalAddr, "");
    EXPECT_EQ(r.LoginHash, 0);
    EXPECT_EQ(r.LoginData().Count(), 0);
}

TEST_F(RequestTest, LoginIsNeverCompressedButLaterRequestsFollowDoCompress) {
    TRequest& r = MakeRequest(kDefaultRequestOptions + doCompress);
    // With the threshold at 0, the small size of a packet cannot be what keeps it uncompressed.
    r.SetMinCompressSize(0);
    r.SetConnected(true);
    ASSERT_TRUE(r.ExecuteBO("X", nullptr, nullptr));
    // The login is payload 0 and the ExecuteBO request payload 1.
    ASSERT_EQ(peer.MessageCount(), 2u);
    // The compression flag follows the zero word and the signature.
    EXPECT_EQ(peer.Payload(0).at(8), 0);
    EXPECT_EQ(peer.Payload(1).at(8), 1);
}

// handler receives every message, LOGIN included, and error is the whole exception text, compared
// exactly.
struct FailedLoginCase {
    const char* name;
    TRequestOptions options;
    TPeerHandler handler;
    std::string error;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const FailedLoginCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedLoginTest : public RequestTest,
                        public ::testing::WithParamInterface<FailedLoginCase> {};

TEST_P(FailedLoginTest, ClosesTheLinkAndReportsTheLoginError) {
    peer.SetHandler(GetParam().handler);
    TRequest& r = MakeRequest(GetParam().options);
    // The silent cases wait out the full limit, so the fixture's 20 s is cut to 1 s.
    r.SetTimeOut(1);
    try {
        r.SetConnected(true);
        // FAIL returns from the test, so the state checks below run only after an exception was
        // raised.
        FAIL() << "no error raised";
    } catch (const NsException& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(r.LoginState.load(), 0);
    EXPECT_EQ(connectedEvents, 0);
    // The peer notices the close on its own side, so this waits for it instead of looking once.
    EXPECT_TRUE(peer.WaitForNoClients());
    // The error has gone to the caller as an exception and must not also appear in a dialog.
    EXPECT_TRUE(dialogs.empty());
}

// Follows the cause of every failed login. When the peer refuses with code -1 there is no cause,
// and this suffix is the entire text.
const std::string kLoginFailed = "\r\n (SetConencted-Failed to login server)";

INSTANTIATE_TEST_SUITE_P(
    Login, FailedLoginTest,
    ::testing::Values(
        FailedLoginCase{"Refused", kDefaultRequestOptions,
                        [](TPeerLink& l, TmList& m) { ReplyRefused(l, m, 5, "bad password"); },
                        "ErrorCode: 5,  MessageCode:1\r\nServerError:bad password" + kLoginFailed},
        FailedLoginCase{"RefusedQuietly", kDefaultRequestOptions,
                        [](TPeerLink& l, TmList& m) { ReplyRefused(l, m, -1, "x"); }, kLoginFailed},
        FailedLoginCase{"SilentBlocking", kDefaultRequestOptions, Silent,
                        "Error: Request Timeout" + kLoginFailed},
        FailedLoginCase{"SilentWaiting", TRequestOptions{}, Silent,
                        "Error: Request Timeout" + kLoginFailed},
        // A time-out raised under doTimeoutException still closes the link.
        FailedLoginCase{"SilentRaising", kDefaultRequestOptions + doTimeoutException, Silent,
                        "Error: Request Timeout" + kLoginFailed},
        // An accepted login whose DATA cannot be read is refused with its cause.
        FailedLoginCase{"UnreadableLoginData", kDefaultRequestOptions,
                        [](TPeerLink& l, TmList& m) {
                            // The reply itself says success, so only the unreadable DATA can make
                            // the login fail. The 11 bytes written are the four escaped ones and
                            // the seven letters, without the terminating zero.
                            auto reply = MakeReply(m, true);
                            TMemoryStream garbage;
                            garbage.WriteBuffer("\xFF\xFF\xFF\x7Fgarbage", 11);
                            reply->SetStream("DATA", garbage);
                            l.SendList(*reply);
                        },
                        "Invalid login reply: Stream read error" + kLoginFailed},
        // A link closed during the login is named as the cause in both wait modes.
        FailedLoginCase{"LostBlocking", kDefaultRequestOptions,
                        [](TPeerLink& l, TmList& m) { l.CloseMidPacket(*MakeReply(m, true)); },
                        "Error: Connection to server lost" + kLoginFailed},
        FailedLoginCase{"LostWaiting", TRequestOptions{},
                        [](TPeerLink& l, TmList& m) { l.CloseMidPacket(*MakeReply(m, true)); },
                        "Error: Connection to server lost" + kLoginFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, SilentExceptionLeavesAFailedConnectQuiet) {
    peer.SetHandler([](TPeerLink& l, TmList& m) { ReplyRefused(l, m, 5, "no"); });
    TRequest& r = MakeRequest(kDefaultRequestOptions + doSilentException);
    EXPECT_NO_THROW(r.SetConnected(true));
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(r.LoginState.load(), 0);

    // The first half failed at the login over an open link; this one fails earlier, while opening
    // the connection.
    r.ConnectProp().Port = UnusedLoopbackPort();
    EXPECT_NO_THROW(r.SetConnected(true));
    EXPECT_FALSE(r.Connected());
    // No exception and no error text: under this option the caller learns of the failure from
    // Connected().
    EXPECT_EQ(r.LastError, "");
    EXPECT_EQ(connectedEvents, 0);
}

TEST_F(RequestTest, ConnectErrors) {
    TRequest& r = MakeRequest();
    r.ConnectProp().Port = UnusedLoopbackPort();
    try {
        r.SetConnected(true);
        FAIL();
    } catch (const NsException& e) {
        EXPECT_STREQ(
            e.what(),
            "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)");
    }
    // The cursor must be back to its default even though the connect left by an exception.
    EXPECT_EQ(ScreenCursor(), crDefault);

    r.ConnectProp().Port = 0;
    // The inner catch compares the text and rethrows for EXPECT_THROW; the try block alone would
    // pass if nothing were raised.
    EXPECT_THROW(
        {
            try {
                r.SetConnected(true);
            } catch (const NsException& e) {
                EXPECT_STREQ(e.what(), "RazIreruv: Invalid Host or Port (SetConnected)");
                throw;
            }
        },
        NsException);
    EXPECT_EQ(peer.Connections(), 0);

    // Connect(false) turns the error into a False result.
    r.ConnectProp().Port = UnusedLoopbackPort();
    EXPECT_FALSE(r.Connect(false));
}

TEST_F(RequestTest, ConnectWithoutEngineDoesNothing) {
    TRequest r;
    // The port is a live one, so the missing engine is the only thing that keeps the request from
    // connecting.
    r.ConnectProp().Port = peer.Port();
    EXPECT_NO_THROW(r.SetConnected(true));
    EXPECT_FALSE(r.Connected());
    EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(RequestTest, UnboundSendsNoLoginAndHandsOverRawBytes) {
    TRequest& r = MakeRequest(kDefaultRequestOptions + doUnBound);
    std::string received;
    r.OnReceiveUnboundData = [&](TSocketRequest&, uint8_t*& data, int32_t size) {
        // Appends, because TCP may deliver the three bytes in more than one piece.
        received.append(reinterpret_cast<char*>(data), static_cast<size_t>(size));
    };
    r.SetConnected(true);
    EXPECT_EQ(connectedEvents, 1);
    // An unbound link reaches the same state as a completed login, although no LOGIN was sent.
    EXPECT_EQ(r.LoginState.load(), 2);
    // The connect can return before the peer has registered the client, and bytes sent before that
    // would reach nobody.
    ASSERT_TRUE(PumpUntil([&] { return peer.Connections() == 1; }));
    peer.SendToClients({'r', 'a', 'w'});
    EXPECT_TRUE(PumpUntil([&] { return received == "raw"; }));
    EXPECT_EQ(peer.MessageCount(), 0u);
}

}  // namespace
}  // namespace ns
