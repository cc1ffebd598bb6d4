// Signed updates, run for real: the publisher signs with the server's own commands, the
// reference server serves the client and its signature, and the updater program (headless)
// with an "Update Key" installs only what the key's owner signed for the announced version.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/ReleasePeer.h"
#include "tests/app/ReleasePublisher.h"
#include "tests/app/UpdateServer.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// Both clients are scripts that exit with 0, so either can be started; the trailing comment line
// makes their bytes differ.
const char kOldClient[] = "#!/bin/sh\nexit 0\n# old\n";
const char kNewClient[] = "#!/bin/sh\nexit 0\n# new client 2.0\n";

// Names of the updater's temporary and partial downloads in a folder.
std::vector<std::string> Leftovers(const test::TTempDir& dir) {
    // The leading dot in the prefix keeps lumox.exe itself out of the result.
    return test::NamesStartingWith(dir, ".lumox.exe.");
}

// Nobody means that the server holds no signature file at all, which differs from one that does
// not fit.
enum class TSigner { Publisher, OtherKey, Nobody };

// One release as served and the outcome it must have. SignatureText takes precedence over Signer
// and SignedVersion, so those two have no effect when it is set. An unset UpdateKey means the key
// of the publisher made for the test.
struct TSignedCase {
    const char* Name;
    std::string Served;         // LUMOX.EXE as the server holds it
    std::string SignedVersion;  // the version the signature was made for
    TSigner Signer;
    std::optional<std::string> SignatureText;  // served instead of a real signature
    std::optional<std::string> UpdateKey;      // instead of the publisher's public key
    std::string Error;                         // empty: installed
};

void PrintTo(const TSignedCase& c, std::ostream* os) {
    *os << c.Name;
}

// Flips the lowest bit of the last character before the line break, turning "2.0" into "2.1". The
// length stays the same and the script still runs, so a size check or a trial start would not
// notice the change.
std::string Tampered() {
    std::string bytes = kNewClient;
    bytes[bytes.size() - 2] ^= 0x01;
    return bytes;
}

// The two braces before the error are SignatureText and UpdateKey. Errors are compared as
// prefixes, which is why NoSignature can end at "File Service Error". "AAAA" is proper base64 but
// carries only three bytes, so it passes decoding and fails on length, and 5000 characters exceed
// the limit of 4096.
const TSignedCase kSignedCases[] = {
    {"SignedClientInstalls", kNewClient, "2.0", TSigner::Publisher, {}, {}, ""},
    {"TamperedByte",
     Tampered(),
     "2.0",
     TSigner::Publisher,
     {},
     {},
     "Update rejected: signature check failed"},
    {"SignedWithAnotherKey",
     kNewClient,
     "2.0",
     TSigner::OtherKey,
     {},
     {},
     "Update rejected: signature check failed"},
    // An older release's signature must not carry a rollback.
    {"SignedForAnotherVersion",
     kNewClient,
     "1.9",
     TSigner::Publisher,
     {},
     {},
     "Update rejected: signature check failed"},
    {"NoSignature",
     kNewClient,
     "2.0",
     TSigner::Nobody,
     {},
     {},
     "Update rejected: the signature LUMOX.EXE.SIG cannot be read\r\nFile Service Error\r\n"},
    {"SignatureNotBase64",
     kNewClient,
     "2.0",
     TSigner::Publisher,
     "not a signature\n",
     {},
     "Update rejected: the signature file is malformed"},
    {"SignatureOfWrongLength",
     kNewClient,
     "2.0",
     TSigner::Publisher,
     "AAAA\n",
     {},
     "Update rejected: the signature file is malformed"},
    {"SignatureFileTooLong",
     kNewClient,
     "2.0",
     TSigner::Publisher,
     std::string(5000, 'A'),
     {},
     "Update rejected: the signature file is longer than 4096 bytes"},
    {"UpdateKeyNotAKey",
     kNewClient,
     "2.0",
     TSigner::Publisher,
     {},
     "c2hvcnQ=",
     "Update rejected: the \"Update Key\" in CliConfig.ini is not a public key in base64"},
};

class SignedUpdateTest : public testing::TestWithParam<TSignedCase> {};

// Runs the updater program once per case against a server that announces 2.0, from a folder whose
// configuration records 1.0, so an update is due each time. Then the exit status, the error
// output, the client and the configuration are checked together.
TEST_P(SignedUpdateTest, InstallsOnlyWhatThePublisherSignedForTheAnnouncedVersion) {
    const TSignedCase& c = GetParam();
    test::TReleasePublisher publisher;
    // A second key pair, whose signatures are well formed but do not match the key in the
    // configuration.
    test::TReleasePublisher other;
    std::map<std::string, std::string> files;
    if (c.SignatureText) {
        files["LUMOX.EXE.SIG"] = *c.SignatureText;
    } else if (c.Signer != TSigner::Nobody) {
        test::TReleasePublisher& signer = c.Signer == TSigner::Publisher ? publisher : other;
        // The signature is made over kNewClient, not over c.Served. In the tampered case it is
        // therefore a genuine signature that belongs to other bytes.
        files["LUMOX.EXE.SIG"] = signer.Sign(kNewClient, c.SignedVersion);
    }
    test::TUpdateServer server({.Version = "2.0", .Client = c.Served, .Files = files});
    // The key is appended to the configuration, and the whole text is kept for the comparisons at
    // the end.
    const std::string config = test::ConfigFor(server.Port()) +
                               "Update Key=" + c.UpdateKey.value_or(publisher.PublicKey) + "\n";
    test::TUpdaterFolder dir(config);
    test::WriteFile(dir.File("lumox.exe"), kOldClient);
    std::filesystem::permissions(dir.File("lumox.exe"), std::filesystem::perms::owner_all);

    auto process = dir.Start({"--headless"});
    ASSERT_TRUE(process->Started());
    std::optional<int> status = process->WaitFor(60s);
    // No status means that the updater did not end within 60 seconds; stopping here keeps the
    // lines below from reading an empty optional.
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    if (c.Error.empty()) {
        EXPECT_EQ(WEXITSTATUS(*status), 0) << dir.Err();
        EXPECT_EQ(test::ReadFile(dir.File("lumox.exe")), kNewClient);
        std::string recorded = config;
        // "Version=1.0" is 11 characters long. Only these may change in the file; the update key
        // and the other settings must survive the rewrite byte for byte.
        recorded.replace(recorded.find("Version=1.0"), 11, "Version=2.0");
        EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")), recorded);
    } else {
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_TRUE(dir.Err().starts_with(c.Error)) << dir.Err();
        EXPECT_EQ(test::ReadFile(dir.File("lumox.exe")), kOldClient);
        // A rejected update must not record the new version, or the next run would find no update
        // due and keep the old client.
        EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")), config);
    }
    // Holds for both outcomes: a rejected download is removed as well, not kept to be continued.
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SignedUpdateTest, testing::ValuesIn(kSignedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// With a key, the signature is read after the client through the same link, as one more
// plain copy of a file; nothing before it changes.
TEST(SignedUpdateWireTest, TheSignatureIsReadAfterTheClientWithTheFileCommands) {
    test::TReleasePublisher publisher;
    test::TReleaseServeScript script("2.0");
    script.SetFile("LUMOX.EXE", kNewClient);
    script.SetFile("LUMOX.EXE.SIG", publisher.Sign(kNewClient, "2.0"));
    // Declared after the script, so the peer is destroyed before the object its handler came from.
    test::TRequestPeer peer;
    peer.SetHandler(script.Handler());
    test::TUpdaterFolder dir(test::ConfigFor(peer.Port()) + "Update Key=" + publisher.PublicKey +
                             "\n");

    auto process = dir.Start({"--headless"});
    ASSERT_TRUE(process->Started());
    std::optional<int> status = process->WaitFor(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    ASSERT_EQ(WEXITSTATUS(*status), 0) << dir.Err();
    EXPECT_EQ(test::ReadFile(dir.File("lumox.exe")), kNewClient);

    // Each file command becomes one line holding the fields it has, in a fixed order: command,
    // name, mode, alias, DATA. An open reads "FLE_OPEN LUMOX.EXE 64" and a seek "FLE_POS A1 -1". A
    // field that appears or vanishes changes the line.
    std::vector<std::string> seen;
    for (size_t i = 0; i < peer.MessageCount(); ++i) {
        auto m = peer.Message(i);
        ASSERT_TRUE(m);
        // Leaves out the other messages, such as the login and the version query.
        if (m->GetString("TYPE", "") != "#FILESERV") continue;
        std::string line = m->GetString("COMMAND", "");
        if (m->Find("FLE_NAME")) line += " " + m->GetString("FLE_NAME", "");
        if (m->Find("FLE_MODE")) line += " " + std::to_string(m->GetInteger("FLE_MODE", 0));
        if (m->Find("FLE_ALIAS")) line += " " + m->GetString("FLE_ALIAS", "");
        if (m->Find("DATA")) line += " " + std::to_string(m->GetInteger("DATA", 0));
        seen.push_back(line);
    }
    // The client is closed before the signature is opened, and the second copy uses alias A2, not
    // A1. Both files are shorter than a block, so each needs a single FLE_NEXT.
    const std::vector<std::string> expected = {
        "FLE_OPEN LUMOX.EXE 64",
        "FLE_POS A1 -1",
        "FLE_POS A1 0",
        "FLE_SIZE A1",
        "FLE_NEXT A1",
        "FLE_CLOSE A1",
        "FLE_OPEN LUMOX.EXE.SIG 64",
        "FLE_POS A2 -1",
        "FLE_POS A2 0",
        "FLE_SIZE A2",
        "FLE_NEXT A2",
        "FLE_CLOSE A2",
    };
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ns
