// The publisher's programs as release scripts run them: whatever `publish` is told, no
// signature stays beside a served file that it does not belong to; `sign` signs for the
// name the updaters ask for; `pubkey` prints a release key's public key again.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/VersionsFile.h"
#include "tests/server/ProgramRun.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/server/SignatureCheck.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

// Each call is a separate run of the built program, so the tests judge it by what a script can
// see: exit status, the two output streams and the files it leaves.
TProgramRun Program(const std::vector<std::string>& args) {
    return RunProgram(NS_SERVER_PROGRAM, args);
}

// Lists one level only and includes dot files, so a forgotten lock or temporary file shows up. The
// set sorts the names, because a directory is read in no fixed order.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A served folder where release 2.0 went out signed, a key, and the new client.
class SignedPublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on
        // failure. Every test of the fixture runs this again in the same process, so 1 has to pass
        // too.
        ASSERT_GE(sodium_init(), 0);
        const TProgramRun keygen = Program({"keygen", "--secret", Key()});
        ASSERT_EQ(keygen.Status, 0) << keygen.Err;
        // The trailing newline is stripped from the copy kept here, so that the pubkey test can
        // add back exactly one and compare the whole output.
        publicKey = keygen.Out;
        while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
        publisher.Write("lumox-2.0.exe", kOld);
        publisher.Write("lumox-2.1.exe", kNew);
        // The starting point is proved before a test body runs: a fatal failure in SetUp makes
        // gtest skip the body, so no test can pass on a folder that was never signed.
        ASSERT_EQ(Publish({"--secret", Key()}, "lumox-2.0.exe", "2.0").Status, 0);
        ASSERT_TRUE(SignedFor(publicKey, Signature(), "LUMOX.EXE", "2.0", kOld));
    }
    std::string Key() const { return publisher.PathOf("release.key"); }
    // The defaults publish the new 2.1 build. The extra options go at the end, and the served name
    // stays LUMOX.EXE whatever the source file is called. The version is passed as a key and
    // value, for example "LUMOX=2.1", and Version() looks up that same key.
    TProgramRun Publish(std::vector<std::string> extra, const std::string& from = "lumox-2.1.exe",
                        const std::string& version = "2.1") {
        std::vector<std::string> args = {
            "publish",         "--root", served.Path(),          "--name",
            "LUMOX.EXE",       "--from", publisher.PathOf(from), "--version",
            "LUMOX=" + version};
        args.insert(args.end(), extra.begin(), extra.end());
        return Program(args);
    }
    std::string Served() const { return ReadFile(served.PathOf("LUMOX.EXE")); }
    std::string Signature() const { return ReadFile(served.PathOf("LUMOX.EXE.sig")); }
    std::string Version() const {
        const auto versions = ReadVersionsFile(served.PathOf("versions.ini"));
        const auto it = versions.find("LUMOX");
        // A missing entry becomes "(none)", which equals no version the tests expect, so the
        // comparison fails with a readable value and end() is not dereferenced.
        return it == versions.end() ? "(none)" : it->second;
    }

    static constexpr const char* kOld = "client 2.0";
    static constexpr const char* kNew = "client 2.1, a little longer";
    // The key and the builds stay in the publisher folder, apart from the served one. The exact
    // listing of the served folder in the first test relies on this.
    TTempFolder served;
    TTempFolder publisher;
    std::string publicKey;
};

TEST_F(SignedPublishTest, WithoutASignatureASignedFileIsReplacedOnlyWhenToldUnsigned) {
    const std::string oldSignature = Signature();
    const TProgramRun refused = Publish({});
    // Status 2 stands for a refused request here. The message has to name both the signed file and
    // the option that lifts the refusal.
    EXPECT_EQ(refused.Status, 2);
    EXPECT_NE(refused.Err.find("LUMOX.EXE is signed"), std::string::npos) << refused.Err;
    EXPECT_NE(refused.Err.find("--unsigned"), std::string::npos) << refused.Err;
    // Nothing changed: the old release is whole and still verifies.
    EXPECT_EQ(Served(), kOld);
    EXPECT_EQ(Signature(), oldSignature);
    EXPECT_EQ(Version(), "2.0");
    // Comparing the whole set of names also catches leftovers of the refused run, such as a
    // half-written copy, which checking the known files one by one would miss.
    EXPECT_EQ(NamesIn(served.Path()),
              (std::set<std::string>{"LUMOX.EXE", "LUMOX.EXE.sig", "LUMOX.EXE.MAP", "versions.ini",
                                     ".versions.ini.lock"}));

    const TProgramRun unsigned_ = Publish({"--unsigned"});
    ASSERT_EQ(unsigned_.Status, 0) << unsigned_.Err;
    EXPECT_NE(unsigned_.Out.find("removed old signature"), std::string::npos) << unsigned_.Out;
    EXPECT_EQ(Served(), kNew);
    EXPECT_EQ(Version(), "2.1");
    EXPECT_FALSE(std::filesystem::exists(served.PathOf("LUMOX.EXE.sig")));
}

// The server serves "LUMOX.EXE.SIG" for any letter case, an exact match first: a stale
// signature in another case would still be what updaters get.
TEST_F(SignedPublishTest, EverySignatureLeftBesideTheNewFileIsItsOwn) {
    // These are the bytes that sign 2.0, kept aside so that each case can plant them again. The
    // copy to the upper-case name needs a file system that tells letter case apart: elsewhere the
    // target would already exist and copy_file would throw.
    publisher.Write("stale", ReadFile(served.PathOf("LUMOX.EXE.sig")));
    std::filesystem::copy_file(publisher.PathOf("stale"), served.PathOf("LUMOX.EXE.SIG"));
    // This leaves lumox-2.1.exe.sig beside the new build, so it has to run before the loop, where
    // one case hands that file to --signature.
    ASSERT_EQ(Program({"sign", "--secret", Key(), "--version", "2.1", "--name", "LUMOX.EXE",
                       publisher.PathOf("lumox-2.1.exe")})
                  .Status,
              0);
    publisher.Write("malformed.sig", "not a signature\n");
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        // In these cases 1 means that an input could not be used and 2 that the options contradict
        // each other. Either way the old release must stay served.
        int Status;
        bool NewFile;  // the new file is served; else the old one still is
    };
    const TCase cases[] = {
        {"a malformed signature file",
         {"--signature", publisher.PathOf("malformed.sig")},
         1,
         false},
        {"a missing key", {"--secret", publisher.PathOf("none.key")}, 1, false},
        {"the key", {"--secret", Key()}, 0, true},
        {"a signature made by sign",
         {"--signature", publisher.PathOf("lumox-2.1.exe.sig")},
         0,
         true},
        {"both", {"--secret", Key(), "--unsigned"}, 2, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Back to the signed 2.0 with its stale twin.
        ASSERT_EQ(Publish({"--secret", Key()}, "lumox-2.0.exe", "2.0").Status, 0);
        // A refused case may leave the twin in place and a successful publish removes it, so the
        // copy must work whether or not the target exists.
        std::filesystem::copy_file(publisher.PathOf("stale"), served.PathOf("LUMOX.EXE.SIG"),
                                   std::filesystem::copy_options::overwrite_existing);
        const TProgramRun run = Publish(c.Args);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        EXPECT_EQ(Served(), c.NewFile ? kNew : kOld);
        EXPECT_EQ(Version(), c.NewFile ? "2.1" : "2.0");
        for (const char* name : {"LUMOX.EXE.sig", "LUMOX.EXE.SIG"}) {
            SCOPED_TRACE(name);
            const std::string path = served.PathOf(name);
            // An absent signature is no error at this point, only a wrong one is. After a refused
            // case both names may still exist, and both must verify for 2.0, since the old file is
            // still served.
            if (!std::filesystem::exists(path)) continue;
            EXPECT_TRUE(SignedFor(publicKey, ReadFile(path), "LUMOX.EXE", c.NewFile ? "2.1" : "2.0",
                                  c.NewFile ? kNew : kOld))
                << "a signature that is not the served file's";
        }
        // The loop above would also pass with no signature at all, so an accepted case must in
        // addition have dropped the twin and left a valid signature for 2.1.
        if (c.NewFile) {
            EXPECT_FALSE(std::filesystem::exists(served.PathOf("LUMOX.EXE.SIG")));
            EXPECT_TRUE(SignedFor(publicKey, Signature(), "LUMOX.EXE", "2.1", kNew));
        }
    }
}

TEST_F(SignedPublishTest, AnOrphanSignatureGoesWithoutBeingAskedFor) {
    // The rename leaves a signature for OTHER.EXE with no such file beside it. As no signed file
    // is being replaced, the publish has to succeed without --unsigned and clear the orphan away.
    std::filesystem::rename(served.PathOf("LUMOX.EXE.sig"), served.PathOf("OTHER.EXE.sig"));
    std::vector<std::string> args = {"publish",
                                     "--root",
                                     served.Path(),
                                     "--name",
                                     "OTHER.EXE",
                                     "--from",
                                     publisher.PathOf("lumox-2.1.exe"),
                                     "--version",
                                     "OTHER=1"};
    const TProgramRun run = Program(args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("removed old signature"), std::string::npos) << run.Out;
    EXPECT_FALSE(std::filesystem::exists(served.PathOf("OTHER.EXE.sig")));
}

TEST_F(SignedPublishTest, SignSignsForTheGivenNameAndRefusesOneTheServedFolderCannotHold) {
    const std::string local = publisher.PathOf("lumox-2.1.exe");
    const TProgramRun sign =
        Program({"sign", "--secret", Key(), "--version", "2.1", "--name", "LUMOX.EXE", local});
    ASSERT_EQ(sign.Status, 0) << sign.Err;
    EXPECT_NE(sign.Out.find("wrote " + local + ".sig"), std::string::npos) << sign.Out;
    const std::string signature = ReadFile(local + ".sig");
    EXPECT_TRUE(SignedFor(publicKey, signature, "LUMOX.EXE", "2.1", kNew));
    // The name is part of the signed manifest, so the same content and version under the local
    // file's own name must not verify.
    EXPECT_FALSE(SignedFor(publicKey, signature, "LUMOX-2.1.EXE", "2.1", kNew));
    // Without this removal the checks below, that a refused run writes no signature, would find
    // the one made above.
    std::filesystem::remove(local + ".sig");

    struct TCase {
        std::vector<std::string> Args;
        const char* Reason;
    };
    const TCase refused[] = {
        {{}, "--name is required"},
        {{"--name", "dist/LUMOX.EXE"}, "one plain file name"},
        {{"--name", ".."}, "one plain file name"},
        {{"--name", "LUMOX.EXE", "--root", publisher.PathOf("nowhere")}, "holds no file"},
        {{"--name", "OTHER.EXE", "--root", served.Path()}, "holds no file \"OTHER.EXE\""},
    };
    for (const TCase& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        std::vector<std::string> args = {"sign", "--secret", Key(), "--version", "2.1"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // The file to sign is given last, after the options of the case. It is valid each time,
        // which leaves the name or the root as the cause of the refusal.
        args.push_back(local);
        const TProgramRun run = Program(args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find(c.Reason), std::string::npos) << run.Err;
        EXPECT_FALSE(std::filesystem::exists(local + ".sig"));
    }
    // A name the served folder holds, in the case it likes.
    EXPECT_EQ(Program({"sign", "--secret", Key(), "--version", "2.1", "--name", "lumox.exe",
                       "--root", served.Path(), local})
                  .Status,
              0);
}

TEST_F(SignedPublishTest, PubkeyPrintsThePublicKeyKeygenPrinted) {
    const TProgramRun run = Program({"pubkey", "--secret", Key()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, publicKey + "\n");
    EXPECT_TRUE(run.Err.empty()) << run.Err;
    publisher.Write("bad.key", "not a key\n");
    const TProgramRun bad = Program({"pubkey", "--secret", publisher.PathOf("bad.key")});
    EXPECT_EQ(bad.Status, 1);
    // Nothing may reach standard output on failure, so a script that captures the key gets an
    // empty string and the reason goes to the error stream.
    EXPECT_TRUE(bad.Out.empty());
    EXPECT_NE(bad.Err.find("holds no secret key"), std::string::npos) << bad.Err;
}

}  // namespace
}  // namespace ns::test

#endif
