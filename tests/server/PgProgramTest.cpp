// The program on PostgreSQL: it creates the schema at start, and --check-config connects
// and reports it.
#include <gtest/gtest.h>

#include "server/PgSchema.h"
#include "tests/server/PgInstance.h"
#include "tests/server/ServiceClient.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

TEST(PgProgramTest, TheServerCreatesTheSchemaAtStartAndTheCheckReportsIt) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();

    const TProgramRun before = RunProgram({"--check-config", "--database", uri});
    EXPECT_EQ(before.Status, 0) << before.Err;
    EXPECT_NE(before.Out.find("no schema yet"), std::string::npos) << before.Out;

    {
        TPgInstance server(uri, "first");
        ASSERT_NE(server.Port(), 0) << server.Log();
        TServiceClient client(server.Port());
        ASSERT_TRUE(client.LoggedIn);
        EXPECT_TRUE(client.Put("k", "v").Result);
        EXPECT_EQ(client.Get("k"), "v");
        EXPECT_EQ(server.Stop(), 0);
        const std::string log = server.Log();
        EXPECT_NE(log.find("instance first"), std::string::npos) << log;
        EXPECT_NE(log.find("database schema version 0 upgraded to"), std::string::npos) << log;
    }

    const TProgramRun after = RunProgram({"--check-config", "--database", uri});
    EXPECT_EQ(after.Status, 0) << after.Err;
    EXPECT_NE(after.Out.find("schema version " + std::to_string(PgSchemaVersion()) + " (current)"),
              std::string::npos)
        << after.Out;
    EXPECT_NE(after.Out.find("config ok"), std::string::npos) << after.Out;

    // A second start finds the schema and keeps the data.
    TPgInstance again(uri, "first");
    ASSERT_NE(again.Port(), 0) << again.Log();
    TServiceClient client(again.Port());
    EXPECT_EQ(client.Get("k"), "v");
}

TEST(PgProgramTest, TheCheckFailsWithTheReasonWhenTheDatabaseCannotBeReached) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string missing = cluster->Uri("no_such_database");
    const TProgramRun run = RunProgram({"--check-config", "--database", missing});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("no_such_database"), std::string::npos) << run.Err;

    // A password in the URI is never shown.
    const TProgramRun secret =
        RunProgram({"--check-config", "--database",
                    "postgresql://someone:hunter2@/nowhere?host=" + cluster->Folder() + "/none"});
    EXPECT_EQ(secret.Status, 2);
    EXPECT_EQ(secret.Err.find("hunter2"), std::string::npos) << secret.Err;
    EXPECT_NE(secret.Err.find("***"), std::string::npos) << secret.Err;
}

}  // namespace
}  // namespace ns::test

#endif
