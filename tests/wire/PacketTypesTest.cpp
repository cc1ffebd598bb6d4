// The packet envelope: type words and the control packets.
#include "wire/PacketTypes.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(PacketTypesTest, PingFrameAndPayload) {
    // Length 18 counts itself, then come type 13, text length 6 and the six characters. The
    // payload is the same without the first four bytes.
    const Bytes expected = {18, 0, 0, 0, 13, 0, 0, 0, 6, 0, 0, 0, '^', 'P', 'I', 'N', 'G', '^'};
    EXPECT_EQ(BuildPingFrame(), expected);
    EXPECT_EQ(BuildPingPayload(), Bytes(expected.begin() + 4, expected.end()));
    // An empty text still carries its length word, so eight bytes remain.
    EXPECT_EQ(BuildControlPayload(""), (Bytes{13, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ptMessageList, 0);
    EXPECT_EQ(ptCustomStream, 3);
    EXPECT_EQ(ptControl, 13);
}

TEST(PacketTypesTest, OnlyAWellFormedPongIsRecognised) {
    // Type, text length, six characters and version make 4 + 4 + 6 + 4 = 18 bytes. The version's
    // four bytes all differ, so a wrong byte order would show.
    const Bytes pong = BuildPongPayload(0x01020304);
    ASSERT_EQ(pong.size(), 18u);
    struct Case {
        const char* name;
        Bytes payload;
        bool isPong;
    } cases[] = {
        {"pong", pong, true},
        {"pong with trailing bytes",
         [&] {
             Bytes b = pong;
             b.push_back(9);
             return b;
         }(),
         true},
        {"one byte short", Bytes(pong.begin(), pong.end() - 1), false},
        {"ping",
         [] {
             Bytes b = BuildPingPayload();
             // Padded to a pong's size, so that the text and not the length makes it fail.
             b.resize(18);
             return b;
         }(),
         false},
        {"text length 5",
         [&] {
             Bytes b = pong;
             // Offset 4 is the low byte of the text length, which turns 6 into 5.
             b[4] = 5;
             return b;
         }(),
         false},
        {"type word 0",
         [&] {
             Bytes b = pong;
             b[0] = 0;
             return b;
         }(),
         false},
        {"lower-case text",
         [&] {
             Bytes b = pong;
             // Offset 8 holds the '^', so 9 is the first letter.
             b[9] = 'p';
             return b;
         }(),
         false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        int32_t version = -1;
        EXPECT_EQ(ParsePong(c.payload.data(), static_cast<int64_t>(c.payload.size()), version),
                  c.isPong)
            << c.name;
        if (c.isPong) {
            EXPECT_EQ(version, 0x01020304) << c.name;
        }
    }
    int32_t type = -1;
    // The type word needs four bytes; three are refused.
    EXPECT_FALSE(ReadPacketType(pong.data(), 3, type));
    EXPECT_TRUE(ReadPacketType(pong.data(), 4, type));
    EXPECT_EQ(type, ptControl);
}

TEST(PacketTypesTest, OnlyAnExactPingIsAPing) {
    const Bytes ping = BuildPingPayload();
    ASSERT_EQ(ping.size(), 14u);
    // Works on a copy, so each row differs from the valid ping in one byte only.
    auto changed = [&](size_t at, uint8_t value) {
        Bytes b = ping;
        b[at] = value;
        return b;
    };
    // Unlike a pong, a ping may not have trailing bytes. The empty row may pass a null pointer
    // with size 0, so the size has to be checked before a byte is read.
    struct Case {
        const char* name;
        Bytes payload;
        bool isPing;
    } cases[] = {
        {"ping", ping, true},
        {"ping with a trailing byte", Concat({ping, Bytes{0}}), false},
        {"one byte short", Bytes(ping.begin(), ping.end() - 1), false},
        {"pong", BuildPongPayload(1), false},
        {"text length 5", changed(4, 5), false},
        {"type word 0", changed(0, 0), false},
        {"lower-case text", changed(9, 'p'), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPingPacket(c.payload.data(), static_cast<int64_t>(c.payload.size())), c.isPing)
            << c.name;
}

}  // namespace
}  // namespace ns
