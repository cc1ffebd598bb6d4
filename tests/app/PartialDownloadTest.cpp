// The partial download file and its record: what a later run may continue, and what it must
// throw away.
#include "app/PartialDownload.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TestFiles.h"

namespace ns {
namespace {

// The written text is compared letter by letter before it is parsed, so a changed key order,
// spelling or line end fails here even when writer and reader change together.
TEST(PartialRecordTest, ReadsBackOnlyTheExactFormItWrites) {
    // The blank in the version checks that a value runs to the end of its line, not to the next
    // blank.
    const TPartialRecord record{"LUMOX.EXE", "2.0 beta", 5242880, 2097152};
    const std::string text = FormatPartialRecord(record);
    EXPECT_EQ(text, "remote=LUMOX.EXE\nversion=2.0 beta\nsize=5242880\nwritten=2097152\n");
    const std::optional<TPartialRecord> back = ParsePartialRecord(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->RemoteName, record.RemoteName);
    EXPECT_EQ(back->Version, record.Version);
    EXPECT_EQ(back->Size, record.Size);
    EXPECT_EQ(back->Written, record.Written);

    // Each text must be refused as a whole, never read in part. In the third one "written=5" looks
    // complete, but without its line end it could be the start of "written=52", so the last line
    // end is the proof that nothing was torn off. An empty size must not read as 0, since 0
    // written of 0 would then pass.
    const char* broken[] = {
        "",
        "remote=LUMOX.EXE\nversion=2.0\nsize=10\n",              // torn
        "remote=LUMOX.EXE\nversion=2.0\nsize=10\nwritten=5",     // torn in the last line
        "remote=LUMOX.EXE\nversion=2.0\nsize=10\nwritten=11\n",  // more than the size
        "remote=LUMOX.EXE\nversion=2.0\nsize=10\nwritten=-1\n",
        "remote=LUMOX.EXE\nversion=2.0\nsize=1x\nwritten=1\n",
        "remote=LUMOX.EXE\nversion=2.0\nsize=\nwritten=0\n",
        "version=2.0\nremote=LUMOX.EXE\nsize=10\nwritten=5\n",        // keys out of order
        "remote=LUMOX.EXE\nversion=2.0\nsize=10\nwritten=5\nmore\n",  // trailing line
    };
    // The texts have no names, so the text itself is printed when one of them is accepted.
    for (const char* text : broken) EXPECT_FALSE(ParsePartialRecord(text)) << text;
}

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class PartialDownloadTest : public testing::Test {
protected:
    std::string Target() const { return dir_.File("lumox.exe"); }
    // Spelled out instead of taken from PartialPath, so the tests notice when the class puts its
    // file elsewhere.
    std::string Partial() const { return dir_.File(".lumox.exe.part"); }
    // The full name is ".lumox.exe.part.info"; the record lies beside the bytes it describes.
    std::string Record() const { return Partial() + ".info"; }

    // A partial file of content with a record, as a cut run leaves it.
    void Leave(const std::string& content, const TPartialRecord& record) {
        // Nothing compares content with record here: a test can leave a pair that disagrees.
        test::WriteFile(Partial(), content);
        test::WriteFile(Record(), FormatPartialRecord(record));
    }

    test::TTempDir dir_;
};

TEST_F(PartialDownloadTest, PartialPathIsHiddenBesideTheTarget) {
    EXPECT_EQ(PartialPath("/a/b/lumox.exe"), "/a/b/.lumox.exe.part");
    // A bare name has no folder, so the result must stay relative and not gain a slash.
    EXPECT_EQ(PartialPath("lumox.exe"), ".lumox.exe.part");
}

struct TKeptCase {
    const char* Name;
    std::string Content;
    // With nullopt no record file is written at all.
    std::optional<TPartialRecord> Record;
    // Also the position and the length of the file expected right after construction.
    int64_t Kept;  // 0: started over
};

// Found by GoogleTest through the namespace of the type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const TKeptCase& c, std::ostream* os) {
    *os << c.Name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PartialKeptTest : public PartialDownloadTest,
                        public testing::WithParamInterface<TKeptCase> {};

// Only bytes recorded for the same remote name and version are kept; bytes past the record
// may not have reached the disk and are cut off.
TEST_P(PartialKeptTest, KeepsRecordedBytesOfTheSameReleaseOnly) {
    const TKeptCase& c = GetParam();
    test::WriteFile(Partial(), c.Content);
    if (c.Record) test::WriteFile(Record(), FormatPartialRecord(*c.Record));
    {
        // The constructor alone decides what is kept. The checks below run before any byte is
        // written.
        TPartialDownload partial(Target(), "LUMOX.EXE", "2.0");
        EXPECT_EQ(partial.Kept(), c.Kept);
        // The record is read only when bytes are kept, so the case without a record never
        // dereferences an empty optional.
        EXPECT_EQ(partial.KeptSize(), c.Kept ? c.Record->Size : 0);
        EXPECT_EQ(partial.Position(), c.Kept);
        // Eight bytes with six recorded leave a file of 6; a start over leaves an empty file, not
        // a missing one.
        EXPECT_EQ(std::filesystem::file_size(Partial()), static_cast<uintmax_t>(c.Kept));
        // On a start over the old record must go at once, or it would vouch for bytes that are no
        // longer there.
        EXPECT_EQ(std::filesystem::exists(Record()), c.Kept > 0);
        // The folder is checked only after the destructor has run too, so that must not bring
        // either file back.
        partial.Discard();
    }
    EXPECT_FALSE(std::filesystem::exists(Partial()));
    EXPECT_FALSE(std::filesystem::exists(Record()));
}

// When the file holds 3 bytes and the record counts 6, the two contradict each other, and even the
// 3 bytes are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialKeptTest,
    testing::Values(
        TKeptCase{"SameRelease", "abcdef", TPartialRecord{"LUMOX.EXE", "2.0", 10, 6}, 6},
        TKeptCase{"BytesPastTheRecord", "abcdefgh", TPartialRecord{"LUMOX.EXE", "2.0", 10, 6}, 6},
        TKeptCase{"OtherVersion", "abcdef", TPartialRecord{"LUMOX.EXE", "1.9", 10, 6}, 0},
        TKeptCase{"OtherName", "abcdef", TPartialRecord{"OTHER.EXE", "2.0", 10, 6}, 0},
        TKeptCase{"RecordCountsMoreThanTheFileHolds", "abc",
                  TPartialRecord{"LUMOX.EXE", "2.0", 10, 6}, 0},
        TKeptCase{"NoRecord", "abcdef", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// A run that ends short keeps what it wrote, recorded, once the size is known; one that
// knows no size or was refused leaves nothing behind.
TEST_F(PartialDownloadTest, AnUnfinishedRunKeepsWhatItWroteOnlyWhenItCanBeContinued) {
    struct {
        const char* Name;
        int64_t Announced;
        bool Discard;
        bool Kept;
    } cases[] = {
        {"size known", 10, false, true},
        {"size unknown", 0, false, false},
        {"discarded", 10, true, false},
    };
    for (const auto& c : cases) {
        {
            // No Commit follows, so the end of this scope is the cut: the destructor decides
            // whether the file stays.
            TPartialDownload partial(Target(), "LUMOX.EXE", "2.0");
            // The bytes come before the size here, so a size learned late must still make them
            // worth keeping.
            partial.WriteBuffer("abcd", 4);
            partial.SetAnnouncedSize(c.Announced);
            if (c.Discard) partial.Discard();
        }
        EXPECT_EQ(std::filesystem::exists(Partial()), c.Kept) << c.Name;
        if (c.Kept) {
            EXPECT_EQ(test::ReadFile(Partial()), "abcd") << c.Name;
            EXPECT_EQ(test::ReadFile(Record()),
                      FormatPartialRecord({"LUMOX.EXE", "2.0", c.Announced, 4}))
                << c.Name;
            // A second object takes up what the first one left, which proves that the record
            // written at the end is one the constructor accepts.
            TPartialDownload next(Target(), "LUMOX.EXE", "2.0");
            EXPECT_EQ(next.Kept(), 4) << c.Name;
            // The cases share one folder; a file left here would be continued by the next case.
            next.Discard();
        }
        EXPECT_FALSE(std::filesystem::exists(Target())) << c.Name;
    }
}

TEST_F(PartialDownloadTest, StartOverDropsTheKeptBytesAndTheirRecord) {
    Leave("abcdef", {"LUMOX.EXE", "2.0", 10, 6});
    TPartialDownload partial(Target(), "LUMOX.EXE", "2.0");
    // Without kept bytes at the start, the zeros below would prove nothing.
    ASSERT_EQ(partial.Kept(), 6);
    partial.StartOver();
    EXPECT_EQ(partial.Kept(), 0);
    EXPECT_EQ(partial.Position(), 0);
    EXPECT_EQ(std::filesystem::file_size(Partial()), 0u);
    EXPECT_FALSE(std::filesystem::exists(Record()));
    partial.Discard();
}

// Records follow the download every kRecordEvery bytes, each after its bytes are on disk.
TEST_F(PartialDownloadTest, RecordsAsTheDownloadGrows) {
    TPartialDownload partial(Target(), "LUMOX.EXE", "2.0");
    const int64_t size = 3 * TPartialDownload::kRecordEvery;
    partial.SetAnnouncedSize(size);
    const std::string block(TPartialDownload::kRecordEvery / 2, 'x');
    partial.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    EXPECT_FALSE(std::filesystem::exists(Record()));
    partial.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    partial.FlushRecords();
    EXPECT_EQ(test::ReadFile(Record()),
              FormatPartialRecord({"LUMOX.EXE", "2.0", size, TPartialDownload::kRecordEvery}));
    partial.Discard();
}

TEST_F(PartialDownloadTest, CommitPutsTheExecutableInPlaceAndForgetsTheRecord) {
    test::WriteFile(Target(), "old");
    // Four bytes of eight are there. The size comes from this record alone, as the test announces
    // none.
    Leave("new ", {"LUMOX.EXE", "2.0", 8, 4});
    {
        TPartialDownload partial(Target(), "LUMOX.EXE", "2.0");
        ASSERT_EQ(partial.Kept(), 4);
        // Goes in behind the kept bytes: "new " and "file" make the eight bytes of the whole.
        partial.WriteBuffer("file", 4);
        partial.Commit();
    }
    EXPECT_EQ(test::ReadFile(Target()), "new file");
#ifndef _WIN32  // Windows files carry no executable bits
    struct stat st {};
    ASSERT_EQ(::stat(Target().c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be 0755
    // and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif
    EXPECT_FALSE(std::filesystem::exists(Partial()));
    EXPECT_FALSE(std::filesystem::exists(Record()));
}

}  // namespace
}  // namespace ns
