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

    // A second start finds the schema and keeps the data; its metrics name the instance.
    TPgInstance again(uri, "first \"quoted\"", {"--metrics", "127.0.0.1:0"});
    ASSERT_NE(again.Port(), 0) << again.Log();
    TServiceClient client(again.Port());
    EXPECT_EQ(client.Get("k"), "v");
    const std::string log = again.Log();
    const auto at = log.find("metrics on http://");
    ASSERT_NE(at, std::string::npos) << log;
    // "metrics on URL (health at /health)"
    const std::string line = log.substr(at + 11, log.find('\n', at) - at - 11);
    const std::string url = line.substr(0, line.find(' '));
    TTempFolder scratch;
    TChildProcess curl("/usr/bin/curl", {"-s", url}, EnvironmentWith({}), scratch.PathOf("out"),
                       scratch.PathOf("err"));
    curl.WaitFor(std::chrono::seconds(10));
    EXPECT_NE(ReadWhole(scratch.PathOf("out")).find(",instance=\"first \\\"quoted\\\"\"} 1\n"),
              std::string::npos)
        << ReadWhole(scratch.PathOf("out"));
}

TEST(PgProgramTest, TheCheckFailsWithTheReasonWhenTheDatabaseCannotBeReached) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string missing = cluster->Uri("no_such_database");
    const TProgramRun run = RunProgram({"--check-config", "--database", missing});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("no_such_database"), std::string::npos) << run.Err;

    // A URI libpq cannot read stops the start as it stops the check.
    for (const char* flag : {"--check-config", "--threads"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args{"--database", "postgresql://x@/db?nosuchoption=1", "--port",
                                      "0"};
        args.push_back(flag);
        if (std::string(flag) == "--threads") args.push_back("2");
        const TProgramRun bad = RunProgram(args);
        EXPECT_EQ(bad.Status, 2);
        EXPECT_NE(bad.Err.find("not a PostgreSQL connection URI"), std::string::npos) << bad.Err;
    }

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
