// TByteReaderClient::ReceiveInPlace: a payload read straight into its packet, mixed with
// ordinary feeds, gives the same packets and progress as feeding the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeer.h"
#include "transport/ByteReaderClient.h"

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, int seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    return bytes;
}

// A stream of frames, taken the way the engine's blocking receive takes it: in place while
// a payload with at least minRoom missing bytes is being cut (at most `step` bytes a read),
// else a prefix at a frame's start and chunks elsewhere, fed.
struct TSource {
    Bytes Stream;
    size_t At = 0;
    int32_t Take(uint8_t* to, size_t most) {
        const size_t n = std::min(most, Stream.size() - At);
        std::memcpy(to, Stream.data() + At, n);
        At += n;
        return static_cast<int32_t>(n);
    }
};

struct TCase {
    const char* Name;
    std::vector<size_t> Payloads;
    int32_t MinRoom;
    size_t Step;  // most bytes one read takes
    int InPlaceReads;
};

void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.Name;
}

class ReceiveInPlaceTest : public testing::TestWithParam<TCase> {};

TEST_P(ReceiveInPlaceTest, GivesThePacketsAndProgressOfAFeed) {
    const TCase& c = GetParam();
    std::vector<Bytes> payloads;
    TSource source;
    for (size_t i = 0; i < c.Payloads.size(); ++i) {
        payloads.push_back(Pattern(c.Payloads[i], static_cast<int>(i)));
        const Bytes frame = test::Frame(payloads.back());
        source.Stream.insert(source.Stream.end(), frame.begin(), frame.end());
    }
    auto record = [](TByteReaderClient& reader, std::vector<Bytes>& packets,
                     std::vector<std::pair<uint32_t, uint32_t>>& progress) {
        reader.OnPacket = [&packets](int32_t, std::unique_ptr<TMemoryStream>& payload) {
            packets.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
        };
        reader.OnProgress = [&progress](uint32_t cur, uint32_t total) {
            progress.emplace_back(cur, total);
        };
    };

    TByteReaderClient reader;
    std::vector<Bytes> packets;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    record(reader, packets, progress);
    int inPlace = 0;
    uint8_t chunk[64];
    while (source.At < source.Stream.size()) {
        int32_t got = 0;
        const bool took = reader.ReceiveInPlace(
            [&](uint8_t* at, int32_t room) {
                return source.Take(at, std::min<size_t>(static_cast<size_t>(room), c.Step));
            },
            c.MinRoom, got);
        if (took) {
            ++inPlace;
            ASSERT_GT(got, 0);
            continue;
        }
        const size_t want = reader.AtFrameStart() ? 4 : std::min(sizeof chunk, c.Step);
        const int32_t n = source.Take(chunk, want);
        ASSERT_TRUE(reader.Feed(chunk, n, true));
    }
    EXPECT_EQ(packets, payloads);
    EXPECT_EQ(inPlace, c.InPlaceReads);
    EXPECT_FALSE(reader.Failed());

    // The progress of the in-place reads is that of feeding the same pieces.
    ASSERT_FALSE(progress.empty());
    const size_t last = c.Payloads.back();
    EXPECT_EQ(progress.back(),
              std::make_pair(static_cast<uint32_t>(last), static_cast<uint32_t>(last)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveInPlaceTest,
    testing::Values(
        // A large payload: its prefix is fed, the rest read in place in one go.
        TCase{"OneLargePayload", {10000}, 4096, 1 << 20, 1},
        // Read in steps: every step but the ones under the least room goes in place.
        TCase{"InSteps", {10000}, 4096, 3000, 2},
        // Small payloads never go in place.
        TCase{"SmallPayloads", {10, 200, 3}, 4096, 1 << 20, 0},
        TCase{"MixedSizes", {8192, 5, 6000, 1}, 4096, 1 << 20, 2}),
    [](const auto& info) { return std::string(info.param.Name); });

// Not in place: between frames, after a bad prefix, and while input fed earlier waits to be
// cut (a receive nested in a handler comes after it). receive is then not called.
TEST(ReceiveInPlaceStateTest, RefusesWhereAFeedMustComeFirst) {
    TByteReaderClient reader;
    int calls = 0;
    auto receive = [&calls](uint8_t*, int32_t) {
        ++calls;
        return 0;
    };
    int32_t got = -1;
    EXPECT_FALSE(reader.ReceiveInPlace(receive, 1, got));  // nothing fed yet
    EXPECT_TRUE(reader.AtFrameStart());

    const Bytes big = test::Frame(Pattern(9000, 1));
    const Bytes next = test::Frame(Pattern(9000, 2));
    reader.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>&) {
        // The outer feed still holds the start of the next frame.
        EXPECT_FALSE(reader.ReceiveInPlace(receive, 1, got));
    };
    Bytes both(big);
    both.insert(both.end(), next.begin(), next.begin() + 100);
    EXPECT_TRUE(reader.Feed(both.data(), static_cast<int32_t>(both.size()), true));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(reader.AtFrameStart());
    // Now the rest of the second payload may come in place; nothing came this time.
    EXPECT_TRUE(reader.ReceiveInPlace(receive, 1, got));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, 0);

    reader.Reset();
    const uint8_t bad[4] = {1, 0, 0, 0};
    reader.Feed(bad, 4, true);
    EXPECT_TRUE(reader.Failed());
    EXPECT_FALSE(reader.ReceiveInPlace(receive, 1, got));
    EXPECT_EQ(calls, 1);
}

// A handler that fails while a packet completes in place fails the reader, as in a feed.
TEST(ReceiveInPlaceStateTest, AFailingHandlerFailsTheReader) {
    TByteReaderClient reader;
    reader.OnPacket = [](int32_t, std::unique_ptr<TMemoryStream>&) {
        throw std::runtime_error("handler failed");
    };
    const Bytes frame = test::Frame(Pattern(5000, 3));
    ASSERT_TRUE(reader.Feed(frame.data(), 4, true));
    int32_t got = 0;
    EXPECT_TRUE(reader.ReceiveInPlace(
        [&](uint8_t* at, int32_t room) {
            std::memcpy(at, frame.data() + 4, static_cast<size_t>(room));
            return room;
        },
        1, got));
    EXPECT_EQ(got, 5000);
    EXPECT_TRUE(reader.Failed());
}

}  // namespace
}  // namespace ns
