// ReadRangeToStream: a copy bounded by the announced size, whose block size follows the
// server's block limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "system/NsErrors.h"
#include "tests/support/ConnectToPeer.h"
#include "tests/support/LockedList.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientSocketEngine.h"

namespace ns {
namespace {

std::vector<uint8_t> Content(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

struct TRangeCase {
    const char* Name;
    size_t Size;
    int32_t Limit;  // most bytes the server sends per FLE_NEXT
    int32_t BlockSize;
    int32_t From;
    std::vector<int32_t> Asked;  // FLE_PSIZE of each FLE_NEXT
    int32_t BlockSizeAfter;
};

void PrintTo(const TRangeCase& c, std::ostream* os) {
    *os << c.Name;
}

class FileRangeTest : public testing::TestWithParam<TRangeCase> {};

// The copy asks no block past the end (so no empty last block either), takes a block that
// the server shortens before the end as its limit, and continues from a position.
TEST_P(FileRangeTest, CopiesTheRangeWithTheServersBlockLimit) {
    const TRangeCase& c = GetParam();
    const std::vector<uint8_t> content = Content(c.Size);
    InitMainThread();
    test::TFileServeScript script(content);
    test::TLockedList<int32_t> asked;
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") == "FLE_NEXT") {
            const int32_t wanted = message.GetInteger("FLE_PSIZE", 0);
            asked.Add(wanted);
            message.SetInteger("FLE_PSIZE", std::min(wanted, c.Limit));
        }
        script(link, message);
    });
    TClientSocketEngine engine;
    TRequest request;
    request.SetTimeOut(20);
    ASSERT_TRUE(ConnectToPeer(request, engine, peer));
    auto client = request.CreateFileClient();
    client->BlockSize = c.BlockSize;
    std::vector<std::pair<int32_t, int32_t>> progress;
    client->OnProgress = [&](TCustomFileClient&, int32_t at, int32_t total) {
        progress.emplace_back(at, total);
    };
    client->Open("F", 0);
    TMemoryStream local;
    EXPECT_EQ(client->ReadRangeToStream(local, c.From), static_cast<int32_t>(c.Size) - c.From);
    ASSERT_EQ(local.GetSize(), static_cast<int64_t>(c.Size) - c.From);
    EXPECT_EQ(std::memcmp(local.Memory(), content.data() + c.From, c.Size - c.From), 0);
    EXPECT_EQ(asked.Values(), c.Asked);
    EXPECT_EQ(client->BlockSize, c.BlockSizeAfter);
    EXPECT_EQ(client->LastReadSize(), static_cast<int32_t>(c.Size));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(),
              std::make_pair(static_cast<int32_t>(c.Size), static_cast<int32_t>(c.Size)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRangeTest,
    testing::Values(TRangeCase{"WithinTheLimit", 20000, 1 << 20, 8192, 0, {8192, 8192, 3616}, 8192},
                    TRangeCase{"MultipleOfTheBlock", 16384, 1 << 20, 8192, 0, {8192, 8192}, 8192},
                    TRangeCase{
                        "LimitBelowTheBlock", 10000, 4096, 1 << 20, 0, {10000, 4096, 1808}, 4096},
                    TRangeCase{"FromAPosition", 20000, 1 << 20, 8192, 15000, {5000}, 8192}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TShortCase {
    const char* Name;
    size_t Served;      // bytes the server has
    int32_t Announced;  // what FLE_SIZE says
    int32_t From;
    std::string Error;
};

class FileRangeShortTest : public testing::TestWithParam<TShortCase> {};

// A server that runs dry before the size it announced, or will not seek to the kept
// bytes, fails the copy with the bytes reached.
TEST_P(FileRangeShortTest, FailsWithTheBytesReached) {
    const TShortCase& c = GetParam();
    InitMainThread();
    test::TFileServeScript script(Content(c.Served));
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") != "FLE_SIZE") return script(link, message);
        auto reply = test::MakeReply(message, true);
        reply->SetInteger("FLE_SIZE", c.Announced);
        link.SendList(*reply);
    });
    TClientSocketEngine engine;
    TRequest request;
    request.SetTimeOut(20);
    ASSERT_TRUE(ConnectToPeer(request, engine, peer));
    auto client = request.CreateFileClient();
    client->Open("F", 0);
    TMemoryStream local;
    try {
        client->ReadRangeToStream(local, c.From);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRangeShortTest,
    testing::Values(
        TShortCase{"RunsDry", 1000, 5000, 0,
                   "File Service Error\r\nIncomplete download: received 1000 of 5000 bytes"},
        TShortCase{"CannotSeekToTheKeptBytes", 1000, 5000, 3000,
                   "File Service Error\r\nIncomplete download: received 3000 of 5000 bytes"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ns
