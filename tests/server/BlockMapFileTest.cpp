// The block map beside a served client: publish writes it for the file and version it puts in
// place, and the version query offers it only while it belongs to the file served now.
#include "server/BlockMapFile.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/Publish.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Bytes(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 31 + (i >> 9));
    return text;
}

TEST(BlockMapFileTest, PublishWritesTheMapOfTheFileItPutsInPlace) {
    ASSERT_GE(sodium_init(), 0);
    TTempFolder served;
    TTempFolder staging;
    const std::string client = Bytes(70000, 5);
    staging.Write("NEW", client);
    std::ostringstream out;
    Publish({served.Path(), "LUMOX.EXE", staging.PathOf("NEW"), "LUMOX", "2.1",
             served.PathOf("versions.ini"), "", "", false},
            out);
    EXPECT_NE(out.str().find("mapped " + served.PathOf("LUMOX.EXE.MAP")), std::string::npos)
        << out.str();
    const auto map = DecodeBlockMap(Slurp(served.PathOf("LUMOX.EXE.MAP")));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Version, "2.1");
    EXPECT_EQ(map->FileSize, client.size());
    std::array<uint8_t, 32> sha{};
    crypto_hash_sha256(sha.data(), reinterpret_cast<const unsigned char*>(client.data()),
                       client.size());
    EXPECT_EQ(map->Sha256, sha);
    ASSERT_EQ(map->Blocks.size(), (client.size() + map->BlockSize - 1) / map->BlockSize);
    const std::string last = client.substr((map->Blocks.size() - 1) * map->BlockSize);
    EXPECT_EQ(map->Blocks.back().Weak,
              WeakChecksum(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
}

TEST(BlockMapFileTest, AMapIsOfferedOnlyForTheFileAndVersionServedNow) {
    const std::string client = Bytes(5000, 1);
    const std::string good = EncodeBlockMap(BuildBlockMap(client, "2.0", 512));
    struct TCase {
        const char* Name;
        std::optional<std::string> Map;  // nullopt: no map file
        std::string Version;             // the version the server announces
        std::optional<std::string> Offered;
    } const cases[] = {
        {"the map of the served file and version", good, "2.0", "LUMOX.EXE.MAP"},
        {"no map", std::nullopt, "2.0", std::nullopt},
        {"a map left from another version", good, "2.1", std::nullopt},
        {"a map of a file of another size", EncodeBlockMap(BuildBlockMap(client + "x", "2.0", 512)),
         "2.0", std::nullopt},
        {"not a map", std::string("garbage"), "2.0", std::nullopt},
        {"an empty file", std::string(), "2.0", std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder served;
        served.Write("LUMOX.EXE", client);
        if (c.Map) served.Write("LUMOX.EXE.MAP", *c.Map);
        EXPECT_EQ(OfferedBlockMap(TServedFolder(served.Path()), "LUMOX.EXE", c.Version), c.Offered);
    }
    // Nothing is offered for a file the folder does not hold, nor through a path.
    TTempFolder served;
    served.Write("LUMOX.EXE.MAP", good);
    EXPECT_EQ(OfferedBlockMap(TServedFolder(served.Path()), "LUMOX.EXE", "2.0"), std::nullopt);
    EXPECT_EQ(OfferedBlockMap(TServedFolder(served.Path()), "../LUMOX.EXE", "2.0"), std::nullopt);
}

// An anonymous peer may ask for the version as often as it likes: each query reads only the
// map's header, however large the map, and leaves no file open behind it.
TEST(BlockMapFileTest, TheVersionQueryReadsAHeaderAndKeepsNothingOpen) {
    const std::string client = Bytes(5000, 1);
    TTempFolder served;
    served.Write("LUMOX.EXE", client);
    // The blocks field is last and read only by the updater: 32 MiB of them cost the query
    // nothing.
    served.Write("LUMOX.EXE.MAP",
                 EncodeBlockMap(BuildBlockMap(client, "2.0", 512)) + std::string(32 << 20, 'x'));
    const TServedFolder folder(served.Path());
    auto openDescriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    const size_t before = openDescriptors();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(OfferedBlockMap(folder, "LUMOX.EXE", "2.0"), "LUMOX.EXE.MAP");
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace ns::test
