// The file stream over the system's files: contents, positions, sizes, open modes, failures
// and UTF-8 names, the same on every system the engine builds for.
#include "encoding/Stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "system/NsErrors.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::TScratchFolder;

class FileStream : public ::testing::Test {
protected:
    // The stream is local, so the file is closed on return and the test can open it again in
    // another mode.
    void Put(const std::string& text) {
        TFileStream out(path_, fmCreate);
        out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    }
    std::string Content() {
        TFileStream in(path_, fmOpenRead);
        return Rest(in);
    }
    // Reads from the current position to the end and leaves the stream there, so callers that need
    // the position afterwards have to set it again.
    static std::string Rest(TStream& in) {
        std::string text(static_cast<size_t>(in.Remaining()), '\0');
        in.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
        return text;
    }

    // Has to be declared before path_: members are initialised in declaration order, and path_
    // calls folder_.File().
    TScratchFolder folder_;
    std::string path_ = folder_.File("data.bin");
};

TEST_F(FileStream, WhatIsWrittenIsReadBackWhole) {
    // Larger than one copy chunk, with every byte value in it.
    std::string text;
    // 7 shares no factor with 256, so every run of 256 steps goes through all byte values, zero
    // included.
    for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>(i * 7));
    Put(text);
    TFileStream in(path_, fmOpenRead);
    EXPECT_EQ(in.GetSize(), 70000);
    EXPECT_EQ(Rest(in), text);
    char byte;
    // At the end of the file Read reports 0 bytes; it does not throw.
    EXPECT_EQ(in.Read(&byte, 1), 0);
}

TEST_F(FileStream, SeeksFromEachOrigin) {
    Put("0123456789");
    struct Case {
        int64_t offset;
        SeekOrigin origin;
        int64_t position;
    };
    const Case cases[] = {
        {3, SeekOrigin::Begin, 3},    {2, SeekOrigin::Current, 6}, {-2, SeekOrigin::End, 8},
        {-3, SeekOrigin::Current, 1}, {0, SeekOrigin::End, 10},
    };
    TFileStream in(path_, fmOpenRead);
    for (const Case& c : cases) {
        // Every row starts from 4, because Rest leaves the stream at its end. The Current rows are
        // therefore 4 + 2 = 6 and 4 - 3 = 1, and the End row is 10 - 2 = 8.
        in.SetPosition(4);
        EXPECT_EQ(in.Seek(c.offset, c.origin), c.position) << c.offset;
        EXPECT_EQ(in.Position(), c.position);
        EXPECT_EQ(Rest(in), std::string("0123456789").substr(static_cast<size_t>(c.position)));
    }
    // A target before the start of the file is refused, not clamped to 0.
    EXPECT_THROW(in.Seek(-1, SeekOrigin::Begin), EStreamError);
}

TEST_F(FileStream, WritingPastTheEndFillsTheGapWithZeros) {
    Put("ab");
    {
        TFileStream out(path_, fmOpenReadWrite);
        // The file holds two bytes, so writing at 5 leaves offsets 2 to 4 to be filled and makes
        // the size 6.
        out.SetPosition(5);
        out.WriteBuffer("z", 1);
    }
    // The explicit length is needed because a string built from the literal alone would stop at
    // the first zero byte.
    EXPECT_EQ(Content(), std::string("ab\0\0\0z", 6));
}

TEST_F(FileStream, SetSizeCutsAndExtendsAndKeepsThePosition) {
    Put("abcdef");
    TFileStream s(path_, fmOpenReadWrite);
    s.SetPosition(2);
    s.SetSize(4);
    EXPECT_EQ(s.GetSize(), 4);
    EXPECT_EQ(s.Position(), 2);
    // Growing from 4 to 7 adds three zero bytes; the "ef" cut off before must not come back.
    s.SetSize(7);
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(Rest(s), std::string("cd\0\0\0", 5));
}

TEST_F(FileStream, CreateEmptiesAnExistingFile) {
    Put("a longer first content");
    // The second text is shorter on purpose: without emptying, the file would read "newonger first
    // content".
    Put("new");
    EXPECT_EQ(Content(), "new");
}

TEST_F(FileStream, EachOpenModeAllowsWhatItNames) {
    struct Case {
        uint16_t mode;
        bool reads;
        bool writes;
    };
    const Case cases[] = {
        {fmOpenRead, true, false},
        {fmOpenWrite, false, true},
        {fmOpenReadWrite, true, true},
        {fmOpenReadWrite | fmShareDenyNone, true, true},
    };
    for (const Case& c : cases) {
        // The file is written afresh for each mode, since a writing row leaves "XYcdef" behind.
        Put("abcdef");
        {
            TFileStream s(path_, c.mode);
            char two[2] = {};
            // An operation the mode does not allow reports 0 bytes and raises nothing, so callers
            // have to look at the count.
            EXPECT_EQ(s.Read(two, 2), c.reads ? 2 : 0) << c.mode;
            // A successful read has moved the position to 2; going back makes the write hit the
            // first two bytes in every mode.
            s.SetPosition(0);
            EXPECT_EQ(s.Write("XY", 2), c.writes ? 2 : 0) << c.mode;
        }
        // Opening to write never empties the file.
        EXPECT_EQ(Content(), c.writes ? "XYcdef" : "abcdef") << c.mode;
    }
}

TEST_F(FileStream, FailuresNameTheFileAndTheReason) {
    struct Case {
        std::string path;
        uint16_t mode;
        std::string prefix;
    };
    const std::string missing = folder_.File("missing.bin");
    const std::string inMissingFolder = folder_.File("no-such-folder/new.bin");
    const Case cases[] = {
        {missing, fmOpenRead, "Cannot open file \"" + missing + "\". "},
        {missing, fmOpenReadWrite, "Cannot open file \"" + missing + "\". "},
        {inMissingFolder, fmCreate, "Cannot create file \"" + inMissingFolder + "\". "},
    };
    for (const Case& c : cases) {
        try {
            TFileStream s(c.path, c.mode);
            ADD_FAILURE() << c.path << " opened";
        } catch (const EStreamError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.substr(0, c.prefix.size()), c.prefix);
            // The reason comes from the system and differs between platforms, so only its presence
            // is checked.
            EXPECT_GT(what.size(), c.prefix.size()) << "no reason given: " << what;
        }
    }
    // Opening for reading and writing must not create the file when it is missing; that is left to
    // fmCreate.
    EXPECT_FALSE(std::filesystem::exists(TScratchFolder::AsU8(missing)));
}

TEST_F(FileStream, NamesAreUtf8) {
    const std::string name = "\xEA\xB0\xB1\xEC\x8B\xA0-\xC3\xBC.bin";  // Hangul, then u-umlaut
    {
        TFileStream out(folder_.File(name), fmCreate);
        out.WriteBuffer("k", 1);
    }
    int found = 0;
    // Listing the folder checks the name as the file system holds it. Reopening alone would also
    // succeed if both opens garbled the name in the same way.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
        EXPECT_EQ(TScratchFolder::FromU8(entry.path().filename().u8string()), name);
        ++found;
    }
    EXPECT_EQ(found, 1);
    TFileStream in(folder_.File(name), fmOpenRead);
    EXPECT_EQ(Rest(in), "k");
}

TEST_F(FileStream, OthersMayReadAndRemoveAnOpenFile) {
    TFileStream out(path_, fmCreate);
    out.WriteBuffer("shared", 6);
    // Content opens the file a second time while out is still open, so the six bytes must be
    // visible to other readers before any close.
    EXPECT_EQ(Content(), "shared");
    std::error_code error;
    // The overload with an error code does not throw, so a refused removal becomes a test failure
    // with the system's message.
    EXPECT_TRUE(std::filesystem::remove(TScratchFolder::AsU8(path_), error)) << error.message();
}

TEST_F(FileStream, AdoptsAnOpenFileAndClosesItOnce) {
    Put("adopted");
    // The stream takes over a file that is already open; the path is passed along to serve as
    // FileName.
    TFileStream in(TFile::Open(path_, FileMode::Read), path_);
    EXPECT_EQ(in.FileName(), path_);
    EXPECT_EQ(Rest(in), "adopted");
    EXPECT_TRUE(in.Close());
    EXPECT_FALSE(in.File().IsOpen());
    // Closing again finds nothing open and still returns true, so an explicit Close may be
    // repeated.
    EXPECT_TRUE(in.Close());
}

}  // namespace
}  // namespace ns
