// The plan of a delta update: which blocks of the new client the old one holds, and where.
#include "app/DeltaPlan.h"

#include <gtest/gtest.h>

#include <string>

#include "server/BlockMapFile.h"

namespace ns {
namespace {

// The new file as the plan puts it together from the old one and the new one's bytes.
std::string Assemble(const TDeltaPlan& plan, const std::string& old, const std::string& next) {
    std::string out;
    for (const TDeltaPiece& piece : plan.Pieces)
        out += piece.FromServer() ? next.substr(piece.NewOffset, piece.Length)
                                  : old.substr(static_cast<size_t>(piece.OldOffset), piece.Length);
    return out;
}

TDeltaPlan Plan(const std::string& old, const std::string& next, uint32_t block) {
    const TBlockMap map = BuildBlockMap(next, "2.0", block);
    TMemoryStream stream;
    stream.WriteBuffer(old.data(), static_cast<int64_t>(old.size()));
    return PlanDelta(map, stream);
}

std::string Block(uint32_t size, char seed) {
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

TEST(DeltaPlanTest, ABlockWithTheSameWeakChecksumButOtherBytesIsRead) {
    // +1, -2, +1 on three neighbours keeps both sums of the weak checksum: the two blocks
    // collide on it, and only the strong checksum tells them apart.
    const std::string x = Block(512, 3);
    std::string y = x;
    y[100] = static_cast<char>(y[100] + 1);
    y[101] = static_cast<char>(y[101] - 2);
    y[102] = static_cast<char>(y[102] + 1);
    ASSERT_EQ(WeakChecksum(reinterpret_cast<const uint8_t*>(x.data()), 512),
              WeakChecksum(reinterpret_cast<const uint8_t*>(y.data()), 512));
    for (const std::string& next : {x + y, y + x}) {
        const TDeltaPlan plan = Plan(x, next, 512);
        EXPECT_TRUE(Assemble(plan, x, next) == next);
        EXPECT_EQ(plan.Fetched, 512u);
        EXPECT_EQ(plan.Reused, 512u);
    }
}

TEST(DeltaPlanTest, RepeatedBlocksAllComeFromTheOldFileAndNeighboursMerge) {
    const std::string a = Block(512, 1);
    const std::string b = Block(512, 9);
    const std::string old = a + b;
    const std::string next = a + a + b + a;
    const TDeltaPlan plan = Plan(old, next, 512);
    EXPECT_TRUE(Assemble(plan, old, next) == next);
    EXPECT_EQ(plan.Fetched, 0u);
    // a | a b (one piece: contiguous in the old file) | a
    ASSERT_EQ(plan.Pieces.size(), 3u);
    EXPECT_EQ(plan.Pieces[1].Length, 1024u);
}

TEST(DeltaPlanTest, AnOldFileShorterThanABlockReusesNothingButItsTail) {
    const std::string next = Block(512, 4) + Block(100, 5);
    const std::string old = Block(100, 5);
    const TDeltaPlan plan = Plan(old, next, 512);
    EXPECT_TRUE(Assemble(plan, old, next) == next);
    EXPECT_EQ(plan.Reused, 100u);
    EXPECT_EQ(plan.Fetched, 512u);
}

}  // namespace
}  // namespace ns
