// Command line, INI file, users file and listening errors.
#include <gtest/gtest.h>
#include <sodium.h>

#include "server/CommandLine.h"
#include "server/RequestServer.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {
namespace {

// These tests turn argument lists into a parsed command line inside the test process and compare
// the resulting configuration field by field, so no server has to run for them. INI cases write a
// file to a temporary folder and name it with --config, which sends its keys into the same
// configuration the flags fill. The user store tests hash passwords at the lowest cost, put the
// hashes into users text and parse that. The last test starts real servers to provoke listening
// errors. Input that cannot be used is expected to surface as TConfigError throughout.
TCommandLine Parse(std::vector<std::string> args) {
    return ParseCommandLine(args);
}

TEST(CommandLineTest, DefaultsAreSafeAndLocal) {
    const TServerConfig config = Parse({}).Config;
    EXPECT_EQ(config.BindAddress, "127.0.0.1");
    EXPECT_EQ(config.Port, 8000);
    EXPECT_TRUE(config.Root.empty());
    EXPECT_TRUE(config.UsersFile.empty());
    // Limits against hostile peers: a file server's requests are small.
    EXPECT_EQ(config.MaxPacketSize, 2 << 20);
    // The inflated bound is twice the packet bound, 4194304 bytes against 2097152, so a packet may
    // grow when unpacked but only up to a fixed size.
    EXPECT_EQ(config.MaxInflatedSize, 4 << 20);
    EXPECT_EQ(config.PreLoginLimit, 16 << 10);
    EXPECT_EQ(config.MaxAliases, 16);
    EXPECT_EQ(config.MaxOpenFiles, 0);
    EXPECT_EQ(config.MaxConnections, 256);
    EXPECT_EQ(config.IdleTimeoutSec, 300);
    EXPECT_EQ(config.PacketTimeoutSec, 30);
    EXPECT_EQ(config.LoginThreads, 2);
    EXPECT_EQ(config.LoginsPerAddress, 4);
    EXPECT_EQ(config.BlockLimit, 1 << 20);
    EXPECT_EQ(config.LoginFailDelayMs, 200);
    // Only a lower bound is checked, so the test does not depend on the number of threads chosen
    // when no --threads is given.
    EXPECT_GE(config.EffectiveThreads(), 1);
}

TEST(CommandLineTest, FlagsInBothFormsAndRepeatedVersions) {
    // A value may follow its flag as the next argument or after an equals sign. In
    // --version=other=1.5 the first equals sign ends the flag and the second parts the name from
    // its version, giving 1.5 for other.
    const TCommandLine c = Parse({"--bind",
                                  "0.0.0.0",
                                  "--port=0",
                                  "--root",
                                  "/srv/files",
                                  "--version",
                                  "LUMOX=2.0",
                                  "--version=other=1.5",
                                  "--max-packet-size",
                                  "4096",
                                  "--max-aliases=4",
                                  "--idle-timeout",
                                  "30",
                                  "--block-limit",
                                  "65536",
                                  "--threads",
                                  "3",
                                  "--login-fail-delay",
                                  "0",
                                  "--users",
                                  "/etc/users"});
    EXPECT_EQ(c.Action, TCommandLine::caServe);
    EXPECT_EQ(c.Config.BindAddress, "0.0.0.0");
    // Zero is a valid port, with which the system picks a free one at bind time; the lowest
    // refused value is -1.
    EXPECT_EQ(c.Config.Port, 0);
    EXPECT_EQ(c.Config.Root, "/srv/files");
    // Names are looked up without regard to case: LUMOX is found as lumox, and other as OTHER. The
    // null check is an ASSERT because the next line dereferences the pointer, and an EXPECT would
    // carry on into it.
    ASSERT_NE(c.Config.FindVersion("lumox"), nullptr);
    EXPECT_EQ(*c.Config.FindVersion("lumox"), "2.0");
    ASSERT_NE(c.Config.FindVersion("OTHER"), nullptr);
    EXPECT_EQ(*c.Config.FindVersion("OTHER"), "1.5");
    EXPECT_EQ(c.Config.MaxPacketSize, 4096);
    EXPECT_EQ(c.Config.MaxAliases, 4);
    EXPECT_EQ(c.Config.IdleTimeoutSec, 30);
    EXPECT_EQ(c.Config.BlockLimit, 65536);
    EXPECT_EQ(c.Config.EffectiveThreads(), 3);
    EXPECT_EQ(c.Config.LoginFailDelayMs, 0);
    EXPECT_EQ(c.Config.UsersFile, "/etc/users");
}

TEST(CommandLineTest, HelpAndHashPasswordAreActions) {
    // Help wins over serving even when valid flags come before it.
    EXPECT_EQ(Parse({"--port", "1", "--help"}).Action, TCommandLine::caHelp);
    const TCommandLine hash = Parse({"hash-password", "alice"});
    EXPECT_EQ(hash.Action, TCommandLine::caHashPassword);
    EXPECT_EQ(hash.HashUser, "alice");
    // A flag dropped or renamed in the help text fails here, so the usage text has to change
    // together with the parser.
    for (const auto& flag :
         {"--bind", "--port", "--root", "--users", "--version", "--config", "--max-packet-size",
          "--max-aliases", "--idle-timeout", "--block-limit", "--threads", "--login-fail-delay"})
        EXPECT_NE(UsageText().find(flag), std::string::npos) << flag;
}

TEST(CommandLineTest, UnusableValuesAreRefusedWithTheirName) {
    // Each entry is a whole command line. Several sit just past a limit: 65536 is one above the
    // largest port, 99999999999 does not fit in 32 bits, and 2048 nines are one character more
    // than the longest version accepted further down. Others lack a part, such as a flag with no
    // value, a version with no name or no equals sign, or hash-password with no user.
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--port"},
        {"--max-aliases", "0"},
        {"--idle-timeout", ""},
        {"--version", "=1.0"},
        {"--version", "LUMOX"},
        {"--no-such-flag", "1"},
        {"stray"},
        {"hash-password"},
        {"--config", "/nonexistent/x.ini"},
        {"--max-packet-size", "99999999999"},
        {"--block-limit", "4096"},  // below what clients ask for by default
        // Versions an updater's INI file would give back changed.
        {"--version", "LUMOX=2.0 "},
        {"--version", "LUMOX=\t2.0"},
        {"--version", "LUMOX=\"2.0\""},
        {"--version", "LUMOX='2.0'"},
        {"--version", "LUMOX=2.0\nInjected=1"},
        {"--version", "LUMOX=2.0\r"},
        {"--version", "LUMOX=" + std::string(2048, '9')},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.front());
        EXPECT_THROW(Parse(args), TConfigError);
    }
}

TEST(CommandLineTest, PushedMessagesAreBoundedByDefaultAndByTheirOptions) {
    const TServerConfig defaults = Parse({}).Config;
    EXPECT_EQ(defaults.MaxQuestionsPerUser, 100);
    EXPECT_EQ(defaults.MaxQuestions, 10000);
    EXPECT_EQ(defaults.MaxAddressees, 256);
    EXPECT_EQ(defaults.BroadcastRate, 4 << 20);
    EXPECT_EQ(defaults.PushStallTimeoutSec, 10);
    // All five values differ from their defaults, so an option that was parsed but not stored
    // would be noticed.
    const TServerConfig set =
        Parse({"--max-questions-per-user=2", "--max-questions=3", "--max-addressees=4",
               "--broadcast-rate=0", "--push-stall-timeout=5"})
            .Config;
    EXPECT_EQ(set.MaxQuestionsPerUser, 2);
    EXPECT_EQ(set.MaxQuestions, 3);
    EXPECT_EQ(set.MaxAddressees, 4);
    // Zero is accepted for the broadcast rate alone; the other four options start at 1, which is
    // why the refused list below has -1 for the rate and 0 for the rest.
    EXPECT_EQ(set.BroadcastRate, 0);
    EXPECT_EQ(set.PushStallTimeoutSec, 5);
    for (const char* bad : {"--max-questions-per-user=0", "--max-questions=0", "--max-addressees=0",
                            "--broadcast-rate=-1", "--push-stall-timeout=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Parse({bad}), TConfigError);
    }
    for (const char* flag : {"--max-questions-per-user", "--max-questions", "--max-addressees",
                             "--broadcast-rate", "--push-stall-timeout"})
        EXPECT_NE(UsageText().find(flag), std::string::npos) << flag;
}

// The frames idle readers keep: 64 MiB by default, none at 0, never negative.
TEST(CommandLineTest, KeptBlockFramesAreBoundedByDefaultAndByTheirOption) {
    EXPECT_EQ(Parse({}).Config.KeptBlockFrames, 64 << 20);
    EXPECT_EQ(Parse({"--kept-block-frames=0"}).Config.KeptBlockFrames, 0);
    EXPECT_EQ(Parse({"--kept-block-frames", "1048576"}).Config.KeptBlockFrames, 1 << 20);
    EXPECT_THROW(Parse({"--kept-block-frames=-1"}), TConfigError);
    // The placeholder is part of the searched text, so the help must also tell that the value is
    // counted in bytes.
    EXPECT_NE(UsageText().find("--kept-block-frames BYTES"), std::string::npos);
}

// The heavy pool and the metrics port's cap: defaults, values, bounds and the help text.
TEST(CommandLineTest, HeavyThreadsAndMetricsCapAreSetAndBounded) {
    const TServerConfig defaults = Parse({}).Config;
    EXPECT_EQ(defaults.HeavyThreads, 2);
    EXPECT_EQ(defaults.MetricsMaxConnections, 8);
    const TServerConfig set = Parse({"--heavy-threads=3", "--metrics-max-connections", "4"}).Config;
    EXPECT_EQ(set.HeavyThreads, 3);
    EXPECT_EQ(set.MetricsMaxConnections, 4);
    // Both options refuse 0 and 65, the values on either side of the range 1 to 64.
    const std::vector<std::vector<std::string>> bad = {
        {"--heavy-threads", "0"},
        {"--heavy-threads", "65"},
        {"--metrics-max-connections", "0"},
        {"--metrics-max-connections", "65"},
    };
    for (const auto& args : bad) {
        // The value is traced along with the flag because each flag occurs twice in the list.
        SCOPED_TRACE(args.front() + " " + args.back());
        EXPECT_THROW(Parse(args), TConfigError);
    }
    for (const auto& flag : {"--heavy-threads N", "--metrics-max-connections N"})
        EXPECT_NE(UsageText().find(flag), std::string::npos) << flag;
}

TEST(CommandLineTest, VersionsThatSurviveTheClientsIniFileAreKeptAsTheyAre) {
    // These are the near misses of the refused versions: a space inside rather than at the end, an
    // opening quote without its partner, 2047 characters rather than 2048, and an empty version.
    // Tightening the check must not start refusing them.
    for (const std::string& version :
         {std::string("2.0 beta"), std::string("\"2.0"), std::string(2047, '9'), std::string()}) {
        SCOPED_TRACE(version.substr(0, 20));
        const TCommandLine line = Parse({"--version", "LUMOX=" + version});
        const std::string* kept = line.Config.FindVersion("LUMOX");
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, version);
    }
}

TEST(CommandLineTest, IniFileIsAppliedUnderTheFlagsAndItsPathsAreRelativeToIt) {
    TTempFolder folder;
    // Keys under [server] are the flag names without their dashes, and [versions] holds one
    // product per key. The banner keeps its inner space while the blanks around the equals sign
    // are dropped.
    folder.Write("server.ini",
                 "[server]\nport = 9100\nroot = files\nusers = /abs/users\nmax-aliases = 8\nbanner "
                 "= from ini\n"
                 "[versions]\nLUMOX = 2.5\nOTHER = 7\n");
    // One flag stands before --config and one after it, so the file cannot simply be applied at
    // the point where it is named: it would then overwrite the earlier --port.
    const TCommandLine c = Parse(
        {"--port", "9200", "--config", folder.PathOf("server.ini"), "--version", "LUMOX=3.0"});
    EXPECT_EQ(c.Config.Port, 9200);  // the flag wins, whatever the order
    // A relative root is resolved against the folder of the INI file, not the working directory,
    // while the absolute users path stays as written.
    EXPECT_EQ(c.Config.Root, folder.PathOf("files"));
    EXPECT_EQ(c.Config.UsersFile, "/abs/users");
    EXPECT_EQ(c.Config.MaxAliases, 8);
    EXPECT_EQ(c.Config.Banner, "from ini");
    // Versions are merged by name: the flag replaces LUMOX, 2.5 becoming 3.0, and OTHER keeps the
    // 7 from the file.
    EXPECT_EQ(*c.Config.FindVersion("LUMOX"), "3.0");
    EXPECT_EQ(*c.Config.FindVersion("OTHER"), "7");

    // An unknown key is an error rather than being skipped; otherwise a mistyped port would leave
    // the server on its default without a word.
    folder.Write("typo.ini", "[server]\nprot = 1\n");
    EXPECT_THROW(Parse({"--config", folder.PathOf("typo.ini")}), TConfigError);
}

TEST(CommandLineTest, LockAndCounterBoundsAreSetByFlagOrIniKeyAndNeverZero) {
    struct TCase {
        const char* Name;
        // A pointer to member lets one loop read a different field for each option. In the
        // expressions below the plain dot binds tighter than .*, so Config.*c.Field means the
        // member of Config that c.Field points to.
        int32_t TServerConfig::*Field;
        int32_t Default;
    } const cases[] = {
        {"max-lockid", &TServerConfig::MaxLockIdLength, 256},
        {"max-locks", &TServerConfig::MaxLocks, 100000},
        {"max-lock-owners", &TServerConfig::MaxLockOwners, 10000},
        {"max-counters-per-user", &TServerConfig::MaxCountersPerUser, 1000},
    };
    TTempFolder folder;
    for (const TCase& c : cases) {
        const std::string flag = std::string("--") + c.Name;
        SCOPED_TRACE(flag);
        EXPECT_EQ(Parse({}).Config.*c.Field, c.Default);
        // The flag sets 7 and the file sets 9, both unlike every default, so each route has to
        // reach the field by itself.
        EXPECT_EQ(Parse({flag, "7"}).Config.*c.Field, 7);
        folder.Write("bounds.ini", std::string("[server]\n") + c.Name + " = 9\n");
        EXPECT_EQ(Parse({"--config", folder.PathOf("bounds.ini")}).Config.*c.Field, 9);
        EXPECT_THROW(Parse({flag, "0"}), TConfigError);
        EXPECT_NE(UsageText().find(flag + " N"), std::string::npos);
    }
}

TEST(UserStoreTest, HashesVerifyAndNeverContainThePassword) {
    // The minimum cost settings keep the test quick; the cost is stored inside the hash, so
    // verifying needs no separate setting.
    const std::string hash = TUserStore::HashPassword("correct horse", crypto_pwhash_OPSLIMIT_MIN,
                                                      crypto_pwhash_MEMLIMIT_MIN);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    EXPECT_NE(hash, TUserStore::HashPassword("correct horse", crypto_pwhash_OPSLIMIT_MIN,
                                             crypto_pwhash_MEMLIMIT_MIN));  // salted
    // The text mixes a CRLF ending, an empty line and a comment, and must still give exactly one
    // user. A carriage return left on the line would become part of the hash.
    const TUserStore store = TUserStore::Parse("bob:" + hash + "\r\n\n# comment\n", "users");
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.Verify("bob", "correct horse"));
    // Neither a trailing space in the password nor a name that merely begins with a known one may
    // match.
    EXPECT_FALSE(store.Verify("bob", "correct horse "));
    EXPECT_FALSE(store.Verify("bobby", "correct horse"));
}

TEST(UserStoreTest, MalformedUsersFilesAreRefusedWithTheLine) {
    const std::string hash =
        TUserStore::HashPassword("x", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    const std::vector<std::string> bad = {
        "alice\n",                                   // no hash
        "alice:plaintext\n",                         // a password, not a hash
        ":" + hash + "\n",                           // no name
        "alice:" + hash + "\nalice:" + hash + "\n",  // twice
        "alice:" + hash + ":root\n",                 // a role that does not exist
    };
    for (const auto& text : bad) {
        // The exception is caught by hand because its text matters too: it must hold the source
        // name given to Parse followed by the word line.
        try {
            TUserStore::Parse(text, "users");
            ADD_FAILURE() << text;
        } catch (const TConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("users line"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(TUserStore::LoadFile("/nonexistent/users"), TConfigError);
    // A colon separates the fields of a users line and a newline ends it, so a name holding either
    // could not be read back as one name.
    EXPECT_FALSE(TUserStore::ValidUserName("a:b"));
    EXPECT_FALSE(TUserStore::ValidUserName("a\nb"));
    EXPECT_TRUE(TUserStore::ValidUserName("alice.smith"));
}

TEST(UserStoreTest, AnAdminRoleFollowsTheHash) {
    const std::string hash =
        TUserStore::HashPassword("pw", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
    // The role is an optional third field. An Argon2 hash string contains no colon, so the split
    // is unambiguous.
    const TUserStore store =
        TUserStore::Parse("root:" + hash + ":admin\nbob:" + hash + "\n", "users");
    EXPECT_TRUE(store.IsAdmin("root"));
    EXPECT_FALSE(store.IsAdmin("bob"));
    // Asking about an unknown user answers false instead of throwing.
    EXPECT_FALSE(store.IsAdmin("nobody"));
    EXPECT_TRUE(store.Verify("root", "pw"));
}

TEST(RequestServerTest, AnAddressThatCannotBeUsedIsReportedAtStart) {
    // Declared first so that it is destroyed last, after the servers that were handed its log.
    TCapturedLog log;
    // This server stays alive to the end of the test, which keeps its port taken while the second
    // one tries it.
    TTestServer first(TestConfig());
    TServerConfig busy = TestConfig();
    busy.Port = first.Port();
    // Construction does not touch the address; the failure comes from Start. The second and third
    // servers are then destroyed without having started, which the destructor has to cope with.
    TRequestServer second(busy, log.Log());
    try {
        second.Start();
        ADD_FAILURE() << "a second server listened on a port in use";
    } catch (const TConfigError& e) {
        // The reason is the listen's own, not that of the close that followed it.
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(first.Port()) +
                      ": Address already in use");
    }
    TServerConfig invalid = TestConfig();
    invalid.BindAddress = "not-an-address";
    TRequestServer third(invalid, log.Log());
    EXPECT_THROW(third.Start(), TConfigError);
}

}  // namespace
}  // namespace ns::test
