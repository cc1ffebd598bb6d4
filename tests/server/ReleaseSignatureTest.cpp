// The publisher's keygen and sign commands: the key file, and a signature file that verifies
// over the release manifest of exactly the name, version and content it was made for.
#include "server/ReleaseSignature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/Publish.h"
#include "server/ReleaseCommands.h"
#include "tests/server/SignatureCheck.h"
#include "tests/support/TestFiles.h"
#include "wire/ReleaseManifest.h"

namespace ns {
namespace {

using test::FromBase64;
using test::Sha256;
using test::Verifies;

// Each test gets its own temporary folder and a newly made key pair: the private half in the file
// at Key(), the public half as base64 text in publicKey_. SetUp uses fatal assertions, so no test
// body runs when the library or the key could not be set up.
class ReleaseSignatureTest : public testing::Test {
protected:
    void SetUp() override {
        // sodium_init gives 0 the first time and 1 once the library is already initialised. SetUp
        // runs before each test of the fixture, so both must pass and only a negative result is a
        // failure.
        ASSERT_GE(sodium_init(), 0);
        publicKey_ = CreateReleaseKey(Key());
    }
    std::string Key() const { return dir_.File("release.key"); }

    test::TTempDir dir_;
    std::string publicKey_;
};

TEST_F(ReleaseSignatureTest, KeygenWritesAPrivateKeyFileAndNeverOverwritesOne) {
    struct stat st {};
    ASSERT_EQ(::stat(Key().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FromBase64(publicKey_).size(), size_t{crypto_sign_PUBLICKEYBYTES});
    EXPECT_EQ(publicKey_.find('\n'), std::string::npos);

    // The content is compared as well as the exception, so a keygen that emptied or rewrote the
    // file before throwing would still fail here.
    const std::string before = test::ReadFile(Key());
    EXPECT_THROW(CreateReleaseKey(Key()), TReleaseSignatureError);
    EXPECT_EQ(test::ReadFile(Key()), before);
}

// The signature binds the upper-cased file name, the version, the size and the content: a
// change of any of them no longer verifies.
TEST_F(ReleaseSignatureTest, SignatureCoversNameVersionSizeAndContent) {
    const std::string content = "#!/bin/sh\necho 2.0\n";
    // The file is lower-case on disk and no separate name is passed, so the name that gets signed
    // derives from this path. The first two cases below show that its case does not matter.
    const std::string client = dir_.File("lumox.exe");
    test::WriteFile(client, content);
    const std::string sigPath = WriteReleaseSignature(Key(), "2.0", client);
    EXPECT_EQ(sigPath, client + ".sig");
    const std::string signature = test::ReadFile(sigPath);
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(signature.back(), '\n');
    // The first line break being the last character means there is just one in the file.
    EXPECT_EQ(signature.find('\n'), signature.size() - 1) << "one line";

    std::string tampered = content;
    // Flipping the lowest bit turns the 'b' of "/bin" into 'c'. The length stays 19 bytes, so only
    // the hash can tell the two contents apart.
    tampered[3] ^= 1;
    // Each failing row changes a single field of the manifest and keeps the rest as signed, so a
    // field left out of the signature would show up as its own row. "Other size", for instance,
    // claims 20 bytes with the hash of the real 19.
    struct {
        const char* Name;
        std::string Manifest;
        bool Verifies;
    } cases[] = {
        {"as signed", ReleaseManifest("LUMOX.EXE", "2.0", content.size(), Sha256(content)), true},
        {"name as given", ReleaseManifest("lumox.exe", "2.0", content.size(), Sha256(content)),
         true},
        {"other name", ReleaseManifest("OTHER.EXE", "2.0", content.size(), Sha256(content)), false},
        {"other version", ReleaseManifest("LUMOX.EXE", "1.9", content.size(), Sha256(content)),
         false},
        {"other size", ReleaseManifest("LUMOX.EXE", "2.0", content.size() + 1, Sha256(content)),
         false},
        {"other content", ReleaseManifest("LUMOX.EXE", "2.0", content.size(), Sha256(tampered)),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verifies(publicKey_, c.Manifest, signature), c.Verifies) << c.Name;
}

// Each row has one bad input and is otherwise usable, so the refusal can be put down to that
// input.
TEST_F(ReleaseSignatureTest, UnusableInputsAreRefused) {
    const std::string client = dir_.File("LUMOX.EXE");
    test::WriteFile(client, "x");
    test::WriteFile(dir_.File("bad.key"), "not a key\n");
    struct {
        const char* Name;
        std::string Key, Version, Path;
    } cases[] = {
        {"missing key file", dir_.File("none.key"), "2.0", client},
        {"malformed key file", dir_.File("bad.key"), "2.0", client},
        {"missing file", Key(), "2.0", dir_.File("none.exe")},
        {"empty version", Key(), "", client},
        {"version with a line break", Key(), "2.0\n", client},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(WriteReleaseSignature(c.Key, c.Version, c.Path), TReleaseSignatureError)
            << c.Name;
        // Four of the rows share one path, so a signature file left behind by an early row would
        // also fail the later ones.
        EXPECT_FALSE(std::filesystem::exists(c.Path + ".sig")) << c.Name;
    }
}

// Publishing with a key signs the new file for its served name and version, before the
// version that makes updaters fetch it is recorded.
TEST_F(ReleaseSignatureTest, PublishWithASecretKeySignsTheNewFile) {
    // The served folder is separate from the one with the key and the new file, and already holds
    // an older file under the served name, so this covers replacement and not a first release.
    test::TTempDir served;
    test::WriteFile(served.File("LUMOX.EXE"), "old");
    test::WriteFile(dir_.File("new.exe"), "new client");
    std::ostringstream out;
    Publish(ParsePublishArgs({"--root", served.Folder(), "--name", "LUMOX.EXE", "--from",
                              dir_.File("new.exe"), "--version", "LUMOX=2.1", "--secret", Key()}),
            out);
    EXPECT_EQ(test::ReadFile(served.File("LUMOX.EXE")), "new client");
    // The file came from new.exe but must verify as LUMOX.EXE, the name it is served under. 10 is
    // the length of "new client".
    EXPECT_TRUE(Verifies(publicKey_, ReleaseManifest("LUMOX.EXE", "2.1", 10, Sha256("new client")),
                         test::ReadFile(served.File("LUMOX.EXE.sig"))));
    const std::string log = out.str();
    EXPECT_LT(log.find("signed "), log.find("recorded LUMOX=2.1")) << log;
}

// Status has no value when RunReleaseCommand does not take the arguments as one of its commands,
// which differs from a status of 0.
struct TCommandResult {
    std::optional<int> Status;
    std::string Out;
    std::string Err;
};

// Runs the command inside the test process with string streams in place of the standard ones, so
// output and errors can be checked apart.
TCommandResult RunCommand(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const std::optional<int> status = RunReleaseCommand(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(ReleaseCommandsTest, KeygenPrintsThePublicKeyAndSignWritesTheSignatureFile) {
    test::TTempDir dir;
    const TCommandResult keygen = RunCommand({"keygen", "--secret", dir.File("k")});
    ASSERT_EQ(keygen.Status, 0) << keygen.Err;
    ASSERT_FALSE(keygen.Out.empty());
    EXPECT_EQ(keygen.Out.find('\n'), keygen.Out.size() - 1);
    // The printed key still ends in its line break here, and so it does when passed to Verifies
    // below; both have to accept it.
    EXPECT_EQ(FromBase64(keygen.Out).size(), size_t{crypto_sign_PUBLICKEYBYTES});

    test::WriteFile(dir.File("lumox.exe"), "client");
    // The options come in both spellings, "--secret=value" as one argument and "--version value"
    // as two, so both stay covered.
    const TCommandResult sign = RunCommand({"sign", "--secret=" + dir.File("k"), "--version", "2.0",
                                            "--name", "LUMOX.EXE", dir.File("lumox.exe")});
    ASSERT_EQ(sign.Status, 0) << sign.Err;
    // The signature file is named after the path of the signed file, not after --name, which only
    // goes into the manifest. 6 is the length of "client".
    EXPECT_TRUE(Verifies(keygen.Out, ReleaseManifest("LUMOX.EXE", "2.0", 6, Sha256("client")),
                         test::ReadFile(dir.File("lumox.exe.sig"))));
}

// Three outcomes are told apart: 2 for wrong arguments, 1 for well-formed arguments whose work
// fails, and no status for arguments that belong to no release command.
TEST(ReleaseCommandsTest, MisuseIsAUsageErrorAndOtherCommandsAreNotOurs) {
    test::TTempDir dir;
    // The file to sign exists, so the sign rows are refused for their arguments and not for a
    // missing file.
    test::WriteFile(dir.File("f"), "x");
    // The last sign row lacks only --name, which makes the name mandatory on the command line,
    // unlike in WriteReleaseSignature.
    const std::vector<std::vector<std::string>> misuse = {
        {"keygen"},
        {"keygen", "--secret"},
        {"keygen", "--secret", dir.File("k"), "extra"},
        {"keygen", "--public", dir.File("k")},
        {"sign", "--secret", dir.File("k"), dir.File("f")},
        {"sign", "--secret", dir.File("k"), "--version", "2.0"},
        {"sign", "--secret", dir.File("k"), "--version", "2.0", dir.File("f"), dir.File("f")},
        {"sign", "--secret", dir.File("k"), "--version", "2.0", dir.File("f")},
        {"pubkey"},
        {"pubkey", "--secret", dir.File("k"), "extra"},
    };
    for (const auto& args : misuse) {
        const TCommandResult r = RunCommand(args);
        EXPECT_EQ(r.Status, 2) << args.size();
        EXPECT_NE(r.Err.find("usage: request-server " + args[0]), std::string::npos) << r.Err;
        // The keygen row with an extra argument names a usable key path, so this also checks that
        // arguments are judged before a key is written.
        EXPECT_FALSE(std::filesystem::exists(dir.File("k")));
    }
    // This is the last sign row above with --name added. The arguments are now complete, and the
    // command fails because no row has created the key file "k".
    EXPECT_EQ(RunCommand({"sign", "--secret", dir.File("k"), "--version", "2.0", "--name", "F",
                          dir.File("f")})
                  .Status,
              1);
    EXPECT_EQ(RunCommand({"pubkey", "--secret", dir.File("k")}).Status, 1);
    // An empty status lets the caller go on with its own options; an empty argument list must give
    // the same.
    EXPECT_EQ(RunCommand({"--port", "0"}).Status, std::nullopt);
    EXPECT_EQ(RunCommand({}).Status, std::nullopt);
}

#ifdef NS_SERVER_PROGRAM
// The program hands the subcommands over before its own option parsing.
TEST(ReleaseCommandsTest, TheProgramRunsKeygen) {
    test::TTempDir dir;
    // The shell's redirection puts standard output alone into "out", so the check below also fails
    // if the program prints anything there that spoils the decoded key length.
    const std::string command = std::string(NS_SERVER_PROGRAM) + " keygen --secret " +
                                dir.File("k") + " > " + dir.File("out");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(FromBase64(test::ReadFile(dir.File("out"))).size(),
              size_t{crypto_sign_PUBLICKEYBYTES});
    EXPECT_TRUE(std::filesystem::exists(dir.File("k")));
}
#endif

}  // namespace
}  // namespace ns
