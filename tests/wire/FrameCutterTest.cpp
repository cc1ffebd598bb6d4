/*
 * Checks that a stream of length-prefixed frames cuts into the same result however it is split.
 * Each row of Cases pairs a stream, built with Prefix, Frame and Concat, with the Outcome it must
 * give. CutInPieces feeds the stream to a fresh TFrameCutter piece by piece and gathers the
 * finished payloads, the bad flag and the state of an unfinished frame. The parameterised test
 * compares both for the whole stream, for single bytes and for every cut in two. The remaining
 * tests drive the cutter by hand to look at payload memory, Reset and a limit changed inside a
 * frame.
 */
#include "wire/FrameCutter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;

// The length becomes four bytes, lowest first, whatever the byte order of the machine. Going
// through uint32_t lets a negative length be written too: -1 gives FF FF FF FF, while 1004 gives
// EC 03 00 00.
Bytes Prefix(int32_t length) {
    auto u = static_cast<uint32_t>(length);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The length counts its own four bytes, so the 11 bytes of "hello world" get the prefix 15.
Bytes Frame(const Bytes& payload) {
    Bytes frame = Prefix(static_cast<int32_t>(payload.size() + 4));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What a stream cuts into, however it is split.
struct Outcome {
    std::vector<Bytes> payloads;
    bool bad = false;
    // Both pending fields stay zero while no complete, accepted prefix is under way, so rows that
    // leave them out expect 0/0.
    int32_t pendingSize = 0;  // payload size of an unfinished last frame
    int32_t pendingHave = 0;
    bool operator==(const Outcome&) const = default;
};

// Lets gtest describe a mismatch by sizes instead of dumping the bytes. Two outcomes that differ
// only in payload content therefore print alike.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << o.payloads.size() << " payloads:";
    for (const auto& p : o.payloads) out << " " << p.size();
    return out << (o.bad ? ", bad" : "") << ", pending " << o.pendingHave << "/" << o.pendingSize;
}

// Feeds the stream in pieces that end at the given offsets, as a socket reader would.
Outcome CutInPieces(const Bytes& stream, int32_t maxPayload, const std::vector<size_t>& ends) {
    TFrameCutter cutter(maxPayload);
    Outcome outcome;
    TMemoryStream payload;
    size_t begin = 0;
    // The offsets must ascend and end at the stream's size, or the tail is never fed.
    for (size_t end : ends) {
        const uint8_t* p = stream.data() + begin;
        size_t left = end - begin;
        begin = end;
        // One piece may hold several frames, so Cut is called until the piece is used up. Once the
        // stream is bad, the remaining pieces are skipped.
        while (left > 0 && !outcome.bad) {
            const TFrameCutter::TCut cut = cutter.Cut(p, left, payload);
            EXPECT_LE(cut.Consumed, left);
            p += cut.Consumed;
            left -= cut.Consumed;
            if (cut.Result == TFrameCutter::kNeedMore) {
                EXPECT_EQ(left, 0u) << "need more with input left";
            } else if (cut.Result == TFrameCutter::kComplete) {
                // A finished payload is handed over rewound, ready to be read from its start.
                EXPECT_EQ(payload.Position(), 0);
                outcome.payloads.emplace_back(payload.Memory(),
                                              payload.Memory() + payload.GetSize());
                payload.Clear();
            } else {
                outcome.bad = true;
                EXPECT_TRUE(cutter.Bad());
                // Bad stays bad: nothing more is consumed.
                const auto again = cutter.Cut(p, left, payload);
                EXPECT_EQ(again.Consumed, 0u);
                EXPECT_EQ(again.Result, TFrameCutter::kBadPrefix);
            }
        }
    }
    outcome.pendingSize = cutter.PayloadSize();
    outcome.pendingHave = cutter.Collected();
    return outcome;
}

struct CutCase {
    const char* name;
    Bytes stream;
    int32_t maxPayload;
    Outcome expected;
};

// gtest finds this overload by argument type and shows the row's name instead of its raw bytes.
void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

// The expected braces follow the order of Outcome: payloads, bad, pendingSize, pendingHave. The
// limit counts the payload without its prefix: with 8, a prefix of 12 passes and one of 13 is bad,
// and the good frame after it is not cut any more. In the unfinished row, prefix 14 announces 10
// bytes and 3 have come, hence 10 and 3.
std::vector<CutCase> Cases() {
    const Bytes hello = Text("hello world");
    const Bytes big(300, 0xAB);
    return {
        {"one frame", Frame(hello), 0, {{hello}}},
        {"one-byte payload", Frame({7}), 0, {{{7}}}},
        {"coalesced frames",
         Concat({Frame(Text("a")), Frame(Text("bb")), Frame(big), Frame(Text("ccc"))}),
         0,
         {{Text("a"), Text("bb"), big, Text("ccc")}}},
        {"unfinished last frame",
         Concat({Frame(Text("a")), Prefix(4 + 10), Text("abc")}),
         0,
         {{Text("a")}, false, 10, 3}},
        {"partial prefix only", Concat({Frame(Text("a")), Bytes{9, 0}}), 0, {{Text("a")}}},
        {"zero-length payload", Concat({Prefix(4), Text("xyz")}), 0, {{}, true}},
        {"length below its own prefix", Prefix(3), 0, {{}, true}},
        {"zero length", Prefix(0), 0, {{}, true}},
        {"negative length", Concat({Prefix(-1), Text("xyz")}), 0, {{}, true}},
        {"most negative length", Prefix(INT_MIN), 0, {{}, true}},
        {"payload at the limit", Frame(Bytes(8, 1)), 8, {{Bytes(8, 1)}}},
        {"payload over the limit", Concat({Frame(Bytes(9, 1)), Frame(Text("a"))}), 8, {{}, true}},
        {"no limit when zero", Frame(big), 0, {{big}}},
        {"no limit when negative", Frame(big), -1, {{big}}},
        {"good frames, then a bad prefix",
         Concat({Frame(Text("a")), Frame(Text("bb")), Prefix(2), Frame(Text("c"))}),
         0,
         {{Text("a"), Text("bb")}, true}},
    };
}

class FrameCutterTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameCutterTest, SameOutcomeHoweverTheStreamIsSplit) {
    const CutCase& c = GetParam();
    const size_t n = c.stream.size();
    EXPECT_EQ(CutInPieces(c.stream, c.maxPayload, {n}), c.expected) << "in one piece";
    std::vector<size_t> everyByte;
    for (size_t i = 1; i <= n; ++i) everyByte.push_back(i);
    EXPECT_EQ(CutInPieces(c.stream, c.maxPayload, everyByte), c.expected) << "byte by byte";
    // These splits also fall inside prefixes, so a length that arrives in two parts is covered as
    // well.
    for (size_t at = 1; at < n; ++at)
        EXPECT_EQ(CutInPieces(c.stream, c.maxPayload, {at, n}), c.expected) << "split at " << at;
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameCutterTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "one-byte payload" becomes "one_byte_payload". Rows must still
                             // have distinct names after this replacement.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(FrameCutterStateTest, PayloadIsSizedOnceWhenThePrefixIsKnown) {
    TFrameCutter cutter;
    TMemoryStream payload;
    const Bytes prefix = Prefix(4 + 1000);
    const auto cut = cutter.Cut(prefix.data(), prefix.size(), payload);
    EXPECT_EQ(cut.Consumed, 4u);
    EXPECT_EQ(cut.Result, TFrameCutter::kNeedMore);
    EXPECT_EQ(cutter.PayloadSize(), 1000);
    EXPECT_EQ(cutter.Collected(), 0);
    // The stream has its full size before a single body byte has arrived; the pointer taken next
    // would change if the body made it grow.
    EXPECT_EQ(payload.GetSize(), 1000);
    const uint8_t* memory = payload.Memory();
    const Bytes body(1000, 5);
    const auto done = cutter.Cut(body.data(), body.size(), payload);
    EXPECT_EQ(done.Consumed, 1000u);
    EXPECT_EQ(done.Result, TFrameCutter::kComplete);
    EXPECT_EQ(payload.Memory(), memory) << "the payload memory moved";
    EXPECT_EQ(cutter.PayloadSize(), 0);
}

TEST(FrameCutterStateTest, ResetStartsAfreshAfterABadPrefixOrInsideAFrame) {
    TFrameCutter cutter(16);
    TMemoryStream payload;
    // A payload of 17 is just one over the limit of 16.
    const Bytes tooBig = Prefix(4 + 17);
    EXPECT_EQ(cutter.Cut(tooBig.data(), tooBig.size(), payload).Result, TFrameCutter::kBadPrefix);
    EXPECT_EQ(payload.GetSize(), 0) << "nothing is allocated for a refused payload";
    cutter.Reset();
    EXPECT_FALSE(cutter.Bad());

    // Three of ten bytes are in when Reset comes. Without it, the six bytes of the next frame
    // would be swallowed as part of the seven still due, and the result would be kNeedMore.
    const Bytes partial = Concat({Prefix(4 + 10), Text("abc")});
    EXPECT_EQ(cutter.Cut(partial.data(), partial.size(), payload).Result, TFrameCutter::kNeedMore);
    cutter.Reset();
    const Bytes frame = Frame(Text("xy"));
    const auto cut = cutter.Cut(frame.data(), frame.size(), payload);
    EXPECT_EQ(cut.Result, TFrameCutter::kComplete);
    EXPECT_EQ(cut.Consumed, frame.size());
    EXPECT_EQ(Bytes(payload.Memory(), payload.Memory() + payload.GetSize()), Text("xy"));
}

TEST(FrameCutterStateTest, ANewLimitAppliesFromTheNextPrefix) {
    TFrameCutter cutter;
    TMemoryStream payload;
    const Bytes first = Concat({Prefix(4 + 10), Bytes(5, 1)});
    cutter.Cut(first.data(), first.size(), payload);
    cutter.SetMaxPayloadSize(4);  // the frame under way was accepted already
    // The first five bytes finish the 10-byte payload, although it exceeds the new limit of 4. Cut
    // stops at that boundary, and the next prefix, announcing 5 bytes, is refused.
    const Bytes rest = Concat({Bytes(5, 1), Frame(Bytes(5, 2))});
    const auto cut = cutter.Cut(rest.data(), rest.size(), payload);
    EXPECT_EQ(cut.Result, TFrameCutter::kComplete);
    EXPECT_EQ(cut.Consumed, 5u);
    EXPECT_EQ(cutter.Cut(rest.data() + 5, rest.size() - 5, payload).Result,
              TFrameCutter::kBadPrefix);
}

}  // namespace
}  // namespace ns
