// The server with the engine as its client: TRequest over TClientSocketEngine, and
// TFileClient for downloads.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "encoding/NsParams.h"
#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "server/UserStore.h"
#include "system/NsErrors.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"

namespace ns::test {
namespace {

// One engine client. The request goes first on destruction: it disconnects through the engine.
struct TEngineClient {
    // Only fills in the connection settings and attaches the engine; no connection is made here. A
    // test can therefore still add login data before it calls SetConnected(true). The default
    // credentials serve the tests that configure no users file.
    TEngineClient(uint16_t port, const std::string& user = "u", const std::string& password = "p") {
        request.SetTimeOut(20);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = port;
        request.ConnectProp().UserName = user;
        request.ConnectProp().Password = password;
        request.SetClientEngine(&engine);
    }
    // The product name travels in the parameter called "USER". A refused call yields "<failed>"
    // and leaves its reason in LastError, while a reply without SERVER_VERSION yields an empty
    // string.
    std::string Version(const std::string& product) {
        TnsParams in;
        TnsParams out;
        in.AddParam("USER", Variant(product));
        if (!request.ExecuteBO("Get_ClientVersion", &in, &out)) return "<failed>";
        return out.ParamValue("SERVER_VERSION", Variant("")).AsString();
    }
    // Uses a new file client per call on the shared connection. An exception from Open or the read
    // passes to the caller, so code running this on its own thread must catch it.
    std::vector<uint8_t> Download(const std::string& name, int32_t blockSize = 8192) {
        auto file = request.CreateFileClient();
        file->BlockSize = blockSize;
        file->Open(name, fmOpenRead | fmShareDenyNone);
        TMemoryStream local;
        const int32_t written = file->ReadToStream(local, false);
        EXPECT_EQ(written, local.GetSize());
        return std::vector<uint8_t>(local.Memory(), local.Memory() + local.GetSize());
    }

    // Must stay declared before the request: members are destroyed in reverse order, so the engine
    // still exists while the request disconnects through it.
    TClientSocketEngine engine;
    TRequest request;
};

class EngineClientTest : public ::testing::Test {
protected:
    // Prepares the configuration but starts no server, which leaves each test free to change
    // config first.
    void SetUp() override {
        InitMainThread();
        config = TestConfig(folder.Path());
    }
    // Starts the server on the first call and returns the same one afterwards. Settings such as
    // Banner or UsersFile must be in config before that call. The check takes no lock, so the
    // first call must not be raced by several threads.
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }

    // Declared first and so destroyed last: the server stops before its configuration and folder
    // go away.
    TTempFolder folder;
    TServerConfig config;
    std::unique_ptr<TTestServer> server;
};

TEST_F(EngineClientTest, OpenLoginFillsTheSessionEntriesAndAnswersTheVersion) {
    config.Banner = "reference server";
    TEngineClient client(Server().Port());
    // Added before connecting because the login takes place inside SetConnected.
    client.request.LoginData().AddParam("WORKSTATION", Variant("bench-7"));
    client.request.SetConnected(true);
    ASSERT_TRUE(client.request.Connected());
    EXPECT_EQ(client.request.LoginState.load(), 2);
    EXPECT_EQ(client.request.ConnectProp().Banner, "reference server");
    EXPECT_EQ(client.request.DateFormat, "yyyy-mm-dd");
    EXPECT_EQ(client.request.LocalAddr, "127.0.0.1");
    EXPECT_NE(client.request.LoginHash, 0);
    EXPECT_EQ(client.request.LoginData().ParamValue("WORKSTATION", Variant()).AsString(),
              "bench-7");

    EXPECT_EQ(client.Version("LUMOX"), "2.0");
    EXPECT_EQ(client.Version("NOPE"), "<failed>");
    EXPECT_NE(client.request.LastError.find(
                  "ServerError:No client version is known for product \"NOPE\""),
              std::string::npos)
        << client.request.LastError;

    EXPECT_FALSE(client.request.ExecuteBO("Drop_Tables", nullptr, nullptr));
    // Built after the call, since LastRequestID then holds that call's ID. With ID 4 the text
    // would start "ErrorCode: 10,  MessageCode:4", including the two spaces, and it is compared in
    // full.
    const std::string expected =
        "ErrorCode: 10,  MessageCode:" + std::to_string(client.request.LastRequestID.load()) +
        "\r\nServerError:Unknown business object: Drop_Tables";
    EXPECT_EQ(client.request.LastError, expected);
}

TEST_F(EngineClientTest, CheckedLoginsAdmitOnlyTheRightPassword) {
    TTempFolder etc;
    // One line per user, the name and the password hash separated by a colon. The minimum
    // libsodium cost limits keep hashing and checking quick.
    etc.Write("users", "alice:" +
                           TUserStore::HashPassword("secret", crypto_pwhash_OPSLIMIT_MIN,
                                                    crypto_pwhash_MEMLIMIT_MIN) +
                           "\n");
    config.UsersFile = etc.PathOf("users");
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } const cases[] = {
        {"alice", "secret", true}, {"alice", "wrong", false}, {"mallory", "secret", false}};
    std::vector<std::string> refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // A new client for each case restarts the request IDs, which the comparison of the refusal
        // texts below depends on.
        TEngineClient client(Server().Port(), c.user, c.password);
        if (c.accepted) {
            client.request.SetConnected(true);
            EXPECT_TRUE(client.request.Connected());
            EXPECT_EQ(client.Version("LUMOX"), "2.0");
            continue;
        }
        try {
            client.request.SetConnected(true);
            ADD_FAILURE() << "login accepted";
        } catch (const NsException& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("ServerError:Login failed"), std::string::npos) << text;
            EXPECT_NE(text.find("Failed to login server"), std::string::npos) << text;
            refusals.push_back(text);
        }
        EXPECT_FALSE(client.request.Connected());
    }
    // A wrong password and an unknown user read the same (both first requests have ID 1).
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0], refusals[1]);
    // "secret" was sent both by a user who was accepted and by one who was refused, so this covers
    // the log lines of both outcomes.
    for (const auto& line : Server().Log().Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(EngineClientTest, WholeFilesArriveByteForByte) {
    // The sizes sit around the 8192-byte block: nothing, exactly one block, one block plus a
    // single byte, and 5 MiB for a long run of pieces.
    struct Case {
        const char* name;
        size_t size;
    } const cases[] = {
        {"empty.bin", 0}, {"LUMOX.EXE", 8192}, {"odd.bin", 8193}, {"large.bin", 5 << 20}};
    // The size doubles as the pattern's seed, so the expected bytes can be regenerated after the
    // download instead of being kept.
    for (const auto& c : cases) folder.Write(c.name, PatternBytes(c.size, uint32_t(c.size)));
    // The updater's settings: default block size, 1 ms pause per piece, blocking reads.
    TEngineClient client(Server().Port());
    client.request.SetConnected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the 5 MiB file exceeds the limit. At 65536 bytes a piece it needs 80 pieces rather
        // than 640, which cuts the time spent in the pause per piece.
        const auto got = client.Download(c.name, c.size > (1 << 20) ? 64 << 10 : 8192);
        EXPECT_EQ(got.size(), c.size);
        EXPECT_TRUE(got == PatternBytes(c.size, uint32_t(c.size)));
    }
    // The file was written as LUMOX.EXE, so this passes only if the lookup ignores case.
    EXPECT_EQ(client.Download("lumox.exe"), PatternBytes(8192, 8192));
}

TEST_F(EngineClientTest, RefusedFileCommandsRaiseTheFileServiceError) {
    folder.Write("a.txt", "a");
    TEngineClient client(Server().Port());
    client.request.SetConnected(true);
    struct Case {
        const char* name;
        const char* message;
    } const cases[] = {{"../a.txt", "Invalid file name"}, {"missing", "File not found"}};
    for (const auto& c : cases) {
        auto file = client.request.CreateFileClient();
        try {
            file->Open(c.name, 64);
            ADD_FAILURE() << c.name << " opened";
        } catch (const Exception& e) {
            const std::string text = e.what();
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(text.rfind("File Service Error\r\n", 0), 0u) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
    }
    // The same connection must still serve a file after two refusals.
    EXPECT_EQ(client.Download("A.TXT"), std::vector<uint8_t>{'a'});
}

TEST_F(EngineClientTest, HundredClientsDownloadAtOnce) {
    constexpr int kClients = 100;
    // In 16384-byte pieces, 300000 bytes make 18 full pieces and a last one of 5088.
    const auto contents = PatternBytes(300000, 77);
    folder.Write("shared.bin", contents);
    Server();
    // The threads below hold references to these elements, so the vector must not grow or shrink
    // while they run.
    std::vector<std::unique_ptr<TEngineClient>> clients;
    // Connects run on the main thread, whose loop delivers the connect events; the downloads
    // then run on their own threads and wait on their wait objects (only the main thread
    // reads a socket for a request), while the main loop delivers their replies.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TEngineClient>(Server().Port()));
        clients.back()->request.SetBulkPacketSize(0);
        clients.back()->request.SetConnected(true);
        ASSERT_TRUE(clients.back()->request.Connected()) << i;
    }
    std::atomic<int> identical{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&client, &contents, &identical, &finished] {
            // An exception leaving a thread function would end the whole process, so it becomes a
            // test failure here.
            try {
                if (client->Download("shared.bin", 16 << 10) == contents) ++identical;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            // Stands after the catch so that a failed download counts too; otherwise the main
            // thread would pump forever.
            ++finished;
        });
    // Joining straight away would block the main thread, and the downloads would wait for replies
    // that only its loop delivers.
    while (finished.load() < kClients)
        PumpWait(100, 1, [&] { return finished.load() >= kClients; });
    for (auto& thread : threads) thread.join();
    // finished also counts failures, so this separate counter shows that each download matched.
    EXPECT_EQ(identical.load(), kClients);
    // Holds because the clients are still alive and connected at this point.
    EXPECT_EQ(Server().Server().ConnectionCount(), size_t(kClients));
    // Each disconnect pauses a moment; side by side they take one pause, not a hundred.
    threads.clear();
    // reset destroys each client on its own thread and leaves a null pointer in the vector.
    for (auto& client : clients) threads.emplace_back([&client] { client.reset(); });
    for (auto& thread : threads) thread.join();
    TEngineClient late(Server().Port());
    late.request.SetConnected(true);
    EXPECT_EQ(late.Version("LUMOX"), "2.0");
}

}  // namespace
}  // namespace ns::test
