// The three programs read their command lines one way and refuse them in one style.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// Name must be exactly what the program calls itself in its messages, since the expected texts are
// built from it.
struct TProgram {
    const char* Name;
    const char* Path;
};

// The updater is not part of every build; without its path defined at compile time the tests run
// with the other two programs.
std::vector<TProgram> Programs() {
    std::vector<TProgram> programs = {{"ns-cli", NS_CLI_BINARY},
                                      {"request-server", NS_SERVER_BINARY}};
#ifdef NS_UPDATER_BINARY
    programs.push_back({"lumox-updater", NS_UPDATER_BINARY});
#endif
    return programs;
}

TEST(CommandLineStyleTest, EveryProgramRefusesAnUnknownOptionTheSameWay) {
    // The unknown option is the last word of each list. In the third list it follows a valid
    // --help, and the refusal must still win over the help.
    const std::vector<std::string> unknown[] = {{"-V"}, {"--colour=red"}, {"--help", "-V"}};
    for (const TProgram& program : Programs()) {
        for (const auto& args : unknown) {
            SCOPED_TRACE(std::string(program.Name) + " " + args.back());
            test::TTempDir dir;
            // Both display variables are emptied so that no program can reach a desktop session;
            // the refusal has to come as text on standard error.
            test::TChildProcess child(
                program.Path, args,
                test::EnvironmentWith({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
                dir.File("out.txt"), dir.File("err.txt"));
            ASSERT_TRUE(child.Started());
            const std::optional<int> status = child.WaitFor(30s);
            // A program that outlasts the 30 seconds gives no status, and one killed by a signal
            // has no exit code; both stop the test here.
            ASSERT_TRUE(status && WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 2);
            // The value is not part of the name, so "--colour=red" is reported as '--colour'.
            const std::string option = args.back() == "-V" ? "-V" : "--colour";
            EXPECT_EQ(test::ReadFile(dir.File("err.txt")),
                      std::string(program.Name) + ": unknown option '" + option + "'\nTry '" +
                          program.Name + " --help'.\n");
            EXPECT_EQ(test::ReadFile(dir.File("out.txt")), "");
        }
    }
}

// -h and --help show the help on standard output and exit 0.
TEST(CommandLineStyleTest, EveryProgramShowsItsHelpForDashH) {
    for (const TProgram& program : Programs()) {
        for (const char* flag : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(program.Name) + " " + flag);
            test::TTempDir dir;
            test::TChildProcess child(program.Path, {flag}, test::EnvironmentWith({}),
                                      dir.File("out.txt"), dir.File("err.txt"));
            ASSERT_TRUE(child.Started());
            const std::optional<int> status = child.WaitFor(30s);
            ASSERT_TRUE(status && WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 0);
            // The help must mention the very spelling that was used, so both forms have to be
            // listed in it.
            EXPECT_NE(test::ReadFile(dir.File("out.txt")).find(flag), std::string::npos);
            EXPECT_EQ(test::ReadFile(dir.File("err.txt")), "");
        }
    }
}

}  // namespace
}  // namespace ns
