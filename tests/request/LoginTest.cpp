// The login part: the moves of the login state, and the login data taken from a reply.
#include "request/Login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "encoding/Variant.h"
#include "system/NsErrors.h"

namespace ns {
namespace {

TEST(LoginStateTest, KeepsThePublishedValues) {
    EXPECT_EQ(static_cast<int>(lsLoggedOut), 0);
    EXPECT_EQ(static_cast<int>(lsLoggingIn), 1);
    EXPECT_EQ(static_cast<int>(lsLoggedIn), 2);
}

struct Move {
    TLoginState from;
    TLoginEvent event;
    TLoginState to;
};

// Every state under every event.
constexpr Move kMoves[] = {
    {lsLoggedOut, leStarted, lsLoggingIn},
    {lsLoggingIn, leStarted, lsLoggingIn},
    {lsLoggedIn, leStarted, lsLoggingIn},
    // Only a running handshake is logged in by its reply: one that comes after the link
    // closed, or after a refusal, leaves the state alone.
    {lsLoggedOut, leAccepted, lsLoggedOut},
    {lsLoggingIn, leAccepted, lsLoggedIn},
    {lsLoggedIn, leAccepted, lsLoggedIn},
    {lsLoggedOut, leRefused, lsLoggedOut},
    {lsLoggingIn, leRefused, lsLoggedOut},
    {lsLoggedIn, leRefused, lsLoggedOut},
    {lsLoggedOut, leSkipped, lsLoggedIn},
    {lsLoggingIn, leSkipped, lsLoggedIn},
    {lsLoggedIn, leSkipped, lsLoggedIn},
    {lsLoggedOut, leLinkClosed, lsLoggedOut},
    {lsLoggingIn, leLinkClosed, lsLoggedOut},
    {lsLoggedIn, leLinkClosed, lsLoggedOut},
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const Move& m, std::ostream* os) {
    *os << "state " << int{m.from} << " event " << int{m.event} << " to " << int{m.to};
}

class LoginMoveTest : public ::testing::TestWithParam<Move> {};

TEST_P(LoginMoveTest, LeadsToItsState) {
    const Move m = GetParam();
    EXPECT_EQ(NextLoginState(m.from, m.event), m.to);
    std::atomic<TLoginState> state{m.from};
    EXPECT_EQ(AdvanceLoginState(state, m.event), m.to);
    EXPECT_EQ(state.load(), m.to);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginMoveTest, ::testing::ValuesIn(kMoves));

// The reply's DATA replaces the login data; a DATA that is no parameter list leaves none.
TEST(LoginTest, TakesTheReplysDataOrLeavesNoneWhenItCannotBeRead) {
    TLogin login;
    login.Data().AddParam("SENT", Variant("before"));

    TnsParams answered;
    answered.AddParam("TOKEN", Variant("t-1"));
    TmList reply;
    answered.SaveToList("DATA", reply);
    login.TakeData(reply);
    EXPECT_EQ(login.Data().Count(), 1);
    EXPECT_EQ(login.Data().ParamValue("TOKEN", Variant::Null()).AsString(), "t-1");

    TmList without;
    login.TakeData(without);
    EXPECT_EQ(login.Data().Count(), 0);

    login.Data().AddParam("SENT", Variant("again"));
    TMemoryStream garbage;
    garbage.WriteBuffer("\xFF\xFF\xFF\x7Fgarbage", 11);
    TmList broken;
    broken.SetStream("DATA", garbage);
    EXPECT_THROW(login.TakeData(broken), std::exception);
    EXPECT_EQ(login.Data().Count(), 0);
}

TEST(LoginTest, TheMarkLetsOnlyTheMarkedThreadsNextRequestThrough) {
    TLogin login;
    EXPECT_FALSE(login.TakeMark());
    login.MarkThread();
    bool otherTook = true;
    std::thread other([&] { otherTook = login.TakeMark(); });
    other.join();
    EXPECT_FALSE(otherTook);
    EXPECT_TRUE(login.TakeMark());
    EXPECT_FALSE(login.TakeMark()) << "taken once";
}

}  // namespace
}  // namespace ns
