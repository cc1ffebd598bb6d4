/*
 * Feeds frames to the reader in chosen chunks and compares the payloads, tags, progress pairs and
 * errors that come out. A frame is a four-byte length, lowest byte first, followed by the payload,
 * and the length counts its own four bytes: a payload of 7 bytes has the length 11. The fixture's
 * handlers copy what they are given into vectors, which the tests then check. Feed returns false
 * in the call that meets an error; from then on the reader ignores its input until Reset.
 */
#include "transport/ByteReaderClient.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPeer.h"

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Frame;

Bytes Payload(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Writes a bare length, so that a test can send one that Frame would not produce. The cast to
// unsigned keeps the shifts well defined for negative values: -1 becomes FF FF FF FF, and 1029
// becomes 05 04 00 00.
Bytes Prefix(int32_t length) {
    auto u = static_cast<uint32_t>(length);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// Records what the reader reports; the payload handler takes the stream, as the engine does.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader_.OnPacket = [this](int32_t tag, std::unique_ptr<TMemoryStream>& payload) {
            tags_.push_back(tag);
            // The handler must get the stream set to its start, ready to be read without a seek.
            EXPECT_EQ(payload->Position(), 0);
            // The bytes are copied out first, since the reset on the next line frees the stream
            // they lie in.
            packets_.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
            payload.reset();
        };
        reader_.OnProgress = [this](uint32_t cur, uint32_t total) {
            progress_.emplace_back(cur, total);
        };
    }
    bool Feed(const Bytes& bytes) {
        return reader_.Feed(bytes.data(), static_cast<int32_t>(bytes.size()), true);
    }

    TByteReaderClient reader_;
    std::vector<Bytes> packets_;
    std::vector<int32_t> tags_;
    std::vector<std::pair<uint32_t, uint32_t>> progress_;
};

// The frame has 15 bytes. The first three report nothing, the fourth completes the prefix and
// gives (0, 11), and each of the 11 payload bytes gives one more report, which makes the 12
// expected.
TEST_F(ReaderTest, FrameSplitAtEveryByteYieldsOnePayload) {
    const Bytes frame = Frame(Payload("hello world"));
    for (uint8_t b : frame) ASSERT_TRUE(reader_.Feed(&b, 1, true));
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0], Payload("hello world"));
    // Prefix complete: (0, 11); then every byte; the last one completes it.
    ASSERT_EQ(progress_.size(), 12u);
    EXPECT_EQ(progress_.front(), std::make_pair(0u, 11u));
    EXPECT_EQ(progress_[10], std::make_pair(10u, 11u));
    EXPECT_EQ(progress_.back(), std::make_pair(11u, 11u));
}

TEST_F(ReaderTest, SeveralFramesInOneReadAreHandledInOrderWithinTheCall) {
    reader_.SetTag(7);
    const Bytes chunk = Concat(
        {Frame(Payload("a")), Frame(Payload("bb")), Frame(Payload("ccc")), Frame(Payload("dd"))});
    // The last frame arrives only in part.
    ASSERT_TRUE(Feed(Bytes(chunk.begin(), chunk.end() - 1)));
    // The fourth frame lacks its last byte, so it is held back without an error until the next
    // Feed brings that byte.
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_EQ(packets_[0], Payload("a"));
    EXPECT_EQ(packets_[1], Payload("bb"));
    EXPECT_EQ(packets_[2], Payload("ccc"));
    // The tag set once on the reader goes along with each packet.
    EXPECT_EQ(tags_, (std::vector<int32_t>{7, 7, 7}));
    ASSERT_TRUE(Feed(Bytes(chunk.end() - 1, chunk.end())));
    ASSERT_EQ(packets_.size(), 4u);
    EXPECT_EQ(packets_[3], Payload("dd"));
}

TEST_F(ReaderTest, ProgressReports) {
    const Bytes frame = Frame(Payload("1234567"));  // 7-byte payload
    using P = std::vector<std::pair<uint32_t, uint32_t>>;
    // The cuts of a case must add up to the 11 bytes of the frame. The reader isn't reset between
    // the cases, so bytes left over from one would be taken for the start of the next.
    struct Case {
        const char* name;
        std::vector<size_t> cuts;  // chunk sizes
        P expected;
    } cases[] = {
        {"prefix alone, payload in two parts", {4, 3, 4}, {{0, 7}, {3, 7}, {7, 7}}},
        // The chunk completing the prefix and going into the payload reports twice.
        {"prefix with part of the payload", {7, 4}, {{3, 7}, {3, 7}, {7, 7}}},
        {"whole frame at once", {11}, {{7, 7}}},
        {"prefix split 1 + 3", {1, 3, 7}, {{0, 7}, {7, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress_.clear();
        packets_.clear();
        size_t at = 0;
        for (size_t n : c.cuts) {
            ASSERT_TRUE(reader_.Feed(frame.data() + at, static_cast<int32_t>(n), true));
            at += n;
        }
        EXPECT_EQ(progress_, c.expected);
        EXPECT_EQ(packets_.size(), 1u);
    }
}

TEST_F(ReaderTest, BadPrefixesFailTheReaderUntilReset) {
    struct Case {
        const char* name;
        int32_t length;
        int32_t maxPacketSize;
    } cases[] = {
        {"empty payload (L = 4)", 4, 0},
        {"L = 0", 0, 0},
        {"L = 1", 1, 0},
        {"negative L", -1, 0},
        {"most negative L", INT_MIN, 0},
        {"payload over the limit", 1024 + 4 + 1, 1024},
        {"huge L over the limit", INT_MAX, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.Reset();
        // A limit of 0 doesn't refuse every payload: the good frame sent after the second Reset
        // passes under it. The limit applies to the payload alone, so with 1024 the first length
        // refused is 1024 + 4 + 1 = 1029.
        reader_.MaxPacketSize = c.maxPacketSize;
        packets_.clear();
        EXPECT_FALSE(Feed(Concat({Prefix(c.length), Payload("xyz")})));
        // Failed() has to be asked as well, because the Feed after this returns true though it
        // drops its input: only the call that met the bad prefix returned false.
        EXPECT_TRUE(reader_.Failed());
        // Everything after is ignored, even a good frame.
        EXPECT_TRUE(Feed(Frame(Payload("ok"))));
        EXPECT_TRUE(packets_.empty());
        reader_.Reset();
        EXPECT_FALSE(reader_.Failed());
        EXPECT_TRUE(Feed(Frame(Payload("ok"))));
        ASSERT_EQ(packets_.size(), 1u);
    }
    // The last case ended with a Reset and a good frame, so the reader is in order here and only
    // the limit is under test.
    reader_.MaxPacketSize = 1024;
    packets_.clear();
    EXPECT_TRUE(Feed(Frame(Bytes(1024, 0x5A))));  // exactly the limit is accepted
    EXPECT_EQ(packets_.size(), 1u);
}

TEST_F(ReaderTest, BadPrefixAfterGoodFramesInTheSameReadKeepsTheGoodOnes) {
    // A length of 2 is smaller than the prefix itself. The frame before it has already been
    // delivered when the error is found, so a false from Feed doesn't mean that no packet came out
    // of the call. The frame after it is never cut.
    EXPECT_FALSE(Feed(Concat({Frame(Payload("first")), Prefix(2), Frame(Payload("never"))})));
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0], Payload("first"));
    EXPECT_TRUE(reader_.Failed());
}

TEST_F(ReaderTest, ErrorsOfTheHandlersFailTheReader) {
    // An exception must not leave Feed: it is turned into a false result and the failed state, as
    // for a bad prefix.
    reader_.OnPacket = [](int32_t, std::unique_ptr<TMemoryStream>&) {
        throw std::runtime_error("packet");
    };
    EXPECT_FALSE(Feed(Frame(Payload("a"))));
    EXPECT_TRUE(reader_.Failed());

    reader_.Reset();
    // With no packet handler, the failure below can come only from the progress handler.
    reader_.OnPacket = nullptr;
    reader_.OnProgress = [](uint32_t, uint32_t) { throw std::runtime_error("progress"); };
    // The length 10 promises 6 payload bytes and only 2 follow, so progress is reported but no
    // packet is completed.
    EXPECT_FALSE(Feed(Concat({Prefix(10), Payload("ab")})));
    EXPECT_TRUE(reader_.Failed());
}

TEST_F(ReaderTest, HandlerThatKeepsNoStreamOrLeavesItStillGetsFreshBuffers) {
    reader_.OnPacket = [this](int32_t, std::unique_ptr<TMemoryStream>& payload) {
        packets_.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
        // leaves the stream with the reader
    };
    // The second payload is shorter on purpose: if the buffer left behind were used again as it
    // is, "s" would come with the rest of "long payload" behind it.
    EXPECT_TRUE(Feed(Concat({Frame(Payload("long payload")), Frame(Payload("s"))})));
    ASSERT_EQ(packets_.size(), 2u);
    EXPECT_EQ(packets_[1], Payload("s"));
    reader_.OnPacket = nullptr;  // unassigned: payloads are dropped quietly
    EXPECT_TRUE(Feed(Frame(Payload("dropped"))));
    EXPECT_FALSE(reader_.Failed());
}

TEST_F(ReaderTest, InputFedFromInsideAHandlerIsCutAfterTheRestOfTheOuterInput) {
    // A handler that waits for a reply on the receiving thread feeds the next read nested.
    const Bytes f1 = Frame(Payload("one")), f2 = Frame(Payload("two two")),
                f3 = Frame(Payload("three"));
    // The second frame has 4 + 7 = 11 bytes, so half is 5: the outer input ends with its prefix
    // and one payload byte, and the nested input starts with the other 6.
    const size_t half = f2.size() / 2;
    const Bytes outer = Concat({f1, Bytes(f2.begin(), f2.begin() + half)});
    const Bytes nested = Concat({Bytes(f2.begin() + half, f2.end()), f3});
    reader_.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& payload) {
        packets_.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
        // Only the first packet feeds the nested input; without this check each packet would feed
        // it again. At this moment the 5 bytes of the second frame still wait in the outer call,
        // and the nested bytes must be put behind them. Cut on their own, they would have payload
        // text read as a length.
        if (packets_.size() == 1) {
            EXPECT_TRUE(Feed(nested));
        }
    };
    EXPECT_TRUE(Feed(outer));
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_EQ(packets_[0], Payload("one"));
    EXPECT_EQ(packets_[1], Payload("two two"));
    EXPECT_EQ(packets_[2], Payload("three"));
    // One more frame shows that the nesting left the reader on a frame border.
    EXPECT_TRUE(Feed(Frame(Payload("four"))));
    EXPECT_EQ(packets_.back(), Payload("four"));
}

TEST_F(ReaderTest, ResetInsideAHandlerDropsTheRestOfTheOldInput) {
    reader_.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& payload) {
        packets_.emplace_back(payload->Memory(), payload->Memory() + payload->GetSize());
        // The reader is reset while it is still working through the same input, so the outer call
        // has to notice this and drop what remains.
        if (packets_.size() == 1) reader_.Reset();  // a reconnect from inside the handler
    };
    // Both leftovers would show: "stale" would become a second packet, and the length 100 would
    // make the reader wait for 96 payload bytes and swallow the frame with "new". The call still
    // returns true, since a reset is no error.
    EXPECT_TRUE(Feed(Concat({Frame(Payload("old")), Frame(Payload("stale")), Prefix(100)})));
    EXPECT_TRUE(Feed(Frame(Payload("new"))));
    ASSERT_EQ(packets_.size(), 2u);
    EXPECT_EQ(packets_[1], Payload("new"));
}

TEST_F(ReaderTest, EmptyOrMissingInputIsIgnored) {
    Bytes some = Payload("abc");
    EXPECT_TRUE(reader_.Feed(some.data(), 0, true));
    EXPECT_TRUE(reader_.Feed(some.data(), -5, true));
    // A null pointer is ignored even with a positive length. None of the three calls may leave
    // bytes behind, as the good frame after them must come out whole and alone.
    EXPECT_TRUE(reader_.Feed(nullptr, 3, true));
    EXPECT_TRUE(Feed(Frame(Payload("x"))));
    ASSERT_EQ(packets_.size(), 1u);
    EXPECT_EQ(packets_[0], Payload("x"));
}

TEST_F(ReaderTest, LockedFeedsFromTwoThreadsKeepFramesWhole) {
    constexpr int kFrames = 500;
    // The fixture's vectors have no lock of their own, so the test relies on Feed running the
    // handlers for one thread at a time. The results of Feed aren't checked here; a lost frame
    // shows in the packet count.
    auto feeder = [this](uint8_t fill) {
        const Bytes frame = Frame(Bytes(100, fill));
        for (int i = 0; i < kFrames; ++i) Feed(frame);
    };
    std::thread a(feeder, 'A'), b(feeder, 'B');
    a.join();
    b.join();
    ASSERT_EQ(packets_.size(), 2u * kFrames);
    // The order of the two threads' frames is open, so only the content is checked: a payload that
    // mixes both letters equals neither pattern.
    for (const Bytes& p : packets_) EXPECT_TRUE(p == Bytes(100, 'A') || p == Bytes(100, 'B'));
}

}  // namespace
}  // namespace ns
