// What the updater's safe replacement of a file needs of system/File.h beyond a stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "system/File.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::TScratchFolder;

class FileServices : public ::testing::Test {
protected:
    // The ASSERT macros need a function that returns void, and a failing one leaves only Put: the
    // calling test goes on and fails at its own checks.
    void Put(const std::string& path, const std::string& text) {
        TFile file = TFile::Open(path, FileMode::Create);
        ASSERT_TRUE(file.IsOpen()) << path << ": " << LastFileError();
        ASSERT_EQ(file.Write(text.data(), static_cast<int64_t>(text.size())),
                  static_cast<int64_t>(text.size()));
    }
    // The text is first sized by the file and then cut to what Read delivered. A file that can't
    // be opened gives "<missing>", so a comparison shows that case in its message instead of an
    // empty string.
    static std::string Content(const std::string& path) {
        TFile file = TFile::Open(path, FileMode::Read);
        if (!file.IsOpen()) return "<missing>";
        std::string text(static_cast<size_t>(file.Size()), '\0');
        text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int64_t>(text.size()))));
        return text;
    }

    // GoogleTest builds a new fixture object for each test, so the tests don't see each other's
    // files.
    TScratchFolder folder_;
};

TEST_F(FileServices, RenameReplacingPutsTheNewContentInPlace) {
    struct TCase {
        const char* Name;
        bool TargetExists;
    } const cases[] = {{"over an existing file", true}, {"where there was none", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string target = folder_.File("lumox 클라이언트.exe");
        const std::string source = folder_.File(".lumox.exe.new");
        // The first round leaves its target behind, so the second needs it removed to start
        // without one. The result is ignored because in the first round there is nothing to
        // remove.
        RemoveFile(target);
        if (c.TargetExists) Put(target, "old version");
        Put(source, "new version");

        ASSERT_TRUE(RenameReplacing(source, target)) << LastFileError();
        EXPECT_EQ(Content(target), "new version");
        // A copy would also give the target the new content; the missing source shows that the
        // file was moved.
        EXPECT_FALSE(FileExists(source));
    }
}

TEST_F(FileServices, RenameReplacingIntoAMissingFolderFailsAndKeepsTheSource) {
    const std::string source = folder_.File("new");
    Put(source, "new version");
    // The parent folder of the target doesn't exist, so the rename can't succeed; the source must
    // survive the attempt with its content.
    EXPECT_FALSE(RenameReplacing(source, folder_.File("missing") + "/target"));
    EXPECT_FALSE(LastFileError().empty());
    EXPECT_EQ(Content(source), "new version");
}

TEST_F(FileServices, CreateUniqueMakesANewFileEachTime) {
    const std::string pattern = folder_.File(".lumox.exe.XXXXXX");
    // CreateUnique writes the name it chose back into its argument, so each call gets its own copy
    // of the pattern.
    std::string first = pattern;
    std::string second = pattern;
    TFile a = TFile::CreateUnique(first);
    TFile b = TFile::CreateUnique(second);
    ASSERT_TRUE(a.IsOpen()) << LastFileError();
    ASSERT_TRUE(b.IsOpen()) << LastFileError();
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        // Only the last six characters may differ from the pattern: same length, same beginning,
        // and no placeholders left.
        EXPECT_EQ(name.size(), pattern.size());
        EXPECT_EQ(name.substr(0, name.size() - 6), pattern.substr(0, pattern.size() - 6));
        EXPECT_EQ(name.find("XXXXXX"), std::string::npos) << name;
        EXPECT_TRUE(FileExists(name)) << name;
    }
    // Three bytes written through one handle must leave the other file empty, which shows that the
    // two handles are on different files.
    EXPECT_EQ(a.Write("abc", 3), 3);
    EXPECT_EQ(a.Size(), 3);
    EXPECT_EQ(b.Size(), 0);
}

TEST_F(FileServices, CreateUniqueNeedsSixPlaceholders) {
    std::string name = folder_.File("plain");
    EXPECT_FALSE(TFile::CreateUnique(name).IsOpen());
    EXPECT_FALSE(FileExists(folder_.File("plain")));
}

TEST_F(FileServices, OpenOrCreateKeepsWhatIsThere) {
    const std::string path = folder_.File("partial");
    {
        TFile created = TFile::Open(path, FileMode::OpenOrCreate);
        ASSERT_TRUE(created.IsOpen()) << LastFileError();
        EXPECT_EQ(created.Size(), 0);
        EXPECT_EQ(created.Write("first half", 10), 10);
    }
    TFile reopened = TFile::Open(path, FileMode::OpenOrCreate);
    ASSERT_TRUE(reopened.IsOpen()) << LastFileError();
    // Size 10 shows that opening again did not truncate, and reading "first" shows that the
    // position starts at the beginning, not at the end.
    EXPECT_EQ(reopened.Size(), 10);
    char head[5] = {};
    EXPECT_EQ(reopened.Read(head, 5), 5);
    EXPECT_EQ(std::string(head, 5), "first");
}

TEST_F(FileServices, SyncAndMakeExecutableOnAnOpenFile) {
    const std::string path = folder_.File("client");
    TFile file = TFile::Open(path, FileMode::Create);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Write("content", 7), 7);
    EXPECT_TRUE(file.Sync()) << LastFileError();
    EXPECT_TRUE(file.MakeExecutable()) << LastFileError();
#ifndef _WIN32
    using std::filesystem::perms;
    // The mask leaves out the bits beyond the nine for owner, group and others, so the comparison
    // with 0755 is exact for those nine.
    const perms mode = std::filesystem::status(TScratchFolder::AsU8(path)).permissions();
    EXPECT_EQ(mode & perms::all, perms(0755));
#endif
    ASSERT_TRUE(file.Close());
    // With the file closed there is nothing to flush, and Sync must report that as a failure.
    EXPECT_FALSE(file.Sync());
}

TEST_F(FileServices, FileExistsAndRemoveFile) {
    const std::string path = folder_.File("설정.ini");
    EXPECT_FALSE(FileExists(path));
    Put(path, "x");
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(folder_.File("")));  // the folder itself
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_FALSE(FileExists(path));
    // Removing a file that is already gone counts as a failure, so callers can't read false as
    // "still there".
    EXPECT_FALSE(RemoveFile(path));
}

}  // namespace
}  // namespace ns
