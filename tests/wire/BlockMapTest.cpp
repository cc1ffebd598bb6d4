// The block map's layout as both sides read it: what a writer puts down reads back the same,
// the rolling checksum equals a fresh one at every offset, and a reader refuses every map
// whose counts or lengths do not add up, before it allocates.
#include "wire/BlockMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "encoding/Coding.h"

namespace ns {
namespace {

TBlockMap SampleMap(uint64_t fileSize, uint32_t blockSize) {
    TBlockMap map;
    map.BlockSize = blockSize;
    map.FileSize = fileSize;
    for (size_t i = 0; i < 32; ++i) map.Sha256[i] = static_cast<uint8_t>(i * 7);
    map.Version = "2.0";
    const size_t count = static_cast<size_t>((fileSize + blockSize - 1) / blockSize);
    for (size_t i = 0; i < count; ++i) {
        TMapBlock block;
        block.Weak = static_cast<uint32_t>(i * 2654435761u);
        for (size_t b = 0; b < kMapStrongSize; ++b) block.Strong[b] = static_cast<uint8_t>(i + b);
        map.Blocks.push_back(block);
    }
    return map;
}

TEST(BlockMapTest, AnEncodedMapDecodesToTheSameFieldsAndItsHeaderAlone) {
    for (const uint64_t size :
         {uint64_t(0), uint64_t(1), uint64_t(512), uint64_t(513), uint64_t(100000)}) {
        SCOPED_TRACE(size);
        const TBlockMap map = SampleMap(size, 512);
        const std::string bytes = EncodeBlockMap(map);
        const auto decoded = DecodeBlockMap(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->BlockSize, 512u);
        EXPECT_EQ(decoded->FileSize, size);
        EXPECT_EQ(decoded->Sha256, map.Sha256);
        EXPECT_EQ(decoded->Version, "2.0");
        ASSERT_EQ(decoded->Blocks.size(), map.Blocks.size());
        for (size_t i = 0; i < map.Blocks.size(); ++i) {
            EXPECT_EQ(decoded->Blocks[i].Weak, map.Blocks[i].Weak);
            EXPECT_EQ(std::memcmp(decoded->Blocks[i].Strong.data(), map.Blocks[i].Strong.data(),
                                  kMapStrongSize),
                      0);
        }
        // A server reads only the first bytes to tell which release a map is for.
        const auto header =
            DecodeBlockMapHeader(std::string_view(bytes).substr(0, kBlockMapHeaderBytes));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->FileSize, size);
        EXPECT_EQ(header->Version, "2.0");
        EXPECT_TRUE(header->Blocks.empty());
    }
}

TEST(BlockMapTest, TheLastBlockIsShortAndTheBlockSizeKeepsMapsSmall) {
    const TBlockMap map = SampleMap(1300, 512);
    EXPECT_EQ(map.LengthOf(0), 512u);
    EXPECT_EQ(map.LengthOf(2), 276u);
    EXPECT_EQ(map.LengthOf(3), 0u);
    for (const uint64_t size : {uint64_t(1000), uint64_t(16) << 20, uint64_t(1) << 31}) {
        const uint32_t block = MapBlockSizeFor(size);
        EXPECT_GE(block, kMinMapBlock);
        EXPECT_LE(block, kMaxMapBlock);
        EXPECT_LE(size / block, 4096u + 1) << size;
    }
}

TEST(BlockMapTest, MapsWhoseCountsOrLengthsDoNotAddUpAreRefused) {
    const std::string good = EncodeBlockMap(SampleMap(5000, 512));
    // The blocks field is last: its header sits 8 + 4 + 4 bytes before its entries.
    const size_t blocksField = good.size() - (8 + 8 + 10 * (4 + kMapStrongSize));
    const auto with = [&good](const std::function<void(std::string&)>& change) {
        std::string bytes = good;
        change(bytes);
        return bytes;
    };
    const auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
        EncodeFixed32(reinterpret_cast<uint8_t*>(bytes.data() + at), value);
    };
    struct TCase {
        const char* Name;
        std::string Bytes;
    } const cases[] = {
        {"empty", ""},
        {"another tag", with([](std::string& b) { b[0] = 'L'; })},
        {"cut in a field header", good.substr(0, 16 + 5)},
        {"cut inside the blocks", good.substr(0, good.size() - 1)},
        {"a field longer than the map", with([&](std::string& b) { put32(b, 16 + 4, 1u << 30); })},
        {"more blocks than the file has",
         with([&](std::string& b) { put32(b, blocksField + 8 + 4, 11); })},
        {"a count of 4 billion", with([&](std::string& b) { put32(b, blocksField + 8 + 4, ~0u); })},
        {"a strong length of 64", with([&](std::string& b) { put32(b, blocksField + 8, 64); })},
        {"a strong length of 0", with([&](std::string& b) { put32(b, blocksField + 8, 0); })},
        {"a block size of 1", EncodeBlockMap([] {
             TBlockMap m = SampleMap(3, 512);
             m.BlockSize = 1;
             return m;
         }())},
        {"a block size of 1 GiB", EncodeBlockMap([] {
             TBlockMap m = SampleMap(0, 512);
             m.BlockSize = 1u << 30;
             return m;
         }())},
        {"no blocks field", good.substr(0, blocksField)},
        {"a file size that lies", with([&](std::string& b) {
             // Field 2 follows field 1 (8 + 4 bytes after the tag).
             EncodeFixed64(reinterpret_cast<uint8_t*>(b.data() + 16 + 12 + 8), 1u << 20);
         })},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(DecodeBlockMap(c.Bytes));
    }
    ASSERT_TRUE(DecodeBlockMap(good));
}

TEST(BlockMapTest, FieldsOfALaterWriterAreSkipped) {
    std::string bytes = EncodeBlockMap(SampleMap(600, 512));
    uint8_t field[8 + 3];
    EncodeFixed32(field, 99);
    EncodeFixed32(field + 4, 3);
    std::memcpy(field + 8, "new", 3);
    bytes.insert(16, reinterpret_cast<const char*>(field), sizeof field);
    const auto decoded = DecodeBlockMap(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Blocks.size(), 2u);
}

TEST(BlockMapTest, TheRollingChecksumEqualsAFreshOneAtEveryOffset) {
    std::vector<uint8_t> data(5000);
    uint32_t x = 7;
    for (auto& byte : data) {
        x = x * 1103515245 + 12345;
        byte = static_cast<uint8_t>(x >> 16);
    }
    for (const size_t window : {size_t(1), size_t(512), size_t(4096)}) {
        SCOPED_TRACE(window);
        RollingChecksum sum;
        sum.Reset(data.data(), window);
        for (size_t at = 0; at + window < data.size(); ++at) {
            ASSERT_EQ(sum.Value(), WeakChecksum(data.data() + at, window)) << at;
            sum.Roll(data[at], data[at + window]);
        }
    }
}

}  // namespace
}  // namespace ns
