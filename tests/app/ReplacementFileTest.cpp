// Temporary downloads that a killed updater could not remove.
#include "app/ReplacementFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

TEST(RemoveStaleReplacementsTest, RemovesOnlyOldFilesOfTheExactTemporaryForm) {
    namespace fs = std::filesystem;
    test::TTempDir dir;
    const auto now = fs::file_time_type::clock::now();
    struct TFile {
        const char* Name;
        bool Old;
        bool Removed;
    };
    const TFile files[] = {
        {".lumox.exe.Ab12Cd", true, true},
        {".lumox.exe.Xy98Zw", false, false},  // may be an updater still running
        {".lumox.exe.ab-12c", true, false},   // not a name the updater makes
        {".lumox.exe.Ab12Cd7", true, false},  // one character too many
        {".lumox.exe.old", true, false},
        {".other.exe.Ab12Cd", true, false},
        {"lumox.exe", true, false},
    };
    for (const TFile& f : files) {
        test::WriteFile(dir.File(f.Name), "x");
        if (f.Old) fs::last_write_time(dir.File(f.Name), now - 25h);
    }
    // A folder and a link of the temporary form are never followed or removed.
    fs::create_directory(dir.File(".lumox.exe.Dir123"));
    fs::last_write_time(dir.File(".lumox.exe.Dir123"), now - 25h);
    test::WriteFile(dir.File("target"), "keep");
    fs::last_write_time(dir.File("target"), now - 25h);
    fs::create_symlink(dir.File("target"), dir.File(".lumox.exe.Lnk123"));

    EXPECT_EQ(RemoveStaleReplacements(dir.File("lumox.exe"), 24h), 1);
    for (const TFile& f : files) EXPECT_EQ(fs::exists(dir.File(f.Name)), !f.Removed) << f.Name;
    EXPECT_TRUE(fs::exists(dir.File(".lumox.exe.Dir123")));
    EXPECT_TRUE(fs::is_symlink(dir.File(".lumox.exe.Lnk123")));
    EXPECT_EQ(test::ReadFile(dir.File("target")), "keep");
}

TEST(RemoveStaleReplacementsTest, AMissingFolderIsNoError) {
    EXPECT_EQ(RemoveStaleReplacements("/nonexistent/folder/lumox.exe", 24h), 0);
}

}  // namespace
}  // namespace ns
