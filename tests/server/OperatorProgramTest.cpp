// The program as an operator meets it: the shipped config, settings appended to it, where
// each served version comes from, and a database that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/CommandLine.h"
#include "server/ServiceError.h"
#include "tests/server/ProgramRun.h"
#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"

#if defined(NS_SERVER_PROGRAM) && defined(NS_SOURCE_DIR)

namespace ns::test {
namespace {

TProgramRun Program(const std::vector<std::string>& args) {
    return RunProgram(NS_SERVER_PROGRAM, args);
}

const std::string kShippedConfig = std::string(NS_SOURCE_DIR) + "/packaging/request-server.ini";

// A copy of the shipped config, a served folder with a published version, and a database
// folder, all scratch.
class OperatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.Write("request-server.ini", ReadFile(kShippedConfig));
        folder.Write("LUMOX.EXE", "client");
        folder.Write("versions.ini", "[versions]\nLUMOX = 2.1\n");
    }
    void Append(const std::string& text) {
        folder.Write("request-server.ini", ReadFile(Config()) + text);
    }
    std::string Config() const { return folder.PathOf("request-server.ini"); }
    // The shipped config with the machine's paths replaced by scratch ones.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--config",    Config(),     "--root",
                                         folder.Path(), "--database", folder.PathOf("services.db")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TTempFolder folder;
};

TEST_F(OperatorProgramTest, ASettingAppendedToTheShippedConfigIsASettingAndNoVersion) {
    const TProgramRun before = Program(Args({"--check-config"}));
    ASSERT_EQ(before.Status, 0) << before.Err;
    EXPECT_EQ(before.Out.substr(0, before.Out.find('\n')), "config ok; versions LUMOX=2.1");

    Append("max-connections = 10\n");
    const TProgramRun after = Program(Args({"--check-config"}));
    ASSERT_EQ(after.Status, 0) << after.Err;
    EXPECT_EQ(after.Out, before.Out);
    EXPECT_EQ(ParseCommandLine(Args()).Config.MaxConnections, 10);
}

// An older config whose last section is [versions]: the appended setting would be told to
// clients as the version of a product "MAX-CONNECTIONS".
TEST_F(OperatorProgramTest, AServerSettingInVersionsIsRefusedNamingItsLine) {
    folder.Write("request-server.ini",
                 "[server]\nport = 8000\n\n[versions]\n; comment\nLUMOX = 2.0\n"
                 "max-connections = 10\n");
    for (const std::vector<std::string>& args :
         {Args({"--check-config"}), Args({"--port", "0", "--bind", "127.0.0.1"})}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const TProgramRun run = Program(args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find("\"" + Config() +
                               "\" line 7: \"max-connections\" is a server "
                               "setting but stands in [versions]"),
                  std::string::npos)
            << run.Err;
    }
}

TEST_F(OperatorProgramTest, TheConfigCheckSaysWhereEachServedVersionComesFrom) {
    folder.Write("request-server.ini",
                 "[versions]\nLUMOX = 2.0\nTOOL = 5\n[server]\nport = 8000\n");
    const TProgramRun run = Program(Args({"--version", "OTHER=3", "--check-config"}));
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string versions = "\"" + folder.PathOf("versions.ini") + "\"";
    const std::string config = "\"" + Config() + "\"";
    EXPECT_EQ(run.Out,
              "config ok; versions LUMOX=2.1, OTHER=3, TOOL=5\n"
              "  version LUMOX=2.1 from versions file " +
                  versions + " (overrides 2.0 from config file " + config +
                  " line 2)\n"
                  "  version OTHER=3 from --version\n"
                  "  version TOOL=5 from config file " +
                  config + " line 3\n");
}

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A database the server cannot keep where it is told: the check and the start both stop
// with the reason, and leave nothing behind.
TEST_F(OperatorProgramTest, ADatabaseThatCannotBeUsedFailsTheCheckAndTheStart) {
    TTempFolder place;
    place.Write("garbage.db", std::string(8192, 'x'));
    std::filesystem::create_directory(place.PathOf("folder.db"));
    std::filesystem::create_directory(place.PathOf("locked"));
    ::chmod(place.PathOf("locked").c_str(), 0500);
    struct TCase {
        std::string Path;
        std::string Reason;
    };
    std::vector<TCase> cases = {
        {place.PathOf("missing/services.db"),
         "the folder \"" + place.PathOf("missing") + "\" of the database"},
        {place.PathOf("garbage.db"), "\"" + place.PathOf("garbage.db") + "\" cannot be opened"},
        {place.PathOf("folder.db"), "\"" + place.PathOf("folder.db") + "\" is not a file"},
    };
    // The superuser writes everywhere.
    if (::geteuid() != 0)
        cases.push_back({place.PathOf("locked/services.db"), "is not writable for this user"});
    const std::set<std::string> before = NamesIn(place.Path());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        for (const std::string mode : {"--check-config", "--port=0"}) {
            SCOPED_TRACE(mode);
            const TProgramRun run = Program(Args({"--database", c.Path, mode}));
            EXPECT_EQ(run.Status, 2);
            EXPECT_EQ(run.Out, "");
            EXPECT_NE(run.Err.find("--database: "), std::string::npos) << run.Err;
            EXPECT_NE(run.Err.find(c.Reason), std::string::npos) << run.Err;
        }
        EXPECT_EQ(NamesIn(place.Path()), before);
    }
    ::chmod(place.PathOf("locked").c_str(), 0700);
}

// A database that goes away under a running server: clients are refused with ERRCODE 80 and
// a text that names none of the server's paths.
TEST_F(OperatorProgramTest, ClientsAreToldTheDatabaseIsUnavailableButNotWhereItIs) {
    const std::string data = folder.PathOf("data");
    std::filesystem::create_directory(data);
    TServerProgram server(NS_SERVER_PROGRAM, {"--bind", "127.0.0.1", "--root", folder.Path(),
                                              "--database", data + "/services.db"});
    ASSERT_NE(server.Port(), 0);
    std::filesystem::rename(data, folder.PathOf("moved"));

    TRawClient client(server.Port());
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    ASSERT_TRUE(reply.GetBoolean("RESULT", false));
    ASSERT_TRUE(client.Exchange(*MakeList({Int("ID", 2), Str("TYPE", "STARTTRANSACTION")}), reply));
    EXPECT_FALSE(reply.GetBoolean("RESULT", true));
    EXPECT_EQ(reply.GetInteger("ERRCODE"), seDatabaseUnavailable);
    const std::string text = reply.GetString("MSG");
    EXPECT_NE(text.find("The database cannot be opened"), std::string::npos) << text;
    for (const std::string& secret : {folder.Path(), std::string("services.db"), std::string("/")})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace ns::test

#endif
