/*
 * Runs the updater's form through whole updates, with fakes in place of the window, the server
 * exchange, the closing of the client and its start. The fakes and the callbacks for sleeping and
 * quitting write to one log, so the order of steps across all of them can be compared. The
 * configuration file is real and lies in a temporary folder. Posted work waits in a queue until
 * RunFlow delivers it, which lets a test look at the state before the update starts. The last test
 * swaps that queue for the real main loop.
 */
#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>

#include "app/Application.h"
#include "app/UpdaterTexts.h"
#include "platform/MainLoop.h"
#include "tests/app/UpdaterFakes.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using test::TEventLog;

// Members are initialised in the order declared: dir_ and log_ come first because the fakes and
// the form are built from them, and form_ comes last because it is given all the others. Keep that
// order when adding a part.
class UpdateFlowTest : public testing::Test {
protected:
    std::string ConfigPath() const { return dir_.File("CliConfig.ini"); }
    std::string ClientPath() const { return dir_.File("lumox.exe"); }
    // A missing file gives nullopt, which is distinct from a file that exists and is empty.
    std::optional<std::string> Config() const {
        if (!FileExists(ConfigPath())) return std::nullopt;
        return test::ReadFile(ConfigPath());
    }
    // nullopt writes nothing and does not delete a file already there; a test that needs the file
    // gone must remove it.
    void SetConfig(const std::optional<std::string>& text) {
        if (text) test::WriteFile(ConfigPath(), *text);
    }

    // Creates and shows the form, then delivers its posted start message.
    void RunFlow() {
        form_.FormCreate();
        form_.FormShow();
        ASSERT_EQ(posted_.size(), 1u);
        // Taken off the queue before it runs, so anything posted meanwhile stays queued and makes
        // the size check of the next RunFlow fail. A failed ASSERT here leaves only this helper,
        // not the calling test.
        auto posted = std::move(posted_.front());
        posted_.pop_front();
        posted();
    }

    // Matches a whole entry anywhere in the log; it says nothing of order or of how often the
    // event came.
    bool Logged(const std::string& event) const {
        return std::find(log_.begin(), log_.end(), event) != log_.end();
    }

    test::TTempDir dir_;
    TEventLog log_;
    test::TFakeView view_{log_};
    test::TFakeExchange exchange_{log_, ConfigPath()};
    test::TFakeCloser closer_{log_};
    test::TFakeLauncher launcher_{log_};
    // Quitting is only logged, so its place after the client's start can be checked.
    TApplication application_{view_, [this] { log_.push_back("quit"); }};
    std::deque<std::function<void()>> posted_;
    TfmMain form_{TUpdaterParts{
        .Application = application_,
        .View = view_,
        .Exchange = exchange_,
        .Closer = closer_,
        .Launcher = launcher_,
        .AppFolder = dir_.Folder(),
        .PostToMain = [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); },
        .Sleep = [this](int ms) { log_.push_back("sleep:" + std::to_string(ms)); },
    }};
};

TEST_F(UpdateFlowTest, CreationSetsTitleAndCaption) {
    form_.FormCreate();
    EXPECT_EQ(application_.Title, "Lumox Downloader");
    EXPECT_EQ(view_.Caption, "Lumox Downloader");
    EXPECT_EQ(view_.StatusText, kTextPleaseWait);
}

// Creating and showing must return without contacting the server; the connection belongs to the
// posted message.
TEST_F(UpdateFlowTest, ShowingOnlyPostsTheStart) {
    form_.FormCreate();
    form_.FormShow();
    EXPECT_EQ(posted_.size(), 1u);
    EXPECT_FALSE(Logged("version"));
    EXPECT_TRUE(std::none_of(log_.begin(), log_.end(),
                             [](const std::string& e) { return e.starts_with("connect:"); }));
}

// The whole order of an update, with and without a running client to close.
TEST_F(UpdateFlowTest, StepsRunInOrder) {
    for (bool clientRunning : {false, true}) {
        SCOPED_TRACE(clientRunning ? "client running" : "no client");
        log_.clear();
        // The round before recorded version 2.0. Left in place, it would equal the server's
        // version and the second round would skip the download.
        std::filesystem::remove(ConfigPath());
        exchange_.ServerVersion = "2.0";
        closer_.ClientWindowOpen = clientRunning;
        RunFlow();

        std::vector<std::string> close;
        // What closing a running client leaves in the log: the request to the window, one turn of
        // message processing and a pause of 100 ms.
        if (clientRunning) close = {"close:Lumox", "process", "sleep:100"};
        std::vector<std::string> expected = {std::string("status:") + kTextPleaseWait,
                                             std::string("status:") + kTextConnecting,
                                             "process",
                                             "connect:127.0.0.1:8000",
                                             "version",
                                             std::string("status:") + kTextCheckingVersion,
                                             "process",
                                             std::string("status:") + kTextDownloading,
                                             "process"};
        // The client is looked for both before and after the download. With one running, the three
        // closing events stand on each side of the download entry; with none, nothing is logged in
        // either place.
        expected.insert(expected.end(), close.begin(), close.end());
        expected.push_back("download:" + ClientPath());
        expected.insert(expected.end(), close.begin(), close.end());
        for (std::string e : {std::string("status:") + kTextStarting, std::string("process"),
                              "start:" + ClientPath(), std::string("quit")}) {
            expected.push_back(e);
        }
        // The logs are compared whole, so an extra, repeated or misplaced step fails as well as a
        // missing one.
        EXPECT_EQ(log_, expected);
        EXPECT_EQ(application_.ExitCode(), 0);
    }
}

// One configuration and server version, with what the flow must make of them. The file is checked
// at two moments, because defaults are filled in before connecting and the new version is recorded
// only after the download.
struct TFlowCase {
    const char* Name;
    std::optional<std::string> ConfigBefore;  // nullopt: no file
    // Empty stands for a server that gives no version.
    std::string ServerVersion;
    std::string ConfigAtConnect;
    // Host and port joined by a colon, as the connect entry in the log shows them.
    std::string ConnectTo;
    bool Downloads;
    std::string ConfigAfter;
};

const TFlowCase kFlowCases[] = {
    {"NoConfigFile", std::nullopt, "1.0", "[Application]\nServer Ip=127.0.0.1\nVersion=\n",
     "127.0.0.1:8000", true, "[Application]\nServer Ip=127.0.0.1\nVersion=1.0\n"},
    {"EmptyServerIpRewritesBothKeys",
     "; keep me\n[Application]\nServer Ip=\nVersion=0.9\n[Other]\nk=v\n", "0.9",
     "; keep me\n[Application]\nServer Ip=127.0.0.1\nVersion=0.9\n[Other]\nk=v\n", "127.0.0.1:8000",
     false, "; keep me\n[Application]\nServer Ip=127.0.0.1\nVersion=0.9\n[Other]\nk=v\n"},
    {"BothSetNothingWrittenBeforeConnect", "[Application]\nServer Ip=localhost\nVersion=0.9\n",
     "1.0", "[Application]\nServer Ip=localhost\nVersion=0.9\n", "localhost:8000", true,
     "[Application]\nServer Ip=localhost\nVersion=1.0\n"},
    {"EqualVersionsNoDownloadNoWrite", "[Application]\nServer Ip=localhost\nVersion=1.0\n", "1.0",
     "[Application]\nServer Ip=localhost\nVersion=1.0\n", "localhost:8000", false,
     "[Application]\nServer Ip=localhost\nVersion=1.0\n"},
    {"VersionsDifferingInCaseDiffer", "[Application]\nServer Ip=localhost\nVersion=1.0a\n", "1.0A",
     "[Application]\nServer Ip=localhost\nVersion=1.0a\n", "localhost:8000", true,
     "[Application]\nServer Ip=localhost\nVersion=1.0A\n"},
    {"NoVersionAnywhereStartsWithoutUpdate", "[Application]\nServer Ip=localhost\n", "",
     "[Application]\nServer Ip=localhost\n", "localhost:8000", false,
     "[Application]\nServer Ip=localhost\n"},
    {"NoServerVersionWithLocalOneUpdates", "[Application]\nServer Ip=localhost\nVersion=1.0\n", "",
     "[Application]\nServer Ip=localhost\nVersion=1.0\n", "localhost:8000", true,
     "[Application]\nServer Ip=localhost\nVersion=\n"},
    // The file gives a version back trimmed, unquoted and cut to 2047 characters; a server
    // version that only differs in what the file drops is the one already installed.
    {"ServerVersionWithBlanksEqualsTheRecordedOne",
     "[Application]\nServer Ip=localhost\nVersion=1.0\n", " 1.0\t",
     "[Application]\nServer Ip=localhost\nVersion=1.0\n", "localhost:8000", false,
     "[Application]\nServer Ip=localhost\nVersion=1.0\n"},
    {"QuotedServerVersionEqualsTheRecordedOne", "[Application]\nServer Ip=localhost\nVersion=1.0\n",
     "\"1.0\"", "[Application]\nServer Ip=localhost\nVersion=1.0\n", "localhost:8000", false,
     "[Application]\nServer Ip=localhost\nVersion=1.0\n"},
    {"LongServerVersionComparedAsTheFileKeepsIt",
     "[Application]\nServer Ip=localhost\nVersion=" + std::string(2047, '7') + "\n",
     std::string(3000, '7'),
     "[Application]\nServer Ip=localhost\nVersion=" + std::string(2047, '7') + "\n",
     "localhost:8000", false,
     "[Application]\nServer Ip=localhost\nVersion=" + std::string(2047, '7') + "\n"},
    {"ServerPortIsReadNeverWritten",
     "[Application]\nServer Port=9123\nServer Ip=localhost\nVersion=1\n", "1",
     "[Application]\nServer Port=9123\nServer Ip=localhost\nVersion=1\n", "localhost:9123", false,
     "[Application]\nServer Port=9123\nServer Ip=localhost\nVersion=1\n"},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages;
// without it, it would dump the struct's bytes.
void PrintTo(const TFlowCase& c, std::ostream* os) {
    *os << c.Name;
}

class UpdateFlowCaseTest : public UpdateFlowTest, public testing::WithParamInterface<TFlowCase> {};

TEST_P(UpdateFlowCaseTest, UpdatesWhenVersionsDifferAndStartsTheClient) {
    const TFlowCase& c = GetParam();
    SetConfig(c.ConfigBefore);
    exchange_.ServerVersion = c.ServerVersion;
    RunFlow();

    EXPECT_EQ(exchange_.ConfigAtConnect, c.ConfigAtConnect);
    EXPECT_TRUE(Logged("connect:" + c.ConnectTo));
    // Compared with the flag rather than just expected, so a download that should not happen fails
    // too.
    EXPECT_EQ(Logged("download:" + ClientPath()), c.Downloads);
    EXPECT_EQ(Config(), c.ConfigAfter);
    // The client starts whether or not an update was needed.
    EXPECT_TRUE(Logged("start:" + ClientPath()));
    EXPECT_TRUE(application_.Terminated());
    EXPECT_EQ(application_.ExitCode(), 0);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateFlowCaseTest, testing::ValuesIn(kFlowCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Equal versions skip the download and lead straight to the start. A launcher that reports failure
// changes neither the termination nor the exit code 0.
TEST_F(UpdateFlowTest, FailedClientStartStillTerminates) {
    SetConfig("[Application]\nServer Ip=localhost\nVersion=1\n");
    exchange_.ServerVersion = "1";
    launcher_.Starts = false;
    RunFlow();
    EXPECT_TRUE(application_.Terminated());
    EXPECT_EQ(application_.ExitCode(), 0);
}

// One way for the update to fail, with the message shown and the status text left in the window,
// which tells how far the flow came.
struct TFailureCase {
    const char* Name;
    std::string ConnectError;
    std::string DownloadError;
    bool ConfigBecomesUnwritable;  // during the download
    // The path lies in a temporary folder made at run time, so the table cannot hold that message;
    // the test builds it.
    std::string Shown;             // empty: "Unable to write to <path>."
    const char* LastStatus;
    // Differs from the recorded 1.0, so a case that does not set it gets as far as the download
    // unless connecting fails.
    std::string ServerVersion = "2.0";
};

// The shown text gets a full stop after a letter, as in "Connection refused.", but not after a
// closing parenthesis or an existing full stop.
const TFailureCase kFailureCases[] = {
    {"ConnectFailsFullStopAdded", "Connection refused", "", false, "Connection refused.",
     kTextConnecting},
    {"ConnectFailsNoFullStopAfterParenthesis",
     "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)", "", false,
     "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)",
     kTextConnecting},
    {"DownloadFails", "", "File Service Error\r\nno such file", false,
     "File Service Error\r\nno such file.", kTextDownloading},
    {"DownloadFailsEndingInFullStop", "", "File Service Error\r\nbroken.", false,
     "File Service Error\r\nbroken.", kTextDownloading},
    {"VersionCannotBeRecorded", "", "", true, "", kTextDownloading},
    // Refused before the download: after it, the new client would stay installed with no
    // version recorded, and every start would download again.
    {"VersionWithLineBreakRefusedBeforeTheDownload", "", "", false,
     "The server's client version cannot be recorded in CliConfig.ini: it holds a line break "
     "or NUL.",
     kTextCheckingVersion, "2.0\nInjected=1"},
    {"VersionWithNulRefusedBeforeTheDownload", "", "", false,
     "The server's client version cannot be recorded in CliConfig.ini: it holds a line break "
     "or NUL.",
     kTextCheckingVersion, std::string("2.0\0", 4)},
};

void PrintTo(const TFailureCase& c, std::ostream* os) {
    *os << c.Name;
}

class UpdateFlowFailureTest : public UpdateFlowTest,
                              public testing::WithParamInterface<TFailureCase> {};

// Whatever step fails, the recorded version must stay 1.0, so that the next start tries the update
// again.
TEST_P(UpdateFlowFailureTest, ShowsErrorKeepsVersionAndDoesNotStartClient) {
    const TFailureCase& c = GetParam();
    const std::string before = "[Application]\nServer Ip=localhost\nVersion=1.0\n";
    SetConfig(before);
    exchange_.ServerVersion = c.ServerVersion;
    exchange_.ConnectError = c.ConnectError;
    exchange_.DownloadError = c.DownloadError;
    if (c.ConfigBecomesUnwritable) {
        // The file must be readable at the start and fail only when the version is recorded.
        // Swapping it for a folder during the download does that, and holds even for root.
        exchange_.OnDownload = [this] {
            std::filesystem::remove(ConfigPath());
            std::filesystem::create_directory(ConfigPath());
        };
    }
    RunFlow();

    const std::string shown =
        c.Shown.empty() ? "Unable to write to " + ConfigPath() + "." : c.Shown;
    EXPECT_TRUE(Logged("error:Lumox Downloader|" + shown)) << testing::PrintToString(log_);
    EXPECT_FALSE(Logged("start:" + ClientPath()));
    EXPECT_EQ(view_.StatusText, c.LastStatus);
    // This compares pointers, not text. It works because the table's entries are set from the same
    // constant; a literal with equal wording in the table could skip the check.
    if (c.LastStatus == kTextCheckingVersion) {
        EXPECT_FALSE(Logged("download:" + ClientPath()));
    }
    // In the excluded case the path is now a folder, with no text to compare.
    if (!c.ConfigBecomesUnwritable) {
        EXPECT_EQ(Config(), before);
    }
    // The exit code is set at the failure, though the program goes on running until the window is
    // closed.
    EXPECT_EQ(application_.ExitCode(), 1);
    // The window stays with its last text until the user closes it.
    EXPECT_FALSE(application_.Terminated());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateFlowFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// With no window left for the user to close, nothing else would end the program, so the failure
// itself must terminate it. The exit code is still 1.
TEST_F(UpdateFlowTest, WithoutWindowAFailureEndsTheProgram) {
    view_.StaysOpen = false;
    exchange_.ConnectError = "refused";
    RunFlow();
    EXPECT_TRUE(Logged("error:Lumox Downloader|refused."));
    EXPECT_TRUE(application_.Terminated());
    EXPECT_EQ(application_.ExitCode(), 1);
}

TEST_F(UpdateFlowTest, BadServerPortFailsBeforeAnythingIsWritten) {
    // Zero and 65536 lie just outside the range 1 to 65535, 123456 is far above it, and the others
    // hold something besides digits.
    for (const char* port : {"0", "65536", "80a", "-1", "123456", "8 0"}) {
        log_.clear();
        const std::string before = std::string("[Application]\nServer Port=") + port + "\n";
        SetConfig(before);
        RunFlow();
        // A bad port must not quietly fall back to the default 8000.
        EXPECT_FALSE(Logged("connect:127.0.0.1:8000")) << port;
        EXPECT_EQ(application_.ExitCode(), 1) << port;
        // The text has no Server Ip, which would normally be filled in before connecting. An
        // unchanged file shows that the port is checked before that write.
        EXPECT_EQ(Config(), before) << port;
    }
}

TEST(ServerPortTest, AcceptsPortNumbersAndDefaultsWhenEmpty) {
    EXPECT_EQ(ParseServerPort("", "f"), kDefaultServerPort);
    EXPECT_EQ(ParseServerPort("1", "f"), 1);
    EXPECT_EQ(ParseServerPort("65535", "f"), 65535);
    // A leading zero is accepted and the number is still read as decimal.
    EXPECT_EQ(ParseServerPort("08000", "f"), 8000);
}

// The start message goes through the real main loop; a form destroyed before it is
// delivered must not be touched.
TEST(UpdateFlowMainLoopTest, PostedStartRunsFromTheMainLoopOnlyWhileTheFormLives) {
    InitMainThread();
    for (bool destroyFirst : {false, true}) {
        test::TTempDir dir;
        TEventLog log;
        test::TFakeView view(log);
        test::TFakeExchange exchange(log, dir.File("CliConfig.ini"));
        // Ends the flow right after the connect entry, the only one this test looks for.
        exchange.ConnectError = "stop here";
        test::TFakeCloser closer(log);
        test::TFakeLauncher launcher(log);
        TApplication application(view, [] {});
        // Held by pointer so that it can be destroyed while its message is still waiting. It is
        // declared after the parts it is given, so they outlive it in both rounds.
        auto form = std::make_unique<TfmMain>(TUpdaterParts{
            .Application = application,
            .View = view,
            .Exchange = exchange,
            .Closer = closer,
            .Launcher = launcher,
            .AppFolder = dir.Folder(),
            .PostToMain = PostToMain,
            .Sleep = [](int) {},
        });
        form->FormCreate();
        form->FormShow();
        if (destroyFirst) form.reset();
        // A fixed number of turns, not a wait for the connect entry, because in the second round
        // that entry must not come.
        for (int i = 0; i < 100; ++i) PumpMessage();
        // Exactly one connect is wanted, so a start message delivered twice fails too. With no
        // configuration file the address is the default one.
        bool connected = std::count(log.begin(), log.end(), "connect:127.0.0.1:8000") == 1;
        EXPECT_EQ(connected, !destroyFirst);
    }
}

}  // namespace
}  // namespace ns
