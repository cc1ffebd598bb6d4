// The states a link goes through, as its peer sees them: what comes back, in which order,
// and when the link closes. And the refusals of client messages, which must be counted and
// logged like every other refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/Coding.h"
#include "server/ServiceError.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

std::vector<uint8_t> Frame(TmList& list) {
    return FramePayload(SaveList(list));
}

std::vector<uint8_t> VersionRequest(int32_t id) {
    return Frame(
        *MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")}));
}

// Over the heavy-payload size: answered on the heavy pool, the session away meanwhile.
std::vector<uint8_t> HeavyVersionRequest(int32_t id) {
    return Frame(
        *MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion"),
                   Str("PADDING", std::string(80 << 10, 'x'))}));
}

std::vector<uint8_t> DatabaseRequest(int32_t id) {
    return Frame(*MakeList({Int("ID", id), Str("TYPE", "TBLNAMES")}));
}

std::vector<uint8_t> DelayedRequest(int32_t id, int32_t ms) {
    auto list =
        MakeList({Int("ID", id), Str("TYPE", "CLIENTMSG"), Str("COMMAND", "TEST_DELAY_REPLY")});
    list->SetVariant("DATA", Variant(ms));
    return Frame(*list);
}

std::vector<uint8_t> BadPrefix() {
    std::vector<uint8_t> bytes(8, 0);
    EncodeFixedInt32(bytes.data(), 2);  // shorter than its own prefix
    return bytes;
}

enum class TAfter { kNothing, kShutdownSending, kStopServer };

struct TStateCase {
    const char* Name;
    std::vector<std::vector<uint8_t>> Burst;  // sent at once, after the login
    TAfter After;
    // What the peer receives after the login's reply: "ID n" or "PONG", then "CLOSED" when
    // the server closes the link.
    std::vector<std::string> Expected;
};

// What the peer reads, up to count items or the close.
std::vector<std::string> Observe(TRawClient& client, size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count) {
        const auto payload = client.ReadPayload(10000);
        if (!payload) {
            seen.push_back(client.WaitClosed(1000) ? "CLOSED" : "SILENT");
            break;
        }
        int32_t type = -1;
        if (!ReadPacketType(payload->data(), static_cast<int64_t>(payload->size()), type)) {
            seen.push_back("?");
        } else if (type == ptControl) {
            seen.push_back("PONG");
        } else {
            TMemoryStream stream;
            stream.WriteBuffer(payload->data(), static_cast<int64_t>(payload->size()));
            stream.SetPosition(0);
            TmList reply;
            seen.push_back(reply.LoadFromStream(stream)
                               ? "ID " + std::to_string(reply.GetInteger("ID", 0))
                               : "?");
        }
    }
    return seen;
}

class ConnectionStateTest : public ::testing::TestWithParam<TStateCase> {};

TEST_P(ConnectionStateTest, ThePeerSeesTheAnswersInOrderAndTheCloseLast) {
    const TStateCase& c = GetParam();
    TTempFolder folder;
    TServerConfig config = TestConfig(folder.Path());
    config.TestCommands = true;
    TTestServer server(config);
    TRawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT"));

    std::vector<uint8_t> burst;
    for (const auto& frame : c.Burst) burst.insert(burst.end(), frame.begin(), frame.end());
    ASSERT_TRUE(client.Send(burst));
    if (c.After == TAfter::kShutdownSending) client.ShutdownSending();
    std::vector<std::string> seen;
    if (c.After == TAfter::kStopServer) {
        // The first answer shows the burst is being handled; then the server stops.
        seen = Observe(client, 1);
        server.Server().Stop();
    }
    const auto rest = Observe(client, c.Expected.size() - seen.size());
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, ConnectionStateTest,
    ::testing::Values(
        // Serving -> Waiting -> Serving: a reply held back holds back what follows it.
        TStateCase{"DelayedReply",
                   {DelayedRequest(2, 200), BuildPingFrame(), VersionRequest(3)},
                   TAfter::kNothing,
                   {"ID 2", "PONG", "ID 3"}},
        TStateCase{"DatabaseWork",
                   {DatabaseRequest(2), BuildPingFrame(), VersionRequest(3)},
                   TAfter::kNothing,
                   {"ID 2", "PONG", "ID 3"}},
        TStateCase{"HeavyRequest",
                   {HeavyVersionRequest(2), BuildPingFrame(), VersionRequest(3)},
                   TAfter::kNothing,
                   {"ID 2", "PONG", "ID 3"}},
        TStateCase{
            "WaitAfterWait",
            {DatabaseRequest(2), HeavyVersionRequest(3), DelayedRequest(4, 50), DatabaseRequest(5)},
            TAfter::kNothing,
            {"ID 2", "ID 3", "ID 4", "ID 5"}},
        // Serving -> Draining -> Closed: every answer, then the close.
        TStateCase{"PeerShutsAfterDatabaseWork",
                   {DatabaseRequest(2), VersionRequest(3)},
                   TAfter::kShutdownSending,
                   {"ID 2", "ID 3", "CLOSED"}},
        TStateCase{"PeerShutsAfterAHeavyRequest",
                   {HeavyVersionRequest(2), BuildPingFrame()},
                   TAfter::kShutdownSending,
                   {"ID 2", "PONG", "CLOSED"}},
        TStateCase{"PeerShutsDuringADelayedReply",
                   {DelayedRequest(2, 100)},
                   TAfter::kShutdownSending,
                   {"ID 2", "CLOSED"}},
        // Serving -> Closed: the answers before a framing error still go out.
        TStateCase{"FramingError",
                   {VersionRequest(2), BadPrefix(), VersionRequest(3)},
                   TAfter::kNothing,
                   {"ID 2", "CLOSED"}},
        // Waiting -> Stopping -> Closed: no request is handled after the stop.
        TStateCase{"StopDuringAWait",
                   {VersionRequest(2), DelayedRequest(3, 300), VersionRequest(4)},
                   TAfter::kStopServer,
                   {"ID 2", "CLOSED"}}),
    [](const ::testing::TestParamInfo<TStateCase>& info) { return std::string(info.param.Name); });

int64_t ErrorsCounted(TTestServer& server) {
    const std::string text = server.Server().Dispatcher().Metrics().Render(0);
    const std::string name = "\nrequest_server_errors_total ";
    const size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size()));
}

// A refused client message is counted and logged like a refused request, and its reply
// carries what the relay always sent.
TEST(ConnectionRefusalTest, RefusedClientMessagesAreCountedAndLogged) {
    struct TCase {
        std::string Command;
        std::string Data;
        int32_t Code;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {"TEST_MUTE_PONGS", "", seTestCommandRefused,
         "TEST_MUTE_PONGS is reserved for tests (--test-commands)"},
        {"#NOSUCH", "", seBadClientMessage, "Unknown server command: #NOSUCH"},
        {"#ASK", "@nobody PRICE pears", seUserNotOnline, "User not logged in: nobody"},
        {"#ASK", "bob PRICE", seBadClientMessage, "Expected \"@USER COMMAND [DATA]\" in DATA"},
    };
    TTempFolder folder;
    TTestServer server(TestConfig(folder.Path()));
    TRawClient client(server.Port());
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT"));
    int32_t id = 10;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Message);
        const int64_t before = ErrorsCounted(server);
        auto request =
            MakeList({Int("ID", ++id), Str("TYPE", "CLIENTMSG"), Str("COMMAND", c.Command)});
        if (!c.Data.empty()) request->SetVariant("DATA", Variant(c.Data));
        ASSERT_TRUE(client.Exchange(*request, reply));
        // The reply's entries, in the order the relay always wrote them.
        ASSERT_EQ(reply.Count(), 4);
        EXPECT_EQ(reply.Items(0).Name, "ID");
        EXPECT_EQ(reply.GetInteger("ID"), id);
        EXPECT_EQ(reply.Items(1).Name, "RESULT");
        EXPECT_FALSE(reply.GetBoolean("RESULT"));
        EXPECT_EQ(reply.Items(2).Name, "ERRCODE");
        EXPECT_EQ(reply.GetInteger("ERRCODE"), c.Code);
        EXPECT_EQ(reply.Items(3).Name, "MSG");
        EXPECT_EQ(reply.GetString("MSG"), c.Message);
        EXPECT_EQ(ErrorsCounted(server), before + 1);
        EXPECT_TRUE(server.Log().Contains("user=u CLIENTMSG failed: " + std::to_string(c.Code) +
                                          " " + c.Message));
    }
}

}  // namespace
}  // namespace ns::test

namespace ns::test {
namespace {

// A download of pipelined blocks shares its link with pongs, other replies and pushes: each
// reply comes whole, in order, and the blocks put together are the file.
TEST(ConnectionWritePathTest, BlocksInterleaveWithPongsRepliesAndPushes) {
    TTempFolder folder;
    const std::vector<uint8_t> file = PatternBytes((1 << 20) + 12345, 5);
    folder.Write("f.bin", file);
    TTestServer server(TestConfig(folder.Path()));
    TRawClient reader(server.Port());
    TRawClient sender(server.Port());
    TmList reply;
    ASSERT_TRUE(reader.Exchange(*LoginList(1, "reader", "p"), reply));
    ASSERT_TRUE(sender.Exchange(*LoginList(1, "sender", "p"), reply));
    ASSERT_TRUE(reader.Exchange(*MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"),
                                           Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "f.bin")}),
                                reply));
    const std::string alias = reply.GetString("FLE_ALIAS");

    // Blocks of several sizes, a ping and another request between some of them.
    const int32_t sizes[] = {65536, 1, 8192, 300000, 65536, 16384, 20000};
    std::vector<uint8_t> burst;
    std::vector<std::string> expected;
    int32_t id = 10;
    int64_t asked = 0;
    for (int round = 0; asked < static_cast<int64_t>(file.size()) + 65536; ++round) {
        const int32_t size = sizes[round % std::size(sizes)];
        const auto next =
            Frame(*MakeList({Int("ID", id), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                             Str("FLE_ALIAS", alias), Int("FLE_PSIZE", size)}));
        burst.insert(burst.end(), next.begin(), next.end());
        expected.push_back("ID " + std::to_string(id++));
        asked += size;
        if (round % 3 == 0) {
            const auto ping = BuildPingFrame();
            burst.insert(burst.end(), ping.begin(), ping.end());
            expected.push_back("PONG");
        }
        if (round % 4 == 1) {
            const auto other = VersionRequest(id);
            burst.insert(burst.end(), other.begin(), other.end());
            expected.push_back("ID " + std::to_string(id++));
        }
    }
    ASSERT_TRUE(reader.Send(burst));
    // Pushes for the reader while its blocks are being answered: small and large ones.
    for (int i = 0; i < 12; ++i) {
        auto broadcast =
            MakeList({Int("ID", 100 + i), Str("TYPE", "CLIENTMSG"), Str("COMMAND", "NOTE")});
        broadcast->SetVariant("DATA", Variant(std::string(i % 2 ? 40000 : 10, 'a' + i)));
        ASSERT_TRUE(sender.Exchange(*broadcast, reply));
        ASSERT_TRUE(reply.GetBoolean("RESULT"));
    }

    std::vector<std::string> seen;
    std::vector<uint8_t> got;
    int pushes = 0;
    while (seen.size() < expected.size() || pushes < 12) {
        const auto payload = reader.ReadPayload(10000);
        ASSERT_TRUE(payload) << seen.size() << " replies, " << pushes << " pushes";
        int32_t type = -1;
        ASSERT_TRUE(ReadPacketType(payload->data(), static_cast<int64_t>(payload->size()), type));
        if (type == ptControl) {
            seen.push_back("PONG");
            continue;
        }
        TMemoryStream stream;
        stream.WriteBuffer(payload->data(), static_cast<int64_t>(payload->size()));
        stream.SetPosition(0);
        TmList list;
        ASSERT_TRUE(list.LoadFromStream(stream));
        if (list.GetString("TYPE", "") == "BROADCAST") {
            const std::string data = list.GetVariant("DATA").AsString();
            EXPECT_EQ(data, std::string(pushes % 2 ? 40000 : 10, 'a' + pushes));
            ++pushes;
            continue;
        }
        seen.push_back("ID " + std::to_string(list.GetInteger("ID", 0)));
        if (!list.Find("FLE_PSIZE")) continue;
        ASSERT_TRUE(list.GetBoolean("RESULT"));
        TMemoryStream block;
        list.GetStream("DATA", block);
        ASSERT_EQ(block.GetSize(), list.GetInteger("FLE_PSIZE"));
        got.insert(got.end(), block.Memory(), block.Memory() + block.GetSize());
        EXPECT_EQ(list.GetInteger("FLE_POS"), static_cast<int32_t>(got.size()));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(got, file);
}

}  // namespace
}  // namespace ns::test
