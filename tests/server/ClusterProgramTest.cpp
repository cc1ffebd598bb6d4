// Three request-server programs on one PostgreSQL behave as one server to their clients:
// broadcasts, questions and server messages reach users on every instance, and a release
// published once is served by all three once each holds the file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/UserStore.h"
#include "tests/server/PgInstance.h"
#include "tests/server/ServiceClient.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

bool Eventually(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A logged-in link that reads what is pushed to it.
struct TClient {
    TClient(uint16_t port, const std::string& user) : raw(port) {
        TmList reply;
        loggedIn = raw.Exchange(*LoginList(1, user, "pw"), reply) && reply.GetBoolean("RESULT");
    }
    // The next list of TYPE type (pushes) or with ID id (replies), skipping others.
    std::unique_ptr<TmList> Next(const std::string& type, int32_t id = -1, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            auto list = std::make_unique<TmList>();
            if (!raw.ReadList(*list, 200)) continue;
            if (id >= 0 ? list->GetInteger("ID", -2) == id && list->GetString("TYPE", "").empty()
                        : list->GetString("TYPE", "") == type)
                return list;
        }
        return nullptr;
    }
    int32_t Send(const std::string& command, const std::string& data) {
        auto list = MakeList({Int("ID", ++id), Str("COMMAND", command), Str("TYPE", "CLIENTMSG")});
        list->SetVariant("DATA", Variant(data));
        raw.SendList(*list);
        return id;
    }
    TRawClient raw;
    bool loggedIn = false;
    int32_t id = 1;
};

class ClusterProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        cluster = TPgCluster::Shared();
        if (!cluster) GTEST_SKIP() << TPgCluster::SkipReason();
        uri = cluster->CreateDatabase();
        const std::string hash =
            TUserStore::HashPassword("pw", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
        std::string users;
        for (const char* user : {"alice", "bob", "carol"}) users += user + (":" + hash) + "\n";
        users += "root:" + hash + ":admin\n";
        etc.Write("users", users);
        for (int i = 0; i < 3; ++i) {
            roots.push_back(etc.PathOf("root" + std::to_string(i)));
            std::filesystem::create_directory(roots.back());
        }
    }
    void StartThree() {
        for (int i = 0; i < 3; ++i) {
            servers.push_back(std::make_unique<TPgInstance>(
                uri, "i" + std::to_string(i),
                std::vector<std::string>{"--users", etc.PathOf("users"), "--root", roots[i],
                                         "--version", "LUMOX=1.0", "--instance-lease", "5000"}));
            ASSERT_NE(servers.back()->Port(), 0) << servers.back()->Log();
        }
    }
    // Logs user in on instance i and waits until another instance knows of the session.
    std::unique_ptr<TClient> Login(int i, const std::string& user) {
        auto client = std::make_unique<TClient>(servers[i]->Port(), user);
        EXPECT_TRUE(client->loggedIn);
        return client;
    }
    // Asks instance i's server who is logged in, by an addressed broadcast from a watcher
    // that misses nobody once everyone is known.
    void AwaitPresence(TClient& from, const std::string& users) {
        ASSERT_TRUE(Eventually([&] {
            const int32_t id = from.Send("PING", "@" + users + " are you there");
            auto reply = from.Next("", id, 2000);
            return reply && reply->GetBoolean("MSGRLT", false);
        })) << servers[0]->Log()
            << servers[1]->Log();
    }
    std::string Version(int i) {
        TServiceClient client(servers[i]->Port(), {}, "alice");
        TnsParams params;
        params.AddParam("USER", Variant("LUMOX"));  // the product, as the updater sends it
        const TAnswer answer = client.Call("BOEXEC", {Str("BONAME", "Get_ClientVersion")}, &params);
        const auto it = answer.Out.find("SERVER_VERSION");
        return it == answer.Out.end() ? std::string() : it->second;
    }

    TPgCluster* cluster = nullptr;
    std::string uri;
    TTempFolder etc;
    std::vector<std::string> roots;
    std::vector<std::unique_ptr<TPgInstance>> servers;
};

TEST_F(ClusterProgramTest, BroadcastsQuestionsAndServerMessagesCrossInstances) {
    StartThree();
    auto alice = Login(0, "alice");
    auto bob = Login(1, "bob");
    auto carol = Login(2, "carol");
    AwaitPresence(*alice, "bob,carol");
    // The pings of the wait reached bob and carol: they are read away first.
    while (bob->Next("BROADCAST", -1, 300)) {
    }
    while (carol->Next("BROADCAST", -1, 300)) {
    }

    const int32_t id = alice->Send("CHAT", "hello all");
    auto reply = alice->Next("", id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetVariant("DATA", Variant::Null()).AsInteger(), 2);
    auto atBob = bob->Next("BROADCAST");
    auto atCarol = carol->Next("BROADCAST");
    ASSERT_TRUE(atBob && atCarol);
    EXPECT_EQ(atBob->GetVariant("DATA", Variant::Null()).AsString(), "hello all");
    EXPECT_EQ(atBob->GetString("SENDER", ""), "alice");
    EXPECT_EQ(atBob->GetInteger("COUNTER", 0), atCarol->GetInteger("COUNTER", -1));

    // A question from alice on i0 to carol on i2, answered there.
    const int32_t ask = alice->Send("#ASK", "@carol PRICE apples");
    auto question = carol->Next("WAMSG");
    ASSERT_TRUE(question);
    EXPECT_EQ(question->GetString("SENDER", ""), "alice");
    auto answer = MakeList(
        {Str("USERS", "alice"), Int("ID", question->GetInteger("ID", 0)), Str("TYPE", "WARMSG")});
    answer->SetVariant("DATA", Variant("3 a kilo"));
    carol->raw.SendList(*answer);
    auto answered = alice->Next("", ask);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->GetBoolean("RESULT", false));
    EXPECT_EQ(answered->GetVariant("DATA", Variant::Null()).AsString(), "3 a kilo");

    // A server message from root on i1 reaches everyone.
    auto root = Login(1, "root");
    AwaitPresence(*root, "alice,carol");
    const int32_t notice = root->Send("#SERVERMSG", "NOTICE maintenance at noon");
    auto sent = root->Next("", notice);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->GetBoolean("RESULT", false));
    for (TClient* c : {alice.get(), bob.get(), carol.get()}) {
        auto message = c->Next("SERVERMSG");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->GetString("COMMAND", ""), "NOTICE");
    }

    // i2 is killed: a question to carol fails at once (within the lease), not after 30 s.
    servers[2]->Kill();
    const int32_t lost = alice->Send("#ASK", "@carol PRICE pears");
    auto failed = alice->Next("", lost, 25000);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->GetBoolean("RESULT", true));
    const int32_t code = failed->GetInteger("ERRCODE", 0);
    EXPECT_TRUE(code == 30 || code == 31) << code;
}

TEST_F(ClusterProgramTest, AReleasePublishedOnceIsServedByEachInstanceOnceItHoldsTheFile) {
    StartThree();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Version(i), "1.0");
    const std::string file = etc.PathOf("lumox-2.0.exe");
    std::ofstream(file, std::ios::binary) << std::string(5000, 'L');
    // Published into instance 0's folder; the others' copies lag behind.
    const TProgramRun run =
        RunProgram({"publish", "--root", roots[0], "--name", "LUMOX.EXE", "--from", file,
                    "--version", "LUMOX=2.0", "--database", uri});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("in the database"), std::string::npos) << run.Out;
    ASSERT_TRUE(Eventually([&] { return Version(0) == "2.0"; }));
    EXPECT_EQ(Version(1), "1.0");
    // A copy that is not yet whole is not served.
    std::ofstream(roots[1] + "/LUMOX.EXE", std::ios::binary) << std::string(4000, 'L');
    std::ofstream(roots[2] + "/LUMOX.EXE", std::ios::binary) << std::string(5000, 'X');
    // Each says why once it looked, and answers the version before meanwhile.
    ASSERT_TRUE(Eventually([&] {
        return servers[1]->Log().find("has 4000 bytes here") != std::string::npos &&
               servers[2]->Log().find("another SHA-256") != std::string::npos;
    })) << servers[1]->Log()
        << servers[2]->Log();
    EXPECT_EQ(Version(1), "1.0");
    EXPECT_EQ(Version(2), "1.0");
    for (int i : {1, 2})
        std::filesystem::copy_file(roots[0] + "/LUMOX.EXE", roots[i] + "/LUMOX.EXE",
                                   std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Eventually([&] { return Version(1) == "2.0" && Version(2) == "2.0"; }));

    // A signed release carries its signature the same way: the file alone is not enough.
    ASSERT_EQ(RunProgram({"keygen", "--secret", etc.PathOf("release.key")}).Status, 0);
    std::ofstream(file, std::ios::binary) << std::string(6000, 'M');
    const TProgramRun signedRun = RunProgram(
        {"publish", "--root", roots[0], "--name", "LUMOX.EXE", "--from", file, "--version",
         "LUMOX=3.0", "--database", uri, "--secret", etc.PathOf("release.key")});
    ASSERT_EQ(signedRun.Status, 0) << signedRun.Err;
    ASSERT_TRUE(Eventually([&] { return Version(0) == "3.0"; }));
    std::filesystem::copy_file(roots[0] + "/LUMOX.EXE", roots[1] + "/LUMOX.EXE",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Eventually([&] {
        return servers[1]->Log().find("LUMOX.EXE.sig here is not") != std::string::npos;
    })) << servers[1]->Log();
    // Its copy is no longer 2.0's either: the configured version is answered meanwhile.
    EXPECT_EQ(Version(1), "1.0");
    std::filesystem::copy_file(roots[0] + "/LUMOX.EXE.sig", roots[1] + "/LUMOX.EXE.sig",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Eventually([&] { return Version(1) == "3.0"; }));
}

}  // namespace
}  // namespace ns::test

#endif
