// The running program's path and the start of another program.
#include "system/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "system/File.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::TScratchFolder;

std::string Folder(const std::string& path) {
    return path.substr(0, path.find_last_of(kPathSeparators) + 1);
}

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
    const std::string path = ExecutablePath();
    EXPECT_TRUE(FileExists(path)) << path;
    EXPECT_EQ(path.substr(path.find_last_of(kPathSeparators) + 1), NS_TEST_PROGRAM_NAME);
}

// A copy of the helper in a folder whose name has a blank and Hangul: it must be started by
// its own path, and finds that path itself.
TEST(ProcessTest, StartDetachedRunsTheProgram) {
    TScratchFolder folder;
    const std::string copy = folder.File("업데이트 helper") + NS_EXECUTABLE_SUFFIX;
    std::filesystem::copy_file(TScratchFolder::AsU8(Folder(ExecutablePath()) + NS_HELPER_NAME),
                               TScratchFolder::AsU8(copy));

    ASSERT_GT(StartDetached(copy), 0);
    // Bounded only so that a helper that never runs fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FileExists(copy + ".ran") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TFile report = TFile::Open(copy + ".ran", FileMode::Read);
    ASSERT_TRUE(report.IsOpen()) << "the helper did not run";
    std::string text(static_cast<size_t>(report.Size()), '\0');
    report.Read(text.data(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(text, copy);
}

TEST(ProcessTest, AMissingProgramIsReported) {
    TScratchFolder folder;
    EXPECT_EQ(StartDetached(folder.File("lumox.exe")), -1);
}

}  // namespace
}  // namespace ns
