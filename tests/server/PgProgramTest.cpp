// The program on PostgreSQL: it creates the schema at start, and --check-config connects
// and reports it.
#include <gtest/gtest.h>

#include "server/PgConnection.h"
#include "server/PgSchema.h"
#include "server/ServiceError.h"
#include "tests/server/PgInstance.h"
#include "tests/server/ServiceClient.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

TEST(PgProgramTest, TheServerCreatesTheSchemaAtStartAndTheCheckReportsIt) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();

    // The check only connects and reports: it leaves the database without a schema, which is why
    // the server started below still logs an upgrade from version 0.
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
        // Zero needs a normal exit within ten seconds of SIGTERM; a process that dies by a signal
        // or overruns the wait gives -1. The log is read after this, so it also holds what was
        // written while stopping.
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
    // Cuts at the first space, dropping the remark about /health that follows the URL.
    const std::string url = line.substr(0, line.find(' '));
    TTempFolder scratch;
    TChildProcess curl("/usr/bin/curl", {"-s", url}, EnvironmentWith({}), scratch.PathOf("out"),
                       scratch.PathOf("err"));
    curl.WaitFor(std::chrono::seconds(10));
    // The quotes in the instance name must arrive escaped by backslashes, or they would end the
    // label value early. The leading comma means that another label comes before this one.
    EXPECT_NE(ReadWhole(scratch.PathOf("out")).find(",instance=\"first \\\"quoted\\\"\"} 1\n"),
              std::string::npos)
        << ReadWhole(scratch.PathOf("out"));
}

// The status of /health, by curl.
std::string HealthStatus(const std::string& url) {
    TTempFolder scratch;
    // The body is discarded and -w prints the status alone, so the output file holds just "200"
    // for a good answer. If curl has not finished within the wait, the file is still empty and the
    // comparison fails.
    TChildProcess curl("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url},
                       EnvironmentWith({}), scratch.PathOf("out"), scratch.PathOf("err"));
    curl.WaitFor(std::chrono::seconds(10));
    return ReadWhole(scratch.PathOf("out"));
}

// Transactions holding every session connection make a busy database, not a sick one: a load
// balancer must not take the instance out for it.
TEST(PgProgramTest, TheHealthStaysGoodWhileTransactionsHoldEveryConnection) {
    NS_REQUIRE_POSTGRESQL(cluster);
    // With a single session connection, one open transaction is enough to use them all up.
    TPgInstance server(cluster->CreateDatabase(), "busy",
                       {"--db-connections", "1", "--metrics", "127.0.0.1:0"});
    ASSERT_NE(server.Port(), 0) << server.Log();
    const std::string log = server.Log();
    const auto at = log.find("metrics on http://");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string base = log.substr(at + 11, log.find(' ', at + 11) - at - 11);
    const std::string health = base.substr(0, base.rfind('/')) + "/health";
    EXPECT_EQ(HealthStatus(health), "200");

    TServiceClient holder(server.Port());
    ASSERT_TRUE(holder.Call("STARTTRANSACTION").Result);
    TServiceClient other(server.Port());
    // Proves that the holder really has the only connection; without this the 200 below would say
    // nothing about a busy database.
    ASSERT_EQ(other.Call("STARTTRANSACTION").Code, seNoFreeConnection);
    EXPECT_EQ(HealthStatus(health), "200");
    ASSERT_TRUE(holder.Call("ROLLBACK").Result);
    EXPECT_EQ(HealthStatus(health), "200");
}

TEST(PgProgramTest, TheCheckFailsWithTheReasonWhenTheDatabaseCannotBeReached) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string missing = cluster->Uri("no_such_database");
    const TProgramRun run = RunProgram({"--check-config", "--database", missing});
    // The program must exit by itself with 2; RunProgram leaves -1 when it is still running after
    // 30 seconds or died by a signal.
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("no_such_database"), std::string::npos) << run.Err;

    // A URI libpq cannot read stops the start as it stops the check.
    for (const char* flag : {"--check-config", "--threads"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args{"--database", "postgresql://x@/db?nosuchoption=1", "--port",
                                      "0"};
        args.push_back(flag);
        // --threads takes a value and --check-config does not. The --threads round is thus an
        // ordinary start, which must end by itself.
        if (std::string(flag) == "--threads") args.push_back("2");
        const TProgramRun bad = RunProgram(args);
        EXPECT_EQ(bad.Status, 2);
        EXPECT_NE(bad.Err.find("not a PostgreSQL connection URI"), std::string::npos) << bad.Err;
    }

    // A password in the URI is never shown.
    const TProgramRun secret =
        RunProgram({"--check-config", "--database",
                    "postgresql://someone:hunter2@/nowhere?host=" + cluster->Folder() + "/none"});
    // A host that begins with a slash is a socket folder to libpq; this one does not exist, so
    // connecting fails and the program has to report an error about this URI.
    EXPECT_EQ(secret.Status, 2);
    EXPECT_EQ(secret.Err.find("hunter2"), std::string::npos) << secret.Err;
    EXPECT_NE(secret.Err.find("***"), std::string::npos) << secret.Err;
}

// A database left at the first schema version with LOCKID locks in it: the upgrade counts
// them, so the bounds hold from the first new lock on.
TEST(PgProgramTest, AnUpgradeCountsTheLocksTheOlderSchemaHeld) {
    NS_REQUIRE_POSTGRESQL(cluster);
    const std::string uri = cluster->CreateDatabase();
    {
        TPgSettings settings;
        settings.Uri = uri;
        TPgConnection db(settings);
        db.Exec("BEGIN");
        db.Exec("CREATE TABLE ns_schema (version integer NOT NULL)");
        // Only the first migration is applied, and the version row below matches it, so the server
        // finds version 1 and runs the later migrations over the rows inserted here.
        for (const char* statement : PgMigrations().front().Statements) db.Exec(statement);
        db.Exec("INSERT INTO ns_schema (version) VALUES (1)");
        db.Exec(
            "INSERT INTO ns_locks (name, owner) VALUES"
            " (convert_to('a1', 'UTF8'), convert_to('old a', 'UTF8')),"
            " (convert_to('a2', 'UTF8'), convert_to('old a', 'UTF8')),"
            " (convert_to('b1', 'UTF8'), convert_to('old b', 'UTF8'))");
        db.Exec("COMMIT");
    }
    // The old rows make three locks of two owners, so these bounds leave room for exactly one more
    // lock and one more owner.
    TPgInstance server(uri, "first", {"--max-locks", "4", "--max-lock-owners", "3"});
    ASSERT_NE(server.Port(), 0) << server.Log();
    EXPECT_NE(server.Log().find("database schema version 1 upgraded to"), std::string::npos)
        << server.Log();
    TServiceClient first(server.Port());
    TServiceClient second(server.Port());
    EXPECT_EQ(first.Lock("a1").Code, seLockHeld);
    // Fills both bounds: four locks, three owners. The refused a1 before it took up no place.
    EXPECT_TRUE(first.Lock("x").Result);
    EXPECT_EQ(first.Lock("y").Code, seLockTableFull);
    // This would be both a fifth lock and a fourth owner; the owner bound is the one reported. The
    // first client, already counted as an owner, met the lock bound instead.
    EXPECT_EQ(second.Lock("y").Code, seLockOwnersFull);
    // Gives back a lock and, as it was this client's only one, an owner too: three locks and two
    // owners, so the second client now fits.
    EXPECT_TRUE(first.Unlock("x").Result);
    EXPECT_TRUE(second.Lock("y").Result);
    EXPECT_EQ(first.Lock("x").Code, seLockOwnersFull);
}

}  // namespace
}  // namespace ns::test

#endif
