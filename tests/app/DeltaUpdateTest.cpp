// Delta updates end to end: the updater's exchange against the reference server, which serves
// the new client with the block map the publisher writes beside it. For pairs of old and new
// clients the result is the new client byte for byte, and only what the old one lacks is read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/RequestExchange.h"
#include "app/UpdaterTexts.h"
#include "platform/MainLoop.h"
#include "server/BlockMapFile.h"
#include "tests/app/ReleasePublisher.h"
#include "tests/app/UpdateServer.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

std::string Random(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

std::string MapOf(const std::string& content, const std::string& version) {
    return EncodeBlockMap(BuildBlockMap(content, version, MapBlockSizeFor(content.size())));
}

class DeltaUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        exchange_.OnNote = [this](const std::string& text) { notes_ += text + "\n"; };
    }

    // Installs old, serves next (with the given map text) and runs one download; the new
    // client's bytes as they ended up.
    std::string Update(const std::string& old, const std::string& next,
                       std::optional<std::string> map, const TClientRelease& release) {
        test::WriteFile(ClientPath(), old);
        std::map<std::string, std::string> files;
        if (map) files["LUMOX.EXE.MAP"] = *map;
        for (const auto& [name, content] : extraFiles_) files[name] = content;
        test::TUpdateServer server({.Version = release.Version, .Client = next, .Files = files});
        exchange_.ConnectToServer("127.0.0.1", server.Port());
        EXPECT_EQ(exchange_.GetServerVersion(), release.Version);
        notes_.clear();
        exchange_.DownloadClient(ClientPath(), release, {});
        exchange_.Request().SetConnected(false);
        return test::ReadFile(ClientPath());
    }
    std::string ClientPath() const { return dir_.File("lumox.exe"); }

    test::TTempDir dir_;
    TRequestExchange exchange_;
    std::map<std::string, std::string> extraFiles_;
    std::string notes_;  // what the exchange told of its last download
};

TEST_F(DeltaUpdateTest, OnlyTheBytesTheOldClientLacksAreRead) {
    const std::string base = Random(1 << 20, 1);
    const uint64_t block = MapBlockSizeFor(base.size());
    struct TCase {
        const char* Name;
        std::string Old;
        std::string New;
        uint64_t MostFetched;  // bytes of the new client read from the server, at most
    } const cases[] = {
        {"a change in the middle", base,
         base.substr(0, 500000) + Random(3000, 2) + base.substr(503000), 3000 + 2 * block},
        {"100 bytes inserted at the start", base, Random(100, 3) + base, 100 + block},
        {"bytes removed", base, base.substr(0, 300000) + base.substr(307000), block},
        {"bytes appended", base, base + Random(20000, 4), 20000 + block},
        {"nothing in common", base, Random(1 << 20, 5), 1 << 20},
        {"the same file", base, base, 0},
        {"a file smaller than one block", Random(300, 6), Random(300, 6).replace(10, 5, "XXXXX"),
         300},
        {"the same small file", Random(300, 7), Random(300, 7), 0},
        {"an empty old client", "", base, 1 << 20},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string result = Update(c.Old, c.New, MapOf(c.New, "2.0"), {"2.0", "", true});
        EXPECT_TRUE(result == c.New) << "the client differs";
        const auto& report = exchange_.LastDelta();
        EXPECT_TRUE(report.Used) << notes_;
        EXPECT_LE(report.Fetched, c.MostFetched);
        EXPECT_EQ(report.Fetched + report.Reused, c.New.size());
        EXPECT_GT(report.MapBytes, 0u);
        EXPECT_EQ(test::NamesStartingWith(dir_, ".lumox.exe."), std::vector<std::string>{});
    }
}

TEST_F(DeltaUpdateTest, AMapThatLiesEndsInTheWholeDownload) {
    const std::string old = Random(200000, 8);
    const std::string next = old.substr(0, 100000) + Random(5000, 9) + old.substr(100000);
    std::string truncated = MapOf(next, "2.0");
    truncated.resize(truncated.size() - 7);
    TBlockMap wrongSums = BuildBlockMap(next, "2.0", MapBlockSizeFor(next.size()));
    // Every block claims the old file's bytes at its place: the plan reuses them, and the
    // result fails the map's own SHA-256 of the new client.
    const TBlockMap oldBlocks = BuildBlockMap(old, "2.0", wrongSums.BlockSize);
    for (size_t i = 0; i < wrongSums.Blocks.size() && i < oldBlocks.Blocks.size(); ++i)
        wrongSums.Blocks[i] = oldBlocks.Blocks[i];
    TBlockMap wrongSize = BuildBlockMap(next, "2.0", MapBlockSizeFor(next.size()));
    wrongSize.FileSize += 1;
    wrongSize.Blocks.push_back({});
    struct TCase {
        const char* Name;
        std::string Map;
    } const cases[] = {
        {"cut short", truncated},
        {"checksums of another file", EncodeBlockMap(wrongSums)},
        {"a size that is not the file's", EncodeBlockMap(wrongSize)},
        {"not a map at all", "garbage"},
        {"longer than any map may be", MapOf(next, "2.0") + std::string(kLongestBlockMap, 'x')},
        {"of another version", MapOf(next, "1.9")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string result = Update(old, next, c.Map, {"2.0", "", true});
        EXPECT_TRUE(result == next) << "the client differs";
        EXPECT_FALSE(exchange_.LastDelta().Used);
        EXPECT_EQ(test::NamesStartingWith(dir_, ".lumox.exe."), std::vector<std::string>{});
    }
}

TEST_F(DeltaUpdateTest, WithAKeyTheSignatureDecidesOverAMapThatLiesConsistently) {
    test::TReleasePublisher publisher;
    const std::string old = Random(100000, 10);
    const std::string next = Random(1000, 11) + old;
    // The map of the old client under the new version: the rebuilt file matches the map,
    // but it is the old client, which the publisher did not sign as 2.0.
    extraFiles_["LUMOX.EXE.SIG"] = publisher.Sign(next, "2.0");
    const std::string result =
        Update(old, next, MapOf(old, "2.0"), {"2.0", publisher.PublicKey, true});
    EXPECT_TRUE(result == next) << "the client differs";
    EXPECT_FALSE(exchange_.LastDelta().Used);

    // An honest map under the same key: taken by delta.
    const std::string honest =
        Update(old, next, MapOf(next, "2.0"), {"2.0", publisher.PublicKey, true});
    EXPECT_TRUE(honest == next);
    EXPECT_TRUE(exchange_.LastDelta().Used);
}

TEST_F(DeltaUpdateTest, NoMapNoOldClientOrDeltaTurnedOffDownloadsWhole) {
    const std::string old = Random(50000, 12);
    const std::string next = old + "more";
    struct TCase {
        const char* Name;
        bool ServeMap;
        bool OldClient;
        bool DeltaUpdates;
    } const cases[] = {
        {"the server has no map", false, true, true},
        {"no old client", true, false, true},
        {"Delta Updates=0", true, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::optional<std::string> map;
        if (c.ServeMap) map = MapOf(next, "2.0");
        if (!c.OldClient) std::remove(ClientPath().c_str());
        test::TUpdateServer server(
            {.Version = "2.0",
             .Client = next,
             .Files = c.ServeMap ? std::map<std::string, std::string>{{"LUMOX.EXE.MAP", *map}}
                                 : std::map<std::string, std::string>{}});
        if (c.OldClient) test::WriteFile(ClientPath(), old);
        exchange_.ConnectToServer("127.0.0.1", server.Port());
        exchange_.GetServerVersion();
        exchange_.DownloadClient(ClientPath(), {"2.0", "", c.DeltaUpdates}, {});
        exchange_.Request().SetConnected(false);
        EXPECT_TRUE(test::ReadFile(ClientPath()) == next);
        EXPECT_FALSE(exchange_.LastDelta().Used);
    }
}

// The real program, headless: the delta update's line between the status texts, the new
// client in place and started, "Delta Updates" only read.
TEST(DeltaUpdateProgramTest, HeadlessModeSaysWhatItReusedAndRead) {
    const std::string script =
        "#!/bin/sh\n"
        "echo \"new client ran\" > \"$(dirname \"$0\")/client-ran.tmp\"\n"
        "mv \"$(dirname \"$0\")/client-ran.tmp\" \"$(dirname \"$0\")/client-ran\"\n";
    const std::string old = script + "#" + Random(200000, 13);
    const std::string next =
        script + "#" + Random(200000, 13).replace(150000, 100, Random(100, 14));
    test::TUpdateServer server(
        {.Version = "2.0", .Client = next, .Files = {{"LUMOX.EXE.MAP", MapOf(next, "2.0")}}});
    struct TCase {
        const char* Name;
        const char* Setting;  // the line added to CliConfig.ini
        bool Delta;
    } const cases[] = {{"by default", "", true}, {"Delta Updates=0", "Delta Updates=0\n", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string config = test::ConfigFor(server.Port()) + c.Setting;
        test::TUpdaterFolder dir(config);
        test::WriteFile(dir.File("lumox.exe"), old);
        auto process = dir.Start({"--headless"});
        ASSERT_TRUE(process->Started());
        const std::optional<int> status = process->WaitFor(std::chrono::seconds(60));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << dir.Err();
        EXPECT_TRUE(test::ReadFile(dir.File("lumox.exe")) == next);
        EXPECT_EQ(test::AwaitFile(dir.File("client-ran")), "new client ran\n");
        const std::string out = dir.Out();
        const size_t line = out.find("delta update: reused ");
        EXPECT_EQ(line != std::string::npos, c.Delta) << out;
        if (c.Delta) {
            EXPECT_NE(out.find(" of the new one and ", line), std::string::npos) << out;
            EXPECT_LT(out.find(kTextDownloading), line) << out;
        }
        // Read, never written: the file holds what it held, with the new version.
        EXPECT_NE(test::ReadFile(dir.File("CliConfig.ini")).find(c.Setting), std::string::npos);
    }
}

}  // namespace
}  // namespace ns
