// The database services of the program itself: unique numbers across a kill -9, and a
// business-object library loaded the way a deployer loads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/ServiceError.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/ServiceClient.h"
#include "tests/support/ChildProcess.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

// The program on a free port; killed hard unless it ended.
class TServerProcess {
public:
    explicit TServerProcess(const std::vector<std::string>& args)
        : process_(NS_SERVER_PROGRAM, args, TProcessOptions().WithOutput(TRedirect::Pipe())) {
        const std::string text = process_.ReadLine();
        const auto colon = text.rfind(':');
        if (text.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    }
    uint16_t Port() const { return port_; }
    void Kill() { process_.Kill(); }
    // The exit status once it ends by itself.
    int Wait() { return process_.Wait(); }

private:
    TProcess process_;
    uint16_t port_ = 0;
};

// Runs the program with args until it ends by itself, or kills it after timeoutMs; its
// exit status (-1 when killed) and what it wrote to stderr.
int RunToTheEnd(const std::vector<std::string>& args, std::string& errors, int timeoutMs = 10000) {
    TProcess process(NS_SERVER_PROGRAM, args, TProcessOptions().WithErrors(TRedirect::Pipe()));
    if (!process.Started()) return -2;
    if (!process.ReadErrorsToEnd(errors, timeoutMs)) {
        process.Kill();
        return -1;
    }
    return process.Wait();
}

std::vector<std::string> ServerArgs(const std::string& database,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", "0", "--database", database, "--threads", "2"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(ServicesProgramTest, UniqueNumbersAreNeverHandedOutTwiceAcrossAHardKill) {
    TTempFolder folder;
    const std::string database = folder.PathOf("services.db");
    constexpr int kBlock = 50;
    constexpr int kClients = 4;
    const std::vector<std::string> args = ServerArgs(database, {"--id-block", "50"});

    std::vector<std::vector<int64_t>> before(kClients);
    {
        TServerProcess server(args);
        ASSERT_NE(server.Port(), 0);
        std::atomic<int> total{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                TServiceClient client(server.Port());
                // Until the link dies with the server.
                for (;;) {
                    const TAnswer answer = client.UniqueId("order");
                    if (!answer.Answered || !answer.Result) return;
                    before[c].push_back(answer.Number);
                    ++total;
                }
            });
        }
        while (total.load() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.Kill();  // in the middle of the clients' requests
        for (auto& thread : clients) thread.join();
    }

    std::set<int64_t> seen;
    int64_t largestBefore = 0;
    for (const auto& numbers : before)
        for (const int64_t n : numbers) {
            EXPECT_GT(n, 0);
            EXPECT_TRUE(seen.insert(n).second) << n << " twice";
            largestBefore = std::max(largestBefore, n);
        }

    TServerProcess again(args);
    ASSERT_NE(again.Port(), 0);
    int64_t smallestAfter = INT64_MAX;
    std::vector<std::thread> clients;
    std::vector<std::vector<int64_t>> after(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            TServiceClient client(again.Port());
            for (int i = 0; i < 300; ++i) after[c].push_back(client.UniqueId("order").Number);
        });
    }
    for (auto& thread : clients) thread.join();
    for (const auto& numbers : after)
        for (const int64_t n : numbers) {
            EXPECT_TRUE(seen.insert(n).second) << n << " handed out again after the restart";
            smallestAfter = std::min(smallestAfter, n);
        }
    // At most the rest of one block is skipped: the last reservation covered the numbers
    // handed out (a few of them never reached their client) and one block more.
    EXPECT_GT(smallestAfter, largestBefore);
    EXPECT_LE(smallestAfter, largestBefore + kClients + kBlock + 1);
}

TEST(ServicesProgramTest, ASecondServerOnTheSameDatabaseRefusesToStart) {
    TTempFolder folder;
    const std::string database = folder.PathOf("shared.db");
    TServerProcess first(ServerArgs(database));
    ASSERT_NE(first.Port(), 0);

    std::string errors;
    EXPECT_EQ(RunToTheEnd(ServerArgs(database), errors), 2);
    EXPECT_NE(errors.find("is in use by another server"), std::string::npos) << errors;
    EXPECT_NE(errors.find(database + ".lock"), std::string::npos) << errors;
    // The first one still serves its numbers.
    TServiceClient client(first.Port());
    EXPECT_TRUE(client.UniqueId("n").Result);

    // A configuration check says so without failing: a running server's is checked too.
    std::string checked;
    EXPECT_EQ(RunToTheEnd(ServerArgs(database, {"--check-config"}), checked), 0);
    EXPECT_NE(checked.find("is in use by another server"), std::string::npos) << checked;

    // Once the first is gone, however it went, the file is free.
    first.Kill();
    TServerProcess second(ServerArgs(database));
    EXPECT_NE(second.Port(), 0);
}

#ifdef NS_EXAMPLE_OBJECTS_LIBRARY

TEST(ServicesProgramTest, ALibraryOfBusinessObjectsIsLoadedAtStart) {
    TServerProcess server(
        ServerArgs(":memory:", {"--business-objects", NS_EXAMPLE_OBJECTS_LIBRARY}));
    ASSERT_NE(server.Port(), 0);
    TServiceClient client(server.Port());
    ASSERT_TRUE(client.LoggedIn);

    TnsParams echo;
    echo.AddParam("A", Variant("text"));
    echo.AddParam("B", Variant(int32_t(7)));
    const TAnswer echoed = client.Call("BOEXEC", {Str("BONAME", "Echo")}, &echo);
    ASSERT_TRUE(echoed.Result) << echoed.Message;
    EXPECT_EQ(echoed.Out, (std::map<std::string, std::string>{{"A", "text"}, {"B", "7"}}));

    auto add = [&](const std::string& text) {
        TnsParams params;
        params.AddParam("TEXT", Variant(text));
        return client.Call("BOEXEC", {Str("BONAME", "Notes_Add")}, &params);
    };
    auto count = [&] { return client.Call("BOEXEC", {Str("BONAME", "Notes_Count")}).Out["COUNT"]; };
    ASSERT_TRUE(client.Call("STARTTRANSACTION").Result);
    ASSERT_TRUE(add("taken back").Result);
    EXPECT_EQ(count(), "1");
    ASSERT_TRUE(client.Call("ROLLBACK").Result);
    EXPECT_EQ(count(), "0");
    const TAnswer kept = add("kept");
    ASSERT_TRUE(kept.Result);
    EXPECT_EQ(kept.Out.at("ID"), "1");
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(add("").Code, seBusinessObjectFailed);
    EXPECT_EQ(client.Call("TBLNAMES", {TEntry{TEntry::Boolean, "SYSTBL", {}, 0}}).Text,
              "Kv\r\nNotes");
}

#endif

TEST(ServicesProgramTest, ALibraryThatCannotBeLoadedStopsTheStart) {
    TTempFolder folder;
    folder.Write("not-a-library.so", "text");
    for (const std::string& path :
         {folder.PathOf("missing.so"), folder.PathOf("not-a-library.so")}) {
        SCOPED_TRACE(path);
        TServerProcess server(ServerArgs(":memory:", {"--business-objects", path}));
        EXPECT_EQ(server.Port(), 0);
        EXPECT_EQ(server.Wait(), 2);
    }
}

}  // namespace
}  // namespace ns::test

#endif
