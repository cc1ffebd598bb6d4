// The updater's paths are UTF-8 on every system, also where a folder's name is not ASCII.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/ReplacementFile.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// u8string gives UTF-8 on every platform, while string() would use the system's narrow encoding;
// its char8_t units need copying because they do not convert to std::string by themselves.
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(RemoveStaleReplacementsTest, FindsOldFilesInAFolderWithAHangulName) {
    namespace fs = std::filesystem;
    test::TTempDir dir;
    const fs::path folder = fs::path(dir.Folder()) / fs::path(u8"업데이트");
    fs::create_directory(folder);
    const fs::path stale = folder / fs::path(u8".lumox.exe.Ab12Cd");
    {
        std::ofstream out(stale, std::ios::binary);
        out << "x";
    }
    // Set after the stream has closed, since writing would renew the time; 25 hours is one past
    // the 24-hour limit passed below.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 25h);

    EXPECT_EQ(RemoveStaleReplacements(Utf8(folder / fs::path(u8"lumox.exe")), 24h), 1);
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace ns
