// A file replaced in one step: the only home of temporary-write, sync and rename that the
// updater's downloads and the server's published files share.
#include "system/ReplaceFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::TScratchFolder;

// Gives "<missing>" for a file that can't be opened, so that an absent target can be compared like
// any other content.
std::string Content(const std::string& path) {
    TFile file = TFile::Open(path, FileMode::Read);
    if (!file.IsOpen()) return "<missing>";
    std::string text(static_cast<size_t>(file.Size()), '\0');
    text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int64_t>(text.size()))));
    return text;
}

// A failed assertion leaves only this function; the test that called it goes on.
void Write(TFile& file, const std::string& text) {
    ASSERT_EQ(file.Write(text.data(), static_cast<int64_t>(text.size())),
              static_cast<int64_t>(text.size()));
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
// Temporary files that were left behind would show up here too.
std::vector<std::string> Names(const TScratchFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFileTest, ACommittedReplacementTakesTheTargetsPlaceWithItsMode) {
    // The two rows differ in mode and in whether a target exists, so the commit is seen both
    // replacing a file and creating one.
    struct TCase {
        const char* Name;
        ReplacementMode Mode;
        bool TargetExists;
        std::filesystem::perms Perms;
    } const cases[] = {
        {"readable over a file", ReplacementMode::Readable, true, std::filesystem::perms(0644)},
        {"executable where none was", ReplacementMode::Executable, false,
         std::filesystem::perms(0755)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScratchFolder folder;
        const std::string target = folder.File("LUMOX.EXE");
        // The handle on the old file goes out of scope with this block, before the replacement is
        // made.
        if (c.TargetExists) {
            TFile old = TFile::Open(target, FileMode::Create);
            Write(old, "old");
        }
        auto replacement = TFileReplacement::Create(target);
        ASSERT_TRUE(replacement) << LastFileError();
        // A search from the back limited to position 0 is a test for a prefix. The temporary file
        // must lie in the target's own folder, because a rename is a single step only within one
        // file system.
        EXPECT_EQ(replacement->TempPath().rfind(folder.File(".LUMOX.EXE."), 0), 0u);
        Write(replacement->File(), "new content");
        // Until the commit the target is untouched.
        EXPECT_EQ(Content(target), c.TargetExists ? "old" : "<missing>");
        ASSERT_EQ(replacement->Commit(c.Mode), ReplacementStep::Done) << LastFileError();
        EXPECT_EQ(Content(target), "new content");
#ifndef _WIN32
        // The mask covers the special bits as well as the nine ordinary ones, so a stray
        // set-user-id bit would fail the comparison.
        EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::mask,
                  c.Perms);
#endif
        // Destroying a committed replacement must not remove the file that now bears the target's
        // name, so the listing is taken only afterwards.
        replacement.reset();
        EXPECT_EQ(Names(folder), std::vector<std::string>{"LUMOX.EXE"});
    }
}

TEST(ReplaceFileTest, AnUncommittedReplacementLeavesNothingAndTheTargetAsItWas) {
    TScratchFolder folder;
    const std::string target = folder.File("versions.ini");
    {
        TFile old = TFile::Open(target, FileMode::Create);
        Write(old, "kept");
    }
    {
        // The block ends without a Commit, which leaves the clean-up to the destructor: the
        // temporary file with "half" goes and "kept" remains.
        auto replacement = TFileReplacement::Create(target);
        ASSERT_TRUE(replacement);
        Write(replacement->File(), "half");
    }
    EXPECT_EQ(Content(target), "kept");
    EXPECT_EQ(Names(folder), std::vector<std::string>{"versions.ini"});
}

TEST(ReplaceFileTest, AFailedRenameIsReportedAndTheTargetStays) {
    TScratchFolder folder;
    // A folder in the target's place: nothing can be renamed over it.
    const std::string target = folder.File("busy");
    std::filesystem::create_directory(TScratchFolder::AsU8(target));
    // The inner folder serves as a witness: if it is still there after the failed commit, the
    // target was not emptied or replaced.
    std::filesystem::create_directory(TScratchFolder::AsU8(target + "/inside"));
    auto replacement = TFileReplacement::Create(target);
    ASSERT_TRUE(replacement);
    Write(replacement->File(), "x");
    // Commit returns the step that failed, so the writing and syncing before the rename went
    // through.
    EXPECT_EQ(replacement->Commit(ReplacementMode::Readable), ReplacementStep::Replace);
    // The temporary file is still owned after a failed commit; it must be gone once the owner is
    // destroyed and before the names are listed.
    replacement.reset();
    EXPECT_TRUE(std::filesystem::is_directory(TScratchFolder::AsU8(target + "/inside")));
    EXPECT_EQ(Names(folder), std::vector<std::string>{"busy"});
}

TEST(ReplaceFileTest, NoReplacementInAFolderThatDoesNotExist) {
    TScratchFolder folder;
    // The temporary file would have to be made in the target's folder, so the failure comes at
    // Create, before any content is written.
    EXPECT_FALSE(TFileReplacement::Create(folder.File("missing/LUMOX.EXE")));
}

}  // namespace
}  // namespace ns
