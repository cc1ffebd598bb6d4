// What a broadcast costs the server's memory while its receivers do not read: the program's
// resident size, as an operator would watch it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/HostileLoad.h"
#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {
namespace {

TEST(PushMemoryTest, ALargeBroadcastIsHeldOnceHoweverManySessionsWaitForIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
#endif
    constexpr int kReceivers = 30;
    constexpr int kMessages = 6;
    constexpr int kMessageBytes = 1 << 20;
    TTempFolder folder;
    TServerProgram server(
        NS_SERVER_PROGRAM,
        {"--database", ":memory:", "--broadcast-rate", "0", "--log-level", "warning"}, 0,
        folder.PathOf("server.log"));
    ASSERT_NE(server.Port(), 0) << server.FirstLine();
    // Receivers that never read: every push stays queued on the server for them.
    std::vector<std::unique_ptr<TRawClient>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(std::make_unique<TRawClient>(server.Port()));
        ASSERT_TRUE(LogIn(*receivers.back(), 1, "bob", ""));
    }
    TRawClient sender(server.Port());
    ASSERT_TRUE(LogIn(sender, 1, "alice", ""));
    const int64_t before = server.ResidentKiB();
    TResidentPeak peak(server.Pid());
    for (int32_t id = 2; id < 2 + kMessages; ++id) {
        ASSERT_TRUE(sender.SendList(
            *ClientMessage(id, "BULK", Variant(std::string(kMessageBytes, 'a' + id)))));
        TmList reply;
        ASSERT_TRUE(AwaitReply(sender, id, reply));
        ASSERT_TRUE(reply.GetBoolean("RESULT")) << reply.GetString("MSG", "");
        EXPECT_EQ(reply.GetVariant("DATA").AsInteger(), kReceivers);
    }
    // The receivers' strands queue the pushes a moment after the sender's reply; the peak is
    // sampled meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Once per receiver this would be 180 MiB less what the sockets took.
    const int64_t grownKiB = peak.Peak() - before;
    EXPECT_LT(grownKiB, 32 << 10) << "from " << before << " KiB";
    RecordProperty("grown_kib", static_cast<int>(grownKiB));
}

}  // namespace
}  // namespace ns::test
