// Replacing a served file while clients download it: with `publish` or a plain rename,
// every download gets the old file or the new one whole, and the version follows the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "server/CommandLine.h"
#include "server/Publish.h"
#include "server/RequestDispatcher.h"
#include "server/VersionsFile.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace ns::test {
namespace {

// The count is even so that the replacement meets ten downloads that have read a block and ten
// that have only opened the file. The index of each also goes into its session's address.
constexpr int kDownloads = 20;
// The size asked for in each FLE_NEXT. The file sizes below are multiples of it plus a few bytes,
// so each ends in a partial block.
constexpr int32_t kBlock = 8192;

// Downloads driven one block at a time, so that a test decides what happens in between.
class TDownload {
public:
    // Logs in at once as request 1, so a constructed download is ready for Open. The dispatcher is
    // held by reference and must outlive this object; the session is its own, so many downloads
    // can share one dispatcher.
    TDownload(TRequestDispatcher& dispatcher, int index)
        : dispatcher_(dispatcher),
          session_("10.0.0." + std::to_string(index), "10.0.0.1:" + std::to_string(index), 16) {
        Call({Str("TYPE", "LOGIN"), Str("USERNAME", "u"), Str("PASSWORD", "p")});
    }
    void Open(const std::string& name) {
        alias_ = Call({Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", name),
                       Int("FLE_MODE", 64)})
                     ->GetString("FLE_ALIAS");
        // ASSERT needs a void function and returns from Open only; the caller goes on with an
        // empty alias, with the test already marked as failed.
        ASSERT_FALSE(alias_.empty());
    }
    // One block; false at the end of the file.
    bool Next() {
        // The end shows as a reply without DATA or with an empty one. A short block still returns
        // true, so the end is learned from one more call.
        auto reply = Call({Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                           Str("FLE_ALIAS", alias_), Int("FLE_PSIZE", kBlock)});
        if (!reply->Find("DATA")) return false;
        // FoundIndex refers to the Find just above, so no other lookup on this reply may come
        // between the two.
        const TRefInfo& data = reply->Items(reply->FoundIndex());
        bytes_.insert(bytes_.end(), data.Data.get(), data.Data.get() + data.Size);
        return data.Size > 0;
    }
    // Reads what is left, closes the alias and returns everything since Open, including blocks a
    // test took earlier with Next. Call it once, as the alias is closed afterwards.
    std::vector<uint8_t> Finish() {
        while (Next()) {
        }
        Call({Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_CLOSE"), Str("FLE_ALIAS", alias_)});
        return bytes_;
    }

private:
    std::unique_ptr<TmList> Call(std::vector<TEntry> entries) {
        // The vector was taken by value, so adding the ID changes only this call's copy. Ids count
        // up from 1 within the session.
        entries.insert(entries.begin(), Int("ID", ++id_));
        auto request = MakeList(entries);
        auto reply = std::make_unique<TmList>();
        dispatcher_.HandleList(session_, *request, *reply);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a refused
        // request the reply is still returned; one without DATA ends the loop in Finish.
        EXPECT_TRUE(reply->GetBoolean("RESULT", false)) << reply->GetString("MSG");
        return reply;
    }

    TRequestDispatcher& dispatcher_;
    TServerSession session_;
    std::string alias_;
    std::vector<uint8_t> bytes_;
    int32_t id_ = 0;
};

// Asks in a new session each time, so the answer cannot come from anything an earlier session
// held. The login comes first and its result is not checked; a refused version request gives
// "(none)". The product is asked for in lower case although the file says LUMOX.
std::string ClientVersion(TRequestDispatcher& dispatcher) {
    TServerSession session("10.9.9.9", "10.9.9.9:1", 4);
    auto login = MakeList({Int("ID", 1), Str("TYPE", "LOGIN"), Str("USERNAME", "u")});
    TmList reply;
    dispatcher.HandleList(session, *login, reply);
    auto ask = MakeList({Int("ID", 2), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")});
    TnsParams in;
    in.AddParam("USER", Variant("lumox"));
    in.SaveToList("PARAMS", *ask);
    dispatcher.HandleList(session, *ask, reply);
    if (!reply.GetBoolean("RESULT", false)) return "(none)";
    TnsParams out;
    out.LoadFromList("BORESULT", reply);
    return out.ParamValue("SERVER_VERSION", Variant("")).AsString();
}

enum class TReplace { Publish, PlainRename };

// Also used as the suffix of the test names, so each must be unique and hold only letters, digits
// or underscores.
const char* ReplaceName(TReplace replace) {
    return replace == TReplace::Publish ? "Publish" : "PlainRename";
}
// Names the case in test listings, in place of its bytes.
void PrintTo(TReplace replace, std::ostream* os) {
    *os << ReplaceName(replace);
}

class PublishTest : public ::testing::TestWithParam<TReplace> {
protected:
    // Puts the new file in place, then its version, while downloads are open. The bytes are first
    // written whole in another folder, so the served name never points at a half-written file.
    void Replace(const std::vector<uint8_t>& bytes, const std::string& version) {
        staging.Write("NEW", bytes);
        if (GetParam() == TReplace::Publish) {
            std::ostringstream out;
            Publish(ParsePublishArgs({"--root", served.Path(), "--name", "LUMOX.EXE", "--from",
                                      staging.PathOf("NEW"), "--version", "LUMOX=" + version}),
                    out);
        } else {
            // A rename swaps the name in one step, and the old file's data stays readable through
            // descriptors already open. It works only within one file system, so both temporary
            // folders must lie on the same one.
            std::filesystem::rename(staging.PathOf("NEW"), served.PathOf("LUMOX.EXE"));
            WriteVersionsFile(served.PathOf("versions.ini"), "LUMOX", version);
        }
    }

    TTempFolder served;
    TTempFolder staging;
    TCapturedLog log;
};

TEST_P(PublishTest, RunningDownloadsFinishWithTheFileTheyOpenedAndNewOnesGetTheNewFile) {
    // Several blocks each, different sizes, so that a mix would show.
    const std::vector<uint8_t> oldFile = PatternBytes(5 * kBlock + 17, 1);
    // 40977 bytes against 24581, with different patterns: a download that switched files midway
    // would differ in length or content.
    const std::vector<uint8_t> newFile = PatternBytes(3 * kBlock + 5, 2);
    served.Write("LUMOX.EXE", oldFile);
    WriteVersionsFile(served.PathOf("versions.ini"), "LUMOX", "2.0");
    TRequestDispatcher dispatcher(TestConfig(served.Path()), nullptr, log.Log());
    EXPECT_EQ(ClientVersion(dispatcher), "2.0");

    std::vector<std::unique_ptr<TDownload>> before;
    for (int i = 0; i < kDownloads; ++i) {
        before.push_back(std::make_unique<TDownload>(dispatcher, i));
        before.back()->Open("LUMOX.EXE");
        // Half have read some of the file, half only opened it.
        if (i % 2 == 0) {
            ASSERT_TRUE(before.back()->Next());
        }
    }
    Replace(newFile, "2.1");
    // The same dispatcher answered 2.0 before, so the new version must be picked up without a
    // restart.
    EXPECT_EQ(ClientVersion(dispatcher), "2.1");
    TDownload after(dispatcher, 99);
    // Lower case on purpose: the name must be found whatever its case, after the replacement too.
    after.Open("lumox.exe");

    // The old name is gone by now, so the remaining blocks can only come from the file each
    // download opened.
    for (auto& download : before) EXPECT_TRUE(download->Finish() == oldFile);
    EXPECT_TRUE(after.Finish() == newFile);
}

INSTANTIATE_TEST_SUITE_P(Replace, PublishTest,
                         ::testing::Values(TReplace::Publish, TReplace::PlainRename),
                         [](const ::testing::TestParamInfo<TReplace>& info) {
                             return std::string(ReplaceName(info.param));
                         });

TEST(PublishCommandTest, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    // In turn: a name leaving the root, a name with a folder, a version without "=", a version
    // starting with a space, no version, an unknown option, and an option without its value.
    const std::vector<std::vector<std::string>> bad = {
        {"--root", "/r", "--name", "../x", "--from", "f", "--version", "LUMOX=1"},
        {"--root", "/r", "--name", "a/b", "--from", "f", "--version", "LUMOX=1"},
        {"--root", "/r", "--name", "X", "--from", "f", "--version", "LUMOX"},
        {"--root", "/r", "--name", "X", "--from", "f", "--version", "LUMOX= 1"},
        {"--root", "/r", "--name", "X", "--from", "f"},
        {"--root", "/r", "--name", "X", "--from", "f", "--version", "LUMOX=1", "--bogus", "1"},
        {"--root", "/r", "--name"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_THROW(ParsePublishArgs(args), TConfigError);
    }
    const TCommandLine line = ParseCommandLine(
        {"publish", "--root", "/r", "--name", "X", "--from", "f", "--version", "LUMOX=2.1"});
    EXPECT_EQ(line.Action, TCommandLine::caPublish);
    // Not given on the command line: it defaults to versions.ini in the root.
    EXPECT_EQ(line.Publish.VersionsFile, "/r/versions.ini");
}

TEST(PublishCommandTest, AMissingSourceLeavesTheServedFileAndNoTemporaryFile) {
    TTempFolder served;
    served.Write("LUMOX.EXE", "old");
    std::ostringstream out;
    EXPECT_THROW(Publish(ParsePublishArgs({"--root", served.Path(), "--name", "LUMOX.EXE", "--from",
                                           served.PathOf("missing"), "--version", "LUMOX=2"}),
                         out),
                 std::runtime_error);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(served.Path()))
        names.push_back(entry.path().filename().string());
    // One name only, so the iterator's unspecified order does not matter. It also shows that no
    // versions.ini was written for the failed publish.
    EXPECT_EQ(names, std::vector<std::string>{"LUMOX.EXE"});
}

#ifdef NS_SERVER_PROGRAM
// Publishers of different products at the same moment, as release scripts run them: each
// reads the versions file, sets its product and writes it back, so without taking turns
// one would write back a file without the other's new version.
TEST(PublishCommandTest, ParallelPublishesOfDifferentProductsKeepEveryVersion) {
    constexpr int kProducts = 8;
    constexpr int kRounds = 6;
    TTempFolder served;
    TTempFolder staging;
    // Written once and read by all 48 publishes, so publishing must copy its source, not move it.
    staging.Write("NEW", "new client");
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<TProcess>> publishers;
        for (int product = 0; product < kProducts; ++product) {
            const std::string name = "P" + std::to_string(product);
            publishers.push_back(std::make_unique<TProcess>(
                NS_SERVER_PROGRAM,
                std::vector<std::string>{"publish", "--root", served.Path(), "--name",
                                         name + ".EXE", "--from", staging.PathOf("NEW"),
                                         "--version", name + "=" + std::to_string(round) + ".0"},
                TProcessOptions().WithOutput(TRedirect::Null())));
            ASSERT_TRUE(publishers.back()->Started());
        }
        // Waiting starts only after all eight have been started, so that they overlap.
        for (auto& publisher : publishers) EXPECT_EQ(publisher->Wait(), 0);
        std::map<std::string, std::string> expected;
        for (int product = 0; product < kProducts; ++product)
            expected["P" + std::to_string(product)] = std::to_string(round) + ".0";
        // A lost update shows as a missing product in round 1 and as the previous round's number
        // later, such as 1.0 in round 2.
        ASSERT_EQ(ReadVersionsFile(served.PathOf("versions.ini")), expected);
    }
}
#endif

TEST(VersionsFileTest, OneEntryPerProductWhateverItsCaseAndOthersKept) {
    TTempFolder folder;
    folder.Write("versions.ini", "; kept\n[versions]\nlumox = 1.0\nOTHER = 7\n");
    WriteVersionsFile(folder.PathOf("versions.ini"), "LUMOX", "2.1");
    const auto versions = ReadVersionsFile(folder.PathOf("versions.ini"));
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"LUMOX", "2.1"}, {"OTHER", "7"}}));
    // An absent file counts as one without versions, not as an error.
    EXPECT_TRUE(ReadVersionsFile(folder.PathOf("absent.ini")).empty());
}

TEST(VersionsFileTest, ABrokenFileKeepsTheVersionsReadBeforeAndSaysWhy) {
    TTempFolder folder;
    TCapturedLog log;
    folder.Write("versions.ini", "[versions]\nLUMOX = 2.0\n");
    TVersionsFile file(folder.PathOf("versions.ini"), log.Log());
    EXPECT_EQ(file.Find("lumox"), "2.0");
    // A version clients could not record, and a different size so the change is seen.
    folder.Write("versions.ini", "[versions]\nLUMOX = \"2.1\"\n");
    EXPECT_EQ(file.Find("LUMOX"), "2.0");
    EXPECT_TRUE(log.Contains("keeping the versions read before"));
    // Two bytes shorter than the broken file but as long as the first one, so the change shows by
    // size only against the file last looked at.
    folder.Write("versions.ini", "[versions]\nLUMOX = 2.2\n");
    EXPECT_EQ(file.Find("LUMOX"), "2.2");
}

}  // namespace
}  // namespace ns::test
