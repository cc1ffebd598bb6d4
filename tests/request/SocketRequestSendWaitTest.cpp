/*
 * Runs synchronous requests against a scripted peer and checks what they leave behind: return
 * value, LastError, recorded errors and dialogs, and the idle state. A test usually scripts the
 * peer first, then makes and connects the request, then calls ExecuteBO or SendWait. The
 * parameterized suites take a bool that adds doBlockOnRequest, so both ways of waiting must give
 * the same results. The tests on the plain fixture cover a missing connection, a disconnect inside
 * the wait and a send that throws on another thread.
 */
#include "request/SocketRequest.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::RequestTest;
using test::Silent;
using test::TPeerLink;

// Every reply case runs in both wait modes: reading the socket in the request, and
// waiting on the wait object while the main loop runs.
class ReplyTest : public RequestTest, public ::testing::WithParamInterface<bool> {
protected:
    // Options are completed before MakeRequest. Connecting logs in, which is the peer's message 0,
    // so a test's own request is message 1. The check is an EXPECT because ASSERT needs a function
    // that returns void.
    TRequest& Connected(TRequestOptions options = {}) {
        if (GetParam()) options.Include(doBlockOnRequest);
        TRequest& r = MakeRequest(options);
        r.SetConnected(true);
        EXPECT_TRUE(r.Connected());
        return r;
    }
};

TEST_P(ReplyTest, SuccessHandsTheResultsOver) {
    ScriptAfterLogin([](TPeerLink& link, TmList& m) {
        TnsParams in;
        in.LoadFromList("PARAMS", m);
        auto reply = MakeReply(m, true);
        TnsParams out;
        out.AddParam("SERVER_VERSION", Variant(std::string("2.0")));
        // Echoing USER back shows that the input parameters reached the peer, which a fixed answer
        // could not.
        out.AddParam("ECHO", in.ParamValue("USER", Variant::Null()));
        out.SaveToList("BORESULT", *reply);
        link.SendList(*reply);
    });
    TRequest& r = Connected();
    TnsParams in, out;
    in.AddParam("USER", Variant(std::string("LUMOX")));
    ASSERT_TRUE(r.ExecuteBO("Get_ClientVersion", &in, &out));
    EXPECT_EQ(out.ParamValue("SERVER_VERSION", Variant::Null()).AsString(), "2.0");
    EXPECT_EQ(out.ParamValue("ECHO", Variant::Null()).AsString(), "LUMOX");

    auto sent = peer.Message(1);
    ASSERT_TRUE(sent);
    // The fields are then checked by position as well as by name, so reordering the packet fails
    // here too.
    ASSERT_EQ(sent->Count(), 4);
    EXPECT_EQ(sent->Items(0).Name, "ID");
    EXPECT_EQ(sent->Items(1).Name, "TYPE");
    EXPECT_EQ(sent->Items(2).Name, "BONAME");
    EXPECT_EQ(sent->Items(3).Name, "PARAMS");
    EXPECT_EQ(sent->GetString("TYPE"), "BOEXEC");
    EXPECT_EQ(sent->GetString("BONAME"), "Get_ClientVersion");
    EXPECT_TRUE(errors.empty());
    // The reply has been taken off the list and no ID is awaited, so nothing of this request can
    // be matched by the next one.
    EXPECT_EQ(r.ReplyList->Count(), 0);
    EXPECT_EQ(r.AwaitedID.load(), 0);
    EXPECT_FALSE(r.Busy.load());
}

TEST_P(ReplyTest, EmptyInputSendsNoParamsAndMissingResultLeavesOutputEmpty) {
    TRequest& r = Connected();
    TnsParams in, out;
    // Seeded so that a count of 0 proves the output was cleared, not merely left alone.
    out.AddParam("STALE", Variant(int32_t(1)));
    ASSERT_TRUE(r.ExecuteBO("X", &in, &out));
    EXPECT_EQ(out.Count(), 0);
    EXPECT_FALSE(peer.Message(1)->Find("PARAMS"));
}

// One failed reply and its expected effects. Without withCode the reply carries no ERRCODE, and
// the reported code must then be 0.
struct FailedReply {
    const char* name;
    bool withCode;
    int32_t code;
    bool handled;
    TRequestOptions options;
    // The text up to the request ID. For ID 12, "ErrorCode: 7,  MessageCode:" grows to "ErrorCode:
    // 7,  MessageCode:12\r\nServerError:boom".
    const char* lastError;  // nullptr: unchanged
    bool dialog;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const FailedReply& c, std::ostream* os) {
    *os << c.name;
}

class FailedReplyTest : public RequestTest,
                        public ::testing::WithParamInterface<std::tuple<bool, FailedReply>> {};

TEST_P(FailedReplyTest, IsReportedAsTheOptionsSay) {
    const auto& [blocking, c] = GetParam();
    // The init-capture gives the script its own copy of the case instead of tying it to the
    // structured binding.
    ScriptAfterLogin([c = c](TPeerLink& link, TmList& m) {
        auto reply = MakeReply(m, false);
        // A reply that has no RESULT at all must count as failed.
        reply->Remove("RESULT");
        if (c.withCode) reply->SetInteger("ERRCODE", c.code);
        reply->SetString("MSG", "boom");
        reply->SetString("EXTRA", "kept");
        link.SendList(*reply);
    });
    TRequestOptions options = c.options;
    if (blocking) options.Include(doBlockOnRequest);
    TRequest& r = MakeRequest(options);
    handleErrors = c.handled;
    r.SetConnected(true);
    // Set after connecting, so that "before" can only survive if the failed request itself leaves
    // LastError alone.
    r.LastError = "before";
    auto target = std::make_unique<TmList>();
    // Building the packet by hand gives the test the ID, which the expected text contains, and
    // lets it pass its own list for the reply.
    const int32_t id = r.NextRequestID();
    r.SendList->Clear();
    r.SendList->SetInteger("ID", id);
    r.SendList->SetString("TYPE", "BOEXEC");
    EXPECT_FALSE(r.SendWait(target.get(), id, 0));
    if (c.lastError == nullptr) {
        EXPECT_EQ(r.LastError, "before");
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(target->Count(), 0);
    } else {
        const std::string expected =
            std::string(c.lastError) + std::to_string(id) + "\r\nServerError:boom";
        EXPECT_EQ(r.LastError, expected);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].isTimeOut);
        EXPECT_EQ(errors[0].code, c.withCode ? c.code : 0);
        EXPECT_EQ(errors[0].msg, expected);
        // The reply's fields reach the target even though SendWait returns false; only the
        // unreported case leaves it empty.
        EXPECT_EQ(target->GetString("EXTRA"), "kept");
    }
    EXPECT_EQ(dialogs.size(), c.dialog ? 1u : 0u);
}

const TRequestOptions kFailDialog{doShowDlgOnFailRequest};
// The two time-out options must add neither an exception nor a second dialog when a reply did
// arrive.
const TRequestOptions kEverything{doShowDlgOnFailRequest, doTimeoutException, doShowDlgOnTimeOut};

// Six cases in two wait modes give twelve tests. In Quiet, code -1 keeps the failure out of
// LastError, errors and dialogs although kFailDialog is set, and the call still returns false.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedReplyTest,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            FailedReply{"Code7", true, 7, false, {}, "ErrorCode: 7,  MessageCode:", false},
            FailedReply{"NoCode", false, 0, false, {}, "ErrorCode: 0,  MessageCode:", false},
            FailedReply{"Dialog", true, 7, false, kFailDialog, "ErrorCode: 7,  MessageCode:", true},
            FailedReply{"Handled", true, 7, true, kFailDialog,
                        "ErrorCode: 7,  MessageCode:", false},
            // Whatever the options, a failed reply raises nothing.
            FailedReply{"NeverRaises", true, 3, false, kEverything,
                        "ErrorCode: 3,  MessageCode:", true},
            FailedReply{"Quiet", true, -1, false, kFailDialog, nullptr, false})),
    [](const auto& info) {
        // Test names must be unique within a suite, so the mode is appended: Code7 runs as
        // Code7Blocking and Code7Waiting.
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Blocking" : "Waiting");
    });

// The cases fix an order of precedence: a handler that takes the error suppresses both dialog and
// exception; otherwise the dialog wins over the exception when both options are set.
struct TimeoutCase {
    const char* name;
    TRequestOptions options;
    bool handled;
    bool dialog;
    bool raises;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeoutTest : public RequestTest,
                    public ::testing::WithParamInterface<std::tuple<bool, TimeoutCase>> {};

TEST_P(TimeoutTest, FollowsTheOptions) {
    const auto& [blocking, c] = GetParam();
    // The login is still answered; the request after it gets no reply.
    ScriptAfterLogin(Silent);
    TRequestOptions options = c.options;
    if (blocking) options.Include(doBlockOnRequest);
    TRequest& r = MakeRequest(options);
    r.SetTimeOut(1);
    handleErrors = c.handled;
    r.SetConnected(true);
    bool raised = false;
    try {
        // When the call raises, this expectation is never evaluated, so the raised flag below
        // decides the case.
        EXPECT_FALSE(r.ExecuteBO("Slow", nullptr, nullptr));
    } catch (const NsException&) {
        ADD_FAILURE() << "a time-out raises the general error class, not NsException";
    } catch (const Exception& e) {
        raised = true;
        EXPECT_STREQ(e.what(), "Error: Request Timeout");
    }
    EXPECT_EQ(raised, c.raises);
    // LastError and the recorded error are required in all cases, so they must be set before any
    // exception leaves the call.
    EXPECT_EQ(r.LastError, "Error: Request Timeout");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].isTimeOut);
    EXPECT_EQ(errors[0].code, 101);
    EXPECT_EQ(dialogs.size(), c.dialog ? 1u : 0u);
    // The request is idle again and a late reply to it matches nothing.
    EXPECT_FALSE(r.Busy.load());
    EXPECT_EQ(r.AwaitedID.load(), 0);
    // A time-out ends the request, not the connection.
    EXPECT_TRUE(r.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, TimeoutTest,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            TimeoutCase{"Plain", {}, false, false, false},
            TimeoutCase{"Raise", {doTimeoutException}, false, false, true},
            TimeoutCase{"Dialog", {doShowDlgOnTimeOut}, false, true, false},
            TimeoutCase{"DialogWins", {doTimeoutException, doShowDlgOnTimeOut}, false, true, false},
            TimeoutCase{"RaiseHandled", {doTimeoutException}, true, false, false},
            TimeoutCase{"DialogHandled", {doShowDlgOnTimeOut}, true, false, false})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Blocking" : "Waiting");
    });

INSTANTIATE_TEST_SUITE_P(Modes, ReplyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blocking" : "Waiting"; });

// The refusal goes to LastError and, through doShowDlgOnTimeOut, to a dialog, but the error
// handler is not called.
TEST_F(RequestTest, RequestWhileDisconnected) {
    TRequest& r = MakeRequest(TRequestOptions{doShowDlgOnTimeOut});
    EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
    const std::string text =
        "RazIreruv: Can not perform operation on disconnected client (SendWait)";
    EXPECT_EQ(r.LastError, text);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0], text);
    EXPECT_TRUE(errors.empty());
}

TEST_F(RequestTest, DisconnectDuringTheWaitAbortsIt) {
    ScriptAfterLogin(Silent);
    // doBlockOnRequest is left out because the posted function needs the main loop to run during
    // the wait. With doTimeoutException set, an abort must still return false instead of raising.
    TRequest& r = MakeRequest(TRequestOptions{doTimeoutException});
    r.SetTimeOut(5);
    r.SetConnected(true);
    // Runs inside the request's wait, on the main loop, once the request is out.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The function holds only a weak pointer to itself; a shared one would form a cycle and never
    // be freed.
    auto disconnectWhenSent = std::make_shared<std::function<void()>>();
    *disconnectWhenSent = [this, &r, stop, weak = std::weak_ptr(disconnectWhenSent)] {
        if (stop->load()) return;
        // Message one is the login and message two the request. Until the second is there the
        // function posts itself again, so the disconnect cannot come too early.
        if (peer.MessageCount() >= 2) {
            r.SetConnected(false);
        } else if (auto self = weak.lock()) {
            PostToMain(*self);
        }
    };
    PostToMain(*disconnectWhenSent);
    EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
    // This text differs from the "Error: Request Timeout" of an expired wait.
    EXPECT_EQ(r.LastError, "Error: Request to server is timed out");
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(r.Connected());
    // A posting still queued then returns before it touches r.
    stop->store(true);
}

// A send that raises on another thread gives the wait object back: the next request from a
// third thread is answered instead of waiting for ever for the first one's Arm.
TEST_F(RequestTest, ASendThatRaisesOnAThreadLeavesTheWaitObjectToTheNext) {
    ScriptAfterLogin([](TPeerLink& link, TmList& message) { ReplyOk(link, message); });
    TRequest& r = MakeRequest(TRequestOptions{doResetPingOnResponse});
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    std::atomic<bool> failNext{true};
    // Installed after connecting, so the login's own send does not use up the single failure.
    // Testing send first keeps received streams from clearing the flag.
    r.OnStream = [&failNext](TSocketRequest&, bool send, TMemoryStream*, TMemoryStream*&) {
        if (send && failNext.exchange(false)) throw Exception("the stream hook refuses");
    };
    // The exception is caught inside the thread, since one that escapes would end the process
    // through std::terminate.
    std::thread first([&r] {
        try {
            r.ExecuteBO("FIRST", nullptr, nullptr);
        } catch (const std::exception&) {
        }
    });
    while (failNext.load()) PumpMessage();
    // failNext turns false before the exception has unwound; the join makes sure the first request
    // is completely over before the second starts.
    first.join();

    // 0 means still waiting, 1 answered and 2 returned false, so a failure is not mistaken for a
    // hang. The counter is shared because a detached thread may outlive this scope.
    auto answered = std::make_shared<std::atomic<int>>(0);
    std::thread second(
        [&r, answered] { *answered = r.ExecuteBO("SECOND", nullptr, nullptr) ? 1 : 2; });
    const bool ended = PumpUntil([&] { return answered->load() != 0; }, 10000);
    EXPECT_TRUE(ended) << "the second request waited for the first one's wait";
    if (ended) {
        second.join();
        EXPECT_EQ(answered->load(), 1) << r.LastError;
    } else {
        second.detach();  // stuck on the leaked lock: it cannot be joined
    }
}

}  // namespace
}  // namespace ns
