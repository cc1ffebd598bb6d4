// A reload as an operator makes it while links are up: the users file rewritten, the
// reload entry point called, and what the sessions already logged in may do afterwards.
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "server/CommandLine.h"
#include "server/ConfigCheck.h"
#include "server/Reload.h"
#include "server/ServiceError.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {
namespace {

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        hash =
            TUserStore::HashPassword("pw", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    }
    // lines: "name" or "name:admin"; each gets the password "pw".
    void WriteUsers(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            const auto colon = line.find(':');
            text += colon == std::string::npos
                        ? line + ":" + hash + "\n"
                        : line.substr(0, colon) + ":" + hash + line.substr(colon) + "\n";
        }
        etc.Write("users", text);
    }
    std::vector<std::string> Args(const std::string& anonymous) const {
        return {"--users", etc.PathOf("users"), "--anonymous-logins", anonymous};
    }
    std::unique_ptr<TRawClient> LogIn(const std::string& user) {
        auto raw = std::make_unique<TRawClient>(server->Port());
        TmList reply;
        EXPECT_TRUE(raw->Exchange(*LoginList(1, user, user.empty() ? "" : "pw"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT", false)) << user;
        return raw;
    }
    // The ERRCODE a server message to nobody online gets: 33 unless the sender is an
    // administrator (then 30); -2 when the link gave no answer.
    static int32_t ServerMessageCode(TRawClient& link) {
        auto list =
            MakeList({Int("ID", 7), Str("COMMAND", "#SERVERMSG"), Str("TYPE", "CLIENTMSG")});
        list->SetVariant("DATA", Variant("@nobody NOTICE x"));
        TmList reply;
        if (!link.Exchange(*list, reply)) return -2;
        return reply.GetInteger("ERRCODE", 0);
    }

    std::string hash;
    TTempFolder etc;
    std::unique_ptr<TTestServer> server;
};

TEST_F(ReloadTest, ItHoldsOpenSessionsToTheNewUsersAdminFlagsAndAnonymousSetting) {
    struct TCase {
        const char* User;  // "" logs in anonymously
        const char* Before;
        const char* After;  // nullptr: removed from the file
        bool Closed;
        int32_t CodeAfter;  // of a server message, when still open
        const char* Logged;
    } const cases[] = {
        {"keeper", "keeper:admin", "keeper:admin", false, seUserNotOnline, nullptr},
        {"plain", "plain", "plain", false, seNotAdministrator, nullptr},
        {"demoted", "demoted:admin", "demoted", false, seNotAdministrator,
         "user=demoted: no longer an administrator after a reload"},
        {"promoted", "promoted", "promoted:admin", false, seUserNotOnline,
         "user=promoted: made an administrator by a reload"},
        {"removed", "removed:admin", nullptr, true, 0,
         "closed: user removed from the users file by a reload; user=removed"},
        {"", nullptr, nullptr, true, 0, "closed: anonymous logins were switched off by a reload"},
    };
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const TCase& c : cases) {
        if (c.Before) before.push_back(c.Before);
        if (c.After) after.push_back(c.After);
    }
    WriteUsers(before);
    TServerConfig config = TestConfig();
    config.UsersFile = etc.PathOf("users");
    config.AnonymousUpdates = true;
    server = std::make_unique<TTestServer>(config);
    std::vector<std::unique_ptr<TRawClient>> links;
    for (const TCase& c : cases) links.push_back(LogIn(c.User));

    WriteUsers(after);
    ASSERT_TRUE(ReloadSettings(server->Server().Dispatcher(), Args("refuse"), server->Log().Log()));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(std::string("user \"") + c.User + "\"");
        if (c.Closed) {
            EXPECT_TRUE(links[i]->WaitClosed());
        } else {
            EXPECT_EQ(ServerMessageCode(*links[i]), c.CodeAfter);
        }
        if (c.Logged) {
            EXPECT_TRUE(server->Log().Contains(c.Logged));
        }
    }
    // Reviewed once per reload: a second look changes and logs nothing more.
    EXPECT_EQ(ServerMessageCode(*links[2]), seNotAdministrator);
    size_t demotions = 0;
    for (const std::string& line : server->Log().Lines())
        if (line.find("no longer an administrator") != std::string::npos) ++demotions;
    EXPECT_EQ(demotions, 1u);
}

TEST_F(ReloadTest, ARequestThatOvertakesTheReviewIsHeldToTheNewUsersToo) {
    WriteUsers({"stays", "goes:admin"});
    TServerConfig config = TestConfig();
    config.UsersFile = etc.PathOf("users");
    server = std::make_unique<TTestServer>(config);
    auto goes = LogIn("goes");
    auto stays = LogIn("stays");
    WriteUsers({"stays"});
    // The settings change as a reload makes them, without the server's review of its links.
    const TCheckedConfig checked = CheckConfig(ParseCommandLine(Args("refuse")).Config);
    TServerConfig reloaded = config;
    TRequestDispatcher& dispatcher = server->Server().Dispatcher();
    dispatcher.OnReload(nullptr);
    dispatcher.Reload(reloaded, checked.Users);
    EXPECT_EQ(ServerMessageCode(*goes), -2);
    EXPECT_TRUE(goes->WaitClosed());
    EXPECT_EQ(ServerMessageCode(*stays), seNotAdministrator);
}

}  // namespace
}  // namespace ns::test
