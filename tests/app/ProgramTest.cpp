// The updater program and the start of the client, run for real.
#include "app/SpawnLauncher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/UpdaterTexts.h"
#include "encoding/NsParams.h"
#include "tests/app/UpdateServer.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// The client is executed by its path as it stands: a folder name full of shell syntax
// must neither break the start nor run anything.
TEST(SpawnDetachedTest, StartsClientInItsOwnSessionWithoutShellOrInheritedStreams) {
    test::TTempDir dir;
    // Given to a shell, this path would end at the semicolon and run both touch commands.
    const std::string folder = dir.File("a b;touch injected $(touch injected2)");
    std::filesystem::create_directory(folder);
    const std::string client = folder + "/lumox.exe";
    // The script reports its process id, its session (the sixth field of its stat file) and where
    // its three standard streams lead. It writes to another name and renames at the end, so the
    // waiting test never reads half a report.
    test::WriteFile(client,
                    "#!/bin/sh\n"
                    "cd \"$(dirname \"$0\")\"\n"
                    "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) "
                    "$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > started.tmp\n"
                    "mv started.tmp started\n");
    // Without the execute bit the start itself would fail.
    std::filesystem::permissions(client, std::filesystem::perms::owner_all);

    pid_t pid = SpawnDetached(client);
    ASSERT_GT(pid, 0);
    std::istringstream report(test::AwaitFile(folder + "/started"));
    int status = 0;
    // The client has its own session but is still a child of this process, so it must be reaped
    // here. That waitpid accepts the id also shows that it belongs to a direct child and not to a
    // helper in between.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    pid_t reportedPid = 0, session = 0;
    std::string in, out, err;
    report >> reportedPid >> session >> in >> out >> err;
    // The script sees the same id that SpawnDetached returned: the client replaced the spawned
    // process, with no shell left around it.
    EXPECT_EQ(reportedPid, pid);
    // A session id equal to the process id marks a session leader, which signals from the terminal
    // of the updater no longer reach.
    EXPECT_EQ(session, pid) << "not the leader of its own session";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_FALSE(std::filesystem::exists(dir.File("injected")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/injected2"));
}

TEST(SpawnDetachedTest, MissingClientIsReported) {
    test::TTempDir dir;
    // The folder exists but the file does not. The failure must come back from the call itself,
    // not as the id of a child that dies a moment later.
    EXPECT_EQ(SpawnDetached(dir.File("lumox.exe")), -1);
}

struct THeadlessCase {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Environment;
};

void PrintTo(const THeadlessCase& c, std::ostream* os) {
    *os << c.Name;
}

class HeadlessUpdaterTest : public testing::TestWithParam<THeadlessCase> {};

// Without a window the status goes to stdout and a failure to stderr with status 1.
// Port 1 on loopback has no server, so the update fails at the connect.
TEST_P(HeadlessUpdaterTest, PrintsStatusAndFailsWithStatusOne) {
    const THeadlessCase& c = GetParam();
    // Server Ip and Version are left out on purpose; the last check of the test expects the run to
    // have added them.
    test::TUpdaterFolder dir("[Application]\nServer Port=1\n");
    auto process = dir.Start(c.Args, c.Environment);
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    // The limit turns a hanging updater into a failed test.
    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    // WEXITSTATUS means something only after a normal exit, so a death by signal has to be ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // The whole output is compared: after the failed connect no further status may appear.
    EXPECT_EQ(test::ReadFile(dir.File("out.txt")),
              std::string(kTextPleaseWait) + "\n" + kTextConnecting + "\n");
    const std::string err = test::ReadFile(dir.File("err.txt"));
    // The wording of a connect failure is left open; there must be some text before the final line
    // end. The assertion also keeps back() away from an empty string.
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), '\n');
    // The missing settings are added behind the existing one even though the update failed, with
    // the version left empty.
    EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")),
              "[Application]\nServer Port=1\nServer Ip=127.0.0.1\nVersion=\n");
}

// Neither case passes --headless. One has no display at all, the other names a display that is set
// but cannot be opened, so looking at the variable alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUpdaterTest,
    testing::Values(THeadlessCase{"NoDisplay", {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
                    THeadlessCase{"DisplayCannotBeOpened",
                                  {},
                                  {{"DISPLAY", ":4242"}, {"WAYLAND_DISPLAY", ""}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A sample client that records that it ran, beside itself.
const char kMarkingClient[] =
    "#!/bin/sh\n"
    "echo \"new client ran\" > \"$(dirname \"$0\")/client-ran.tmp\"\n"
    "mv \"$(dirname \"$0\")/client-ran.tmp\" \"$(dirname \"$0\")/client-ran\"\n";

struct TProgramCase {
    const char* Name;
    // With nullopt the server announces the version but has no client file to serve.
    std::optional<std::string> ServedClient;
    int ExitStatus;
};

void PrintTo(const TProgramCase& c, std::ostream* os) {
    *os << c.Name;
}

class UpdaterProgramTest : public testing::TestWithParam<TProgramCase> {};

// The real program, headless, against the reference server: it installs and starts the new
// client and records its version, or fails with status 1 and leaves the old client.
TEST_P(UpdaterProgramTest, UpdatesEndToEnd) {
    const TProgramCase& c = GetParam();
    test::TUpdateServer server({.Version = "2.0", .Client = c.ServedClient});
    const std::string config = test::ConfigFor(server.Port());
    test::TUpdaterFolder dir(config);
    test::WriteFile(dir.File("lumox.exe"), "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir.File("lumox.exe"), std::filesystem::perms::owner_all);

    auto process = dir.Start({"--headless"});
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.ExitStatus) << test::ReadFile(dir.File("err.txt"));

    std::string statuses = std::string(kTextPleaseWait) + "\n" + kTextConnecting + "\n" +
                           kTextCheckingVersion + "\n" + kTextDownloading + "\n";
    if (c.ExitStatus == 0) {
        // Headless, the download ends with a line of its bytes and time.
        const std::string out = test::ReadFile(dir.File("out.txt"));
        EXPECT_TRUE(std::regex_match(
            out,
            std::regex(std::regex_replace(statuses, std::regex("[.]"), "[.]") + "received " +
                       std::to_string(c.ServedClient->size()) + " bytes in [0-9]+[.][0-9]{3} s\n" +
                       std::regex_replace(kTextStarting, std::regex("[.]"), "[.]") + "\n")))
            << out;
        EXPECT_EQ(test::AwaitFile(dir.File("client-ran")), "new client ran\n");
        EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")),
                  "[Application]\nServer Ip=127.0.0.1\nVersion=2.0\nServer Port=" +
                      std::to_string(server.Port()) + "\n");
    } else {
        EXPECT_EQ(test::ReadFile(dir.File("out.txt")), statuses);
        EXPECT_TRUE(test::ReadFile(dir.File("err.txt")).starts_with("File Service Error\r\n"));
        EXPECT_EQ(test::ReadFile(dir.File("lumox.exe")), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")), config);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterProgramTest,
                         testing::Values(TProgramCase{"NewClientInstalledAndStarted",
                                                      kMarkingClient, 0},
                                         TProgramCase{"ClientMissingOnServer", std::nullopt, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TArgumentCase {
    const char* Name;
    std::vector<std::string> Args;
    int ExitStatus;
    // When empty, nothing at all may be printed.
    std::string OutStart;  // what standard output starts with
    std::string Err;       // standard error, whole
};

void PrintTo(const TArgumentCase& c, std::ostream* os) {
    *os << c.Name;
}

class UpdaterArgumentsTest : public testing::TestWithParam<TArgumentCase> {};

// Asking for help or the version, or a wrong option, answers at once: no window, no
// connection, and no file created or changed beside the program.
TEST_P(UpdaterArgumentsTest, AnswersWithoutTouchingAnyFile) {
    const TArgumentCase& c = GetParam();
    // The program is copied alone into a new folder, so whatever it creates beside itself shows up
    // in the listing below.
    test::TTempDir dir;
    const std::string program = dir.File("lumox-updater");
    std::filesystem::copy_file(NS_UPDATER_BINARY, program);
    // The redirected outputs need a folder of their own, or they would appear in that listing
    // themselves.
    test::TTempDir outputs;
    test::TChildProcess updater(program, c.Args,
                                test::EnvironmentWith({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
                                outputs.File("out.txt"), outputs.File("err.txt"));
    ASSERT_TRUE(updater.Started());
    std::optional<int> status = updater.WaitFor(20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.ExitStatus);
    const std::string out = test::ReadFile(outputs.File("out.txt"));
    EXPECT_TRUE(out.starts_with(c.OutStart)) << out;
    // Every text starts with the empty string, so the check above passes for any output and the
    // empty case needs its own.
    if (c.OutStart.empty()) {
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(test::ReadFile(outputs.File("err.txt")), c.Err);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Folder()))
        files.push_back(entry.path().filename().string());
    // The directory iterator has no fixed order, which does not matter while a single name is
    // expected.
    EXPECT_EQ(files, std::vector<std::string>{"lumox-updater"});
}

const char kTryHelp[] = "Try 'lumox-updater --help'.\n";

// "--help -x" ends with status 2 and no help text: every argument is checked before any option is
// answered, so an error wins over a request for help that stands before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterArgumentsTest,
    testing::Values(
        TArgumentCase{"Help", {"--help"}, 0, "Usage: lumox-updater [--headless]\n", ""},
        TArgumentCase{"HelpWithHeadless", {"--headless", "--help"}, 0, "Usage: ", ""},
        TArgumentCase{"Version", {"--version"}, 0, "lumox-updater " NS_PROJECT_VERSION "\n", ""},
        TArgumentCase{"UnknownOption",
                      {"--headles"},
                      2,
                      "",
                      std::string("lumox-updater: unknown option '--headles'\n") + kTryHelp},
        TArgumentCase{"UnknownAfterHelp",
                      {"--help", "-x"},
                      2,
                      "",
                      std::string("lumox-updater: unknown option '-x'\n") + kTryHelp},
        TArgumentCase{"Argument",
                      {"lumox.exe"},
                      2,
                      "",
                      std::string("lumox-updater: unexpected argument 'lumox.exe'\n") + kTryHelp}),
    [](const auto& info) { return std::string(info.param.Name); });

// Names of the updater's temporary downloads in a folder.
std::vector<std::string> TemporaryDownloads(const test::TTempDir& dir) {
    // The dot at the end keeps the installed client out. A ".part" file, its ".info" record and
    // the stale file of the signal test all match, so an empty list means that none of them is
    // left.
    return test::NamesStartingWith(dir, ".lumox.exe.");
}

class UpdaterSignalTest : public testing::TestWithParam<int> {};

// Ended by a signal halfway through the download, the updater removes its temporary file
// and ends as the signal would have ended it; the installed client is left as it was. A
// temporary file a killed updater left two days ago is removed when the next one starts.
TEST_P(UpdaterSignalTest, RemovesTheHalfDownloadedClient) {
    const int signal = GetParam();
    // These and the file script are declared before the peer and so destroyed after it; the
    // handler holds references to them. The mutex guards the flag between the handler and the
    // test.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Five blocks of 8192 bytes, so one block on disk is clearly an unfinished download.
    test::TFileServeScript file(std::vector<uint8_t>(5 * 8192, 'n'));
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        // Nexts is still 0 when the first block is asked for, so that one passes; the second
        // request finds 1 and is held.
        if (message.GetString("COMMAND", "") == "FLE_NEXT" && file.Nexts.load() == 1) {
            std::unique_lock<std::mutex> lock(mutex);
            // Bounded, so that an assertion failing before the release cannot leave the handler
            // waiting forever.
            released.wait_for(lock, 30s, [&] { return release; });
        }
        // The version request is answered here, everything else by the file script.
        if (message.GetString("TYPE", "") != "BOEXEC") return file(link, message);
        test::ReplyVersion(link, message);
    });

    const std::string config = test::ConfigFor(peer.Port());
    test::TUpdaterFolder dir(config);
    test::WriteFile(dir.File("lumox.exe"), "old client");
    const std::string stale = dir.File(".lumox.exe.St4le9");
    test::WriteFile(stale, "left by a killed updater");
    // Set back by 48 hours, since a file written just now would look as fresh as a running
    // download.
    std::filesystem::last_write_time(
        stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));

    auto process = dir.Start({"--headless"});
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    // Wait until the first block is on disk and the second is held by the peer.
    std::vector<std::string> partial;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        partial = TemporaryDownloads(dir);
        // A single name means that the stale file is gone and the new one is there; the size shows
        // that the first block has reached the file and is not merely sent.
        if (partial.size() == 1 && file.Nexts.load() == 1 &&
            std::filesystem::file_size(dir.File(partial[0])) == 8192) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The loop ends on success and on timeout alike; these two assertions tell which it was before
    // a signal is sent.
    ASSERT_EQ(partial.size(), 1u) << "the stale file is still there, or no download began";
    ASSERT_EQ(std::filesystem::file_size(dir.File(partial[0])), 8192u);

    ::kill(updater.Pid(), signal);
    // Waited for while the peer still holds the second block, so the updater must end through the
    // signal alone and not because data arrived.
    std::optional<int> status = updater.WaitFor(30s);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Released before the status is asserted, so the handler can finish even when the test
        // fails here.
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(status);
    // The process must really die by the signal; an ordinary exit with a status such as 130 for
    // SIGINT would not pass.
    ASSERT_TRUE(WIFSIGNALED(*status)) << test::ReadFile(dir.File("err.txt"));
    EXPECT_EQ(WTERMSIG(*status), signal);
    EXPECT_EQ(TemporaryDownloads(dir), std::vector<std::string>{});
    EXPECT_EQ(test::ReadFile(dir.File("lumox.exe")), "old client");
    EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")), config);
}

// sigabbrev_np is a GNU function that gives "INT" for SIGINT, which makes a valid test name.
INSTANTIATE_TEST_SUITE_P(Signals, UpdaterSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace ns
