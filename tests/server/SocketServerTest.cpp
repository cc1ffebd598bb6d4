// The socket server with hand-made bytes: framing, hostile input, idle links, ordering and
// shutdown. After every bad input another client must still be served.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "encoding/Coding.h"
#include "server/ServiceError.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

// Descriptors of this process open on a file of that name: unlike a count of all of them,
// it does not move with the sockets, timers and pipes of the server's own threads.
int DescriptorsOpenOn(const std::string& name) {
    // This works because the server under test runs inside the test process, so its open files are
    // listed among this process's own descriptors.
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // Another thread may close a descriptor between the listing and the reading of its link.
        // Such an entry gives an error and is skipped, and so is not counted as an open file.
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target.filename() == name) ++count;
    }
    return count;
}

// Sent on its own, this is a frame's length word with nothing after it. The tests use it for bad
// lengths and for frames that never complete.
std::vector<uint8_t> Int32Bytes(int32_t value) {
    std::vector<uint8_t> bytes(4);
    EncodeFixedInt32(bytes.data(), value);
    return bytes;
}

// The server is not started in SetUp but by the first call of Server(), which LoggedInClient()
// also makes. A test can therefore still adjust config and add files at its start, and has to do
// so before either call.
class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = TestConfig(folder.Path());
        // Tests use this low limit of 64 KiB, 65536 bytes, to build a frame just above it without
        // sending much data.
        config.MaxPacketSize = 64 << 10;
        folder.Write("f.bin", PatternBytes(20000));
    }
    TTestServer& Server() {
        if (!server) server = std::make_unique<TTestServer>(config);
        return *server;
    }
    std::unique_ptr<TRawClient> LoggedInClient() {
        auto client = std::make_unique<TRawClient>(Server().Port());
        EXPECT_TRUE(client->Connected());
        TmList reply;
        // EXPECT is used because gtest's ASSERT macros can only return from a void function. A
        // failed login is reported, and the caller still gets the client.
        EXPECT_TRUE(client->Exchange(*LoginList(1, "u", "p"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT"));
        return client;
    }
    // The bystander asks for the version; true when it is answered correctly.
    static bool StillServed(TRawClient& client, int32_t id) {
        // The check opens F.BIN and closes it again through the alias from the reply. Closing
        // matters because callers repeat this many times on one link, and one test allows only
        // four aliases. The file on disk is f.bin, so the open also relies on names matching in
        // any letter case.
        TmList reply;
        auto request =
            MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                      Str("FLE_NAME", "F.BIN"), Int("FLE_MODE", 64)});
        if (!client.Exchange(*request, reply)) return false;
        const std::string alias = reply.GetString("FLE_ALIAS");
        auto close = MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_CLOSE"),
                               Str("FLE_ALIAS", alias)});
        TmList closed;
        // Comparing the ID catches a link that answers but has fallen out of step, for example by
        // delivering the reply to an earlier request. The close is only sent when the open gave an
        // alias.
        return reply.GetInteger("ID") == id && !alias.empty() && client.Exchange(*close, closed) &&
               closed.GetBoolean("RESULT");
    }
    bool WaitForNoConnections() {
        // The server notices a closed link on its own threads, some time after the client is gone,
        // so the count is polled: 500 tries of 10 ms, about 5 seconds at most.
        for (int i = 0; i < 500 && Server().Server().ConnectionCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Server().Server().ConnectionCount() == 0;
    }

    // Members are destroyed in reverse order, so the server goes before the folder it serves from.
    // Keep the folder declared ahead of it.
    TTempFolder folder;
    TServerConfig config;
    std::unique_ptr<TTestServer> server;
};

TEST_F(SocketServerTest, PingIsAnsweredWithPongBeforeAndAfterLogin) {
    TRawClient client(Server().Port());
    // Round 0 pings before any login and round 1 after the login that ended round 0. The pong must
    // be the same in both.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.Send(BuildPingFrame()));
        const auto pong = client.ReadPayload();
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, BuildPongPayload(kServerProtocolVersion));
        TmList reply;
        ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    }
}

TEST_F(SocketServerTest, BadFramesCloseOnlyTheirOwnLink) {
    auto bystander = LoggedInClient();
    // These two are framed correctly and only their content is bad, while the cases made with
    // Int32Bytes are wrong in the length itself.
    std::vector<uint8_t> unknownType = FramePayload({7, 0, 0, 0, 1, 2, 3});
    std::vector<uint8_t> stub = FramePayload({0, 0});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {"length 0", Int32Bytes(0)},
        {"length 4 (empty payload)", Int32Bytes(4)},
        {"length 3", Int32Bytes(3)},
        {"negative length", Int32Bytes(-20)},
        {"over the packet limit", Int32Bytes(config.MaxPacketSize + 5)},
        {"huge length", Int32Bytes(0x7FFFFFFF)},
        {"unknown type word", unknownType},
        {"payload too short for a type word", stub},
    };
    int32_t id = 100;
    // The length word counts its own four bytes, as the case of length 4 with an empty payload
    // shows. With the limit at 65536, the length 65541 therefore announces a payload of 65537
    // bytes, one too many.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TRawClient client(Server().Port());
        ASSERT_TRUE(client.Send(c.bytes));
        // For the bad lengths nothing follows the four bytes, so the server has to close on the
        // length alone and not wait for the announced payload.
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(StillServed(*bystander, ++id));
    }
    EXPECT_TRUE(Server().Log().Contains("framing error"));
    EXPECT_TRUE(Server().Log().Contains("invalid packet"));
}

TEST_F(SocketServerTest, HostileListsAreAnsweredAndTheLinkGoesOn) {
    auto bystander = LoggedInClient();
    // This link stays logged out through all the cases, which is why the well-formed list with an
    // unknown TYPE expects seNotLoggedIn. The same request after the login below gets
    // seUnsupportedType.
    TRawClient client(Server().Port());
    const auto valid = SaveList(*LoginList(1, "u", "p"));
    // Each patched case is a copy of a valid login with one 32-bit field overwritten, so nothing
    // else can be the reason for the refusal. The offsets work out as 24 for the body length, 28 +
    // 24 = 52 for the entry count, 56 for the first entry's Id and 60 for its name length.
    auto patched = [&valid](size_t offset, int32_t value) {
        auto bytes = valid;
        EncodeFixedInt32(bytes.data() + offset, value);
        return bytes;
    };
    auto compressedGarbage = valid;
    // The list is now marked as compressed while its body is still plain bytes, so unpacking has
    // to fail.
    compressedGarbage[8] = 1;
    // Body from offset 28: 24 reserved bytes, the entry count, then Id and name length.
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        int32_t code;
    } const cases[] = {
        {"wrong signature", patched(4, 0x12345678), seBadRequest},
        {"cut short", std::vector<uint8_t>(valid.begin(), valid.begin() + 30), seBadRequest},
        {"body longer than the packet", patched(24, 0x7FFFFFF0), seBadRequest},
        {"negative body length", patched(24, -8), seBadRequest},
        {"entry count beyond the body", patched(28 + 24, 0x40000000), seBadRequest},
        {"negative name length", patched(28 + 24 + 8, -5), seBadRequest},
        {"compressed garbage", compressedGarbage, seBadRequest},
        {"unknown TYPE", SaveList(*MakeList({Int("ID", 9), Str("TYPE", "DROP")})), seNotLoggedIn},
    };
    int32_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The frame around each bad list is correct, so the server still knows where the next one
        // starts. That is what lets this link go on, unlike the links with bad frames.
        ASSERT_TRUE(client.Send(FramePayload(c.payload)));
        TmList reply;
        ASSERT_TRUE(client.ReadList(reply));
        // The default of true makes a reply without any RESULT fail the check, where a default of
        // false would let it pass as a refusal.
        EXPECT_FALSE(reply.GetBoolean("RESULT", true));
        EXPECT_EQ(reply.GetInteger("ERRCODE"), c.code);
        EXPECT_TRUE(StillServed(*bystander, ++id));
    }
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(2, "u", "p"), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT"));
    ASSERT_TRUE(client.Exchange(*MakeList({Int("ID", 3), Str("TYPE", "DROP")}), reply));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seUnsupportedType);
    EXPECT_TRUE(StillServed(client, 4));
}

TEST_F(SocketServerTest, HostileFileRequestsAreRefusedWhileOthersDownload) {
    config.MaxAliases = 4;
    auto hostile = LoggedInClient();
    auto bystander = LoggedInClient();
    int32_t id = 10;
    // The explicit length of 6 keeps the zero byte in the name. Built from the plain literal, the
    // string would end at "f.bin", which is a valid name.
    const std::vector<std::string> names = {
        "../f.bin", "/etc/passwd", "a/b", "..", std::string("f.bin\0", 6), "..\\f.bin"};
    for (const std::string& name : names) {
        TmList reply;
        ASSERT_TRUE(
            hostile->Exchange(*MakeList({Int("ID", ++id), Str("TYPE", "#FILESERV"),
                                         Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", name)}),
                              reply));
        EXPECT_EQ(reply.GetInteger("ERRCODE"), seInvalidFileName) << Printable(name);
        EXPECT_TRUE(StillServed(*bystander, ++id));
    }
    // With a limit of 4, tries 0 to 3 succeed and tries 4 and 5 are refused. The six refused names
    // above must not have used up any aliases, or fewer opens would succeed here.
    for (int i = 0; i < 6; ++i) {
        TmList reply;
        ASSERT_TRUE(
            hostile->Exchange(*MakeList({Int("ID", ++id), Str("TYPE", "#FILESERV"),
                                         Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "f.bin")}),
                              reply));
        EXPECT_EQ(reply.GetBoolean("RESULT"), i < 4);
        if (i >= 4) {
            EXPECT_EQ(reply.GetInteger("ERRCODE"), seTooManyOpenFiles);
        }
    }
    // The hostile link holds its four files at this moment and the bystander can still open one,
    // so the limit counts per link and not for the whole server.
    EXPECT_TRUE(StillServed(*bystander, ++id));
}

TEST_F(SocketServerTest, SilentAndStalledLinksAreClosedAfterTheIdleLimit) {
    config.IdleTimeoutSec = 1;
    auto active = LoggedInClient();
    TRawClient silent(Server().Port());
    TRawClient stalled(Server().Port());
    ASSERT_TRUE(stalled.Send(Int32Bytes(1000)));  // a frame that never completes
    bool silentClosed = false;
    bool stalledClosed = false;
    // Meanwhile the active link is used every 100 ms and must stay open throughout.
    for (int round = 0; round < 100 && !(silentClosed && stalledClosed); ++round) {
        ASSERT_TRUE(active->Send(BuildPingFrame()));
        ASSERT_TRUE(active->ReadPayload());
        // Each wait lasts up to 50 ms, so a round takes about 100 ms while both links are open and
        // the loop gives up after roughly 10 seconds. Once a link is seen closed, the short
        // circuit stops asking for it.
        silentClosed = silentClosed || silent.WaitClosed(50);
        stalledClosed = stalledClosed || stalled.WaitClosed(50);
    }
    EXPECT_TRUE(silentClosed);
    EXPECT_TRUE(stalledClosed);
    EXPECT_TRUE(Server().Log().Contains("idle timeout"));
    EXPECT_TRUE(StillServed(*active, 5));
}

// The idle limit counts from a link's last activity, not from its start: a link busy for
// several times the limit stays, and is closed once it has been silent for the limit.
TEST_F(SocketServerTest, TheIdleLimitCountsFromTheLastActivity) {
    config.IdleTimeoutSec = 1;
    auto client = LoggedInClient();
    // At 2600 ms the busy phase is more than two and a half times the limit of one second, so a
    // limit counted from the start of the link would close it within the loop.
    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
    while (std::chrono::steady_clock::now() < busyUntil) {
        ASSERT_TRUE(client->Send(BuildPingFrame()));
        ASSERT_TRUE(client->ReadPayload());
        // The wait does two jobs: it spaces the pings by 200 ms, well inside the limit, and it
        // checks that the link is still open.
        ASSERT_FALSE(client->WaitClosed(200));
    }
    EXPECT_FALSE(Server().Log().Contains("idle timeout"));
    EXPECT_TRUE(client->WaitClosed(3000));
    // The line is written just after the socket is closed.
    for (int i = 0; i < 200 && !Server().Log().Contains("idle timeout"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Server().Log().Contains("idle timeout"));
}

TEST_F(SocketServerTest, PipelinedRequestsAreAnsweredInOrder) {
    TRawClient client(Server().Port());
    std::vector<uint8_t> burst = FramePayload(SaveList(*LoginList(1, "u", "p")));
    // The burst holds one login and then 59 pairs of a request and a ping, with IDs 2 to 60, sent
    // before any reply is read.
    for (int32_t id = 2; id <= 60; ++id) {
        const auto frame = FramePayload(SaveList(
            *MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")})));
        burst.insert(burst.end(), frame.begin(), frame.end());
        const auto ping = BuildPingFrame();
        burst.insert(burst.end(), ping.begin(), ping.end());
    }
    ASSERT_TRUE(client.Send(burst));
    TmList reply;
    ASSERT_TRUE(client.ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID"), 1);
    for (int32_t id = 2; id <= 60; ++id) {
        ASSERT_TRUE(client.ReadList(reply));
        EXPECT_EQ(reply.GetInteger("ID"), id);
        // Taking the pong off here leaves the next list reply at the front for the next round.
        // Pongs have to keep their place among the replies for this to work.
        ASSERT_TRUE(client.ReadPayload());  // the pong
    }
}

TEST_F(SocketServerTest, AClientThatShutsItsSideStillGetsEveryAnswer) {
    TRawClient client(Server().Port());
    auto bytes = FramePayload(SaveList(*LoginList(1, "u", "p")));
    const auto open =
        FramePayload(SaveList(*MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"),
                                         Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "f.bin")})));
    bytes.insert(bytes.end(), open.begin(), open.end());
    ASSERT_TRUE(client.Send(bytes));
    // Only the sending direction ends, so the server may see the end of input with answers still
    // to write. It must deliver both and close the link only then.
    client.ShutdownSending();
    TmList reply;
    ASSERT_TRUE(client.ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID"), 1);
    ASSERT_TRUE(client.ReadList(reply));
    EXPECT_EQ(reply.GetInteger("ID"), 2);
    EXPECT_TRUE(reply.GetBoolean("RESULT"));
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(SocketServerTest, OpenFilesAreClosedWithTheirLink) {
    // The server is started first so that the count of zero is taken while it runs, and the later
    // counts can be put down to the client alone.
    Server();
    ASSERT_EQ(DescriptorsOpenOn("f.bin"), 0);
    {
        auto client = LoggedInClient();
        // IDs 2 to 5 open the same file four times, and each open has a descriptor of its own,
        // hence the expected count of 4.
        for (int32_t id = 2; id < 6; ++id) {
            TmList reply;
            ASSERT_TRUE(
                client->Exchange(*MakeList({Int("ID", id), Str("TYPE", "#FILESERV"),
                                            Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "f.bin")}),
                                 reply));
            ASSERT_TRUE(reply.GetBoolean("RESULT"));
        }
        EXPECT_EQ(DescriptorsOpenOn("f.bin"), 4);
    }
    // Leaving the block destroyed the client, but the server closes the files when it handles the
    // lost link, so counting at once could still find them open.
    ASSERT_TRUE(WaitForNoConnections());
    EXPECT_EQ(DescriptorsOpenOn("f.bin"), 0);
    EXPECT_TRUE(Server().Log().Contains("open-files=4"));
}

TEST_F(SocketServerTest, StopClosesEveryLinkWhateverItIsDoing) {
    auto loggedIn = LoggedInClient();
    TRawClient idle(Server().Port());
    TRawClient midFrame(Server().Port());
    ASSERT_TRUE(midFrame.Send(Int32Bytes(500)));
    // A client can be connected before the server has counted its link. Waiting for all three, for
    // up to a second, makes sure that Stop meets each of them in its intended state.
    for (int i = 0; i < 100 && Server().Server().ConnectionCount() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Server().Server().Stop();
    EXPECT_TRUE(loggedIn->WaitClosed());
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(midFrame.WaitClosed());
    EXPECT_EQ(Server().Server().ConnectionCount(), 0u);
    // Stop must also give up the listening port: the port number is still known, but a new
    // connection may not succeed.
    TRawClient late(Server().Port());
    EXPECT_FALSE(late.Connected());
}

TEST_F(SocketServerTest, ARepliesBacklogDoesNotGrowWithoutBound) {
    // A client that asks for many large blocks and reads nothing: the server stops reading
    // its requests instead of queueing replies; it still answers once the client reads.
    config.BlockLimit = 1 << 20;
    folder.Write("big.bin", PatternBytes(1 << 20));
    auto client = LoggedInClient();
    TmList reply;
    ASSERT_TRUE(
        client->Exchange(*MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"),
                                    Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "big.bin")}),
                         reply));
    const std::string alias = reply.GetString("FLE_ALIAS");
    constexpr int32_t kRequests = 20;  // 20 MiB of replies, several times the queue limit
    std::vector<uint8_t> burst;
    // Each round moves back to position 0 and then reads 1 MiB, so every read returns the one full
    // block of the file and none runs into its end. Both requests of a round carry the same ID.
    for (int32_t id = 3; id < 3 + kRequests; ++id) {
        const auto frame = FramePayload(
            SaveList(*MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_POS"),
                                Str("FLE_ALIAS", alias), Int("DATA", 0)})));
        const auto next = FramePayload(
            SaveList(*MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                                Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 1 << 20)})));
        burst.insert(burst.end(), frame.begin(), frame.end());
        burst.insert(burst.end(), next.begin(), next.end());
    }
    // Sending needs a thread of its own: once the server stops reading and the socket buffers are
    // full, Send can block until this thread starts reading replies. On one thread both sides
    // would wait for each other.
    std::thread sender([&] { client->Send(burst); });
    // The pause lets the backlog build up before anything is read. Without it the replies might be
    // drained as fast as they are made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int32_t id = 3; id < 3 + kRequests; ++id) {
        ASSERT_TRUE(client->ReadList(reply));
        // The first reply belongs to FLE_POS and is overwritten by the one to FLE_NEXT, so the
        // checks below look at the block. A full 1 MiB is expected although MaxPacketSize is 64
        // KiB, so that limit does not hold for replies.
        ASSERT_TRUE(client->ReadList(reply));
        ASSERT_EQ(reply.GetInteger("ID"), id);
        ASSERT_EQ(reply.GetInteger("FLE_PSIZE"), 1 << 20);
    }
    sender.join();
}

// Many links each read one large block and then sit idle: together they keep no more than
// --kept-block-frames for their next block, and every one still reads its next block.
TEST_F(SocketServerTest, IdleReadersKeepBlockFramesWithinTheServersBound) {
    config.BlockLimit = 1 << 20;
    config.KeptBlockFrames = 4 << 20;  // about three frames of a 1 MiB block
    folder.Write("big.bin", PatternBytes(1 << 20));
    // One call uses two IDs, id and id + 1, so the passes below start at 3 and at 5 to keep the
    // IDs on a link distinct.
    auto readBlock = [](TRawClient& client, const std::string& alias, int32_t id) {
        TmList reply;
        EXPECT_TRUE(client.Exchange(
            *MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_POS"),
                       Str("FLE_ALIAS", alias), Int("DATA", 0)}),
            reply));
        EXPECT_TRUE(client.Exchange(
            *MakeList({Int("ID", id + 1), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                       Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 1 << 20)}),
            reply));
        return reply.GetInteger("FLE_PSIZE");
    };
    // The client is kept together with its alias because dropping it would close the link, and the
    // test needs all ten links open and idle at the same time.
    struct TReader {
        std::unique_ptr<TRawClient> Client;
        std::string Alias;
    };
    std::vector<TReader> readers;
    for (int i = 0; i < 10; ++i) {
        TReader reader{LoggedInClient(), {}};
        TmList reply;
        ASSERT_TRUE(reader.Client->Exchange(
            *MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                       Str("FLE_NAME", "big.bin")}),
            reply));
        reader.Alias = reply.GetString("FLE_ALIAS");
        EXPECT_EQ(readBlock(*reader.Client, reader.Alias, 3), 1 << 20);
        // The bound is checked after each new reader: ten links that each kept a 1 MiB block would
        // hold at least 10 MiB, far above the 4 MiB allowed.
        EXPECT_LE(Server().Server().KeptBlockFrameBytes(), int64_t(4) << 20);
        readers.push_back(std::move(reader));
    }
    // The kept bytes may be counted only after the client already has its reply, so the lower
    // bound is polled for up to a second. It guards against a server that meets the upper bound by
    // keeping nothing.
    for (int i = 0; i < 100 && Server().Server().KeptBlockFrameBytes() < (1 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(Server().Server().KeptBlockFrameBytes(), 1 << 20);  // the first readers keep theirs
    for (TReader& reader : readers) {
        // The bound has room for only some of the ten, so the other links must get their block
        // without a kept frame, and must not push the total over the bound by asking again.
        EXPECT_EQ(readBlock(*reader.Client, reader.Alias, 5), 1 << 20);
        EXPECT_LE(Server().Server().KeptBlockFrameBytes(), int64_t(4) << 20);
    }
    readers.clear();
    // Closing the links must return every byte to the shared count. Anything other than exactly 0
    // in the end would slowly use up the bound on a long-running server.
    for (int i = 0; i < 500 && Server().Server().KeptBlockFrameBytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Server().Server().KeptBlockFrameBytes(), 0);
}

}  // namespace
}  // namespace ns::test
