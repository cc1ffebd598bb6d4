/*
 * Tests closing the client's window and the real updater's own windows on an Xvfb display. The
 * first part creates windows itself, lets TX11WindowCloser look for them over a connection of its
 * own and then reads the close request from the test's connection. The second part runs the
 * updater program from a temporary folder and judges it from outside: by its windows, its exit
 * status and the files it leaves. Failures are provoked with a port that refuses, and the
 * successful run uses the reference server.
 */
#include "app/X11WindowCloser.h"

#include <gtest/gtest.h>

// Before Xlib too: its macros would break the server's headers.
#include "tests/app/UpdateServer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/UpdaterTexts.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/app/X11Fixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using test::TWindowInfo;
using test::UpdaterWindowTest;
using test::X11Test;

using namespace std::chrono_literals;

struct TCloseCase {
    const char* Name;
    const char* Title;
    bool NetWmName;    // title in _NET_WM_NAME rather than WM_NAME
    bool InsideFrame;  // child of an untitled frame, as under a reparenting window manager
    bool Found;
};

// The title must match as a whole but in any mix of case, whether it is in WM_NAME or
// _NET_WM_NAME: "LUMOX" and "lumox" are found, "Lumo" and "Lumox Downloader" are not.
const TCloseCase kCloseCases[] = {
    {"UpperCaseWmName", "LUMOX", false, false, true},
    {"LowerCaseNetWmName", "lumox", true, false, true},
    {"InsideFrame", "Lumox", false, true, true},
    {"LongerTitleIsAnotherWindow", "Lumox Downloader", false, false, false},
    {"PrefixIsAnotherWindow", "Lumo", true, false, false},
};

void PrintTo(const TCloseCase& c, std::ostream* os) {
    *os << c.Name;
}

class CloseRunningClientTest : public X11Test, public testing::WithParamInterface<TCloseCase> {};

TEST_P(CloseRunningClientTest, AsksTheWindowTitledLumoxToClose) {
    const TCloseCase& c = GetParam();
    // The frame gets no title, so the closer has to descend into it to find the target.
    Window parent = c.InsideFrame ? CreateWindow(Root(), 200, 100) : Root();
    if (c.InsideFrame) XMapWindow(Dpy(), parent);
    Window target = CreateWindow(parent);
    if (c.NetWmName) {
        SetNetWmName(target, c.Title);
    } else {
        XStoreName(Dpy(), target, c.Title);
    }
    XMapWindow(Dpy(), target);
    // The closer uses another connection, so the server must have handled the creation, title and
    // mapping before it looks.
    XSync(Dpy(), False);

    EXPECT_EQ(TX11WindowCloser(server_.Display()).AskWindowToClose(kClientWindowTitle), c.Found);
    // The wait is limited to the rows that expect a request; in the others it would use up its
    // full five seconds.
    if (c.Found) {
        EXPECT_TRUE(ReceivedDelete(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseRunningClientTest, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CloseRunningClientWithoutDisplayTest, FindsNothing) {
    // A display that cannot be opened counts as having no such window, and the call returns false.
    EXPECT_FALSE(TX11WindowCloser("/nonexistent/socket:0").AskWindowToClose("Lumox"));
}

// The real program: its fixed, centred window, the error box of a failed update, and
// exit status 1 once the user has closed both.
TEST_F(UpdaterWindowTest, ShowsFixedCentredWindowAndStaysAfterAnError) {
    test::TRefusedPort refused;
    test::TUpdaterFolder dir(test::ConfigFor(refused.Port(), "1"));
    auto process = dir.Start({}, test::WindowEnvironment(server_.Display()));
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());

    // The main window and, after the failed connect, the error box with the same title.
    std::vector<TWindowInfo> windows = AwaitWindows(2);
    ASSERT_EQ(windows.size(), 2u) << test::ReadFile(dir.File("err.txt"));
    // Both windows carry the same title and come in no promised order, so the main one is
    // recognised by its size.
    auto main = std::find_if(windows.begin(), windows.end(),
                             [](const TWindowInfo& w) { return w.Width == 346 && w.Height == 63; });
    ASSERT_NE(main, windows.end());
    // On a screen of 1024 by 768 the centre puts the window at 339 and 352. The exact vertical
    // value is 352.5, hence the tolerance of one pixel.
    EXPECT_NEAR(main->X, (1024 - 346) / 2, 1);
    EXPECT_NEAR(main->Y, (768 - 63) / 2, 1);
    // The size fields mean something only if their flags are set. Equal minimum and maximum then
    // make the window fixed.
    ASSERT_TRUE(main->HintFlags & PMinSize && main->HintFlags & PMaxSize);
    EXPECT_EQ(main->Hints.min_width, 346);
    EXPECT_EQ(main->Hints.max_width, 346);
    EXPECT_EQ(main->Hints.min_height, 63);
    EXPECT_EQ(main->Hints.max_height, 63);
    // There are exactly two windows, as asserted above, so the one that is not the main window is
    // the error box.
    const TWindowInfo box = windows[main == windows.begin() ? 1 : 0];

    // A wait of zero just asks for the state, and an empty result means the program is still
    // running.
    EXPECT_FALSE(updater.WaitFor(0ms)) << "ended before the user closed its window";
    SendDelete(box.Id);
    ASSERT_TRUE(AwaitWindowGone(box.Id));
    // Closing the box must not end the program; that takes closing the main window as well.
    EXPECT_FALSE(updater.WaitFor(0ms)) << "ended when the error box closed";
    SendDelete(main->Id);
    std::optional<int> status = updater.WaitFor(20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // The failed update must leave the configuration as it was written, version included.
    EXPECT_EQ(test::ReadFile(dir.File("CliConfig.ini")),
              "[Application]\nServer Ip=127.0.0.1\nVersion=1\nServer Port=" +
                  std::to_string(refused.Port()) + "\n");
}

TEST_F(UpdaterWindowTest, HeadlessOptionLeavesTheDisplayAlone) {
    test::TRefusedPort refused;
    test::TUpdaterFolder dir("[Application]\nServer Port=" + std::to_string(refused.Port()) + "\n");
    // The program is given a display that works, so the absence of a window mode comes from the
    // option and not from a missing display.
    auto process = dir.Start({"--headless"}, {{"DISPLAY", server_.Display()}});
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Without a window the status texts go to standard output. The run fails while connecting, so
    // these two lines are the whole output.
    EXPECT_EQ(test::ReadFile(dir.File("out.txt")),
              std::string(kTextPleaseWait) + "\n" + kTextConnecting + "\n");
}

// A whole update with the window: the status goes to the window rather than stdout, the
// new client is started and the program ends by itself.
TEST_F(UpdaterWindowTest, RunsAWholeUpdateAndEndsByItself) {
    // The served client leaves a trace that it ran. It writes to ran.tmp and then renames it, so
    // client-ran appears with its content complete and is never seen half written.
    test::TUpdateServer server(
        {.Version = "2.0",
         .Client =
             "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho ran > ran.tmp\nmv ran.tmp client-ran\n"});
    test::TUpdaterFolder dir(test::ConfigFor(server.Port(), "1"));
    auto process = dir.Start({}, test::WindowEnvironment(server_.Display()));
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << test::ReadFile(dir.File("err.txt"));
    EXPECT_EQ(test::ReadFile(dir.File("out.txt")), "");
    // The client runs as a process of its own and may still be at work after the updater has
    // exited, so the file is waited for.
    EXPECT_EQ(test::AwaitFile(dir.File("client-ran")), "ran\n");
    EXPECT_NE(test::ReadFile(dir.File("CliConfig.ini")).find("Version=2.0\n"), std::string::npos);
}

}  // namespace
}  // namespace ns
