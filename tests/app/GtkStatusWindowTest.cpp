// What the updater's window shows while each request waits for the server: the peer holds
// its answer to the login, the version query and the file's open until the test has read
// the window's pixels back, and those must be the window as drawn with the expected text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "encoding/NsParams.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

// Last: Xlib's macros would break the headers above.
#include "tests/app/X11Fixture.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// Lets the peer's thread stop at a request until the test has looked at the window.
class TRequestGate {
public:
    // Peer side: announces the request and waits until it is released (bounded).
    void Hold(const std::string& request) {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = request;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return held_.empty(); });
        held_.clear();
    }
    // Test side: the request now held, once one is.
    std::optional<std::string> AwaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [this] { return !held_.empty(); })) return {};
        return held_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string held_;
};

class StatusPaintTest : public test::UpdaterWindowTest {
protected:
    // The status window drawn with text by a program of its own, at GTK's own pace.
    test::TWindowPixels Reference(const std::string& text) {
        test::TTempDir dir;
        test::TChildProcess sample(
            NS_STATUS_SAMPLE_BINARY, {text},
            test::EnvironmentWith(test::WindowEnvironment(server_.Display())), dir.File("out.txt"),
            dir.File("err.txt"));
        EXPECT_TRUE(sample.Started());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test::ReadFile(dir.File("out.txt")) != "ready\n" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(test::ReadFile(dir.File("out.txt")), "ready\n")
            << test::ReadFile(dir.File("err.txt"));
        std::vector<test::TWindowInfo> windows;
        while (windows.empty() && std::chrono::steady_clock::now() < deadline) {
            windows = WindowsTitled("status window sample");
            if (windows.empty()) std::this_thread::sleep_for(20ms);
        }
        if (windows.empty()) {
            ADD_FAILURE() << "no sample window for " << text;
            return {};
        }
        test::TWindowPixels pixels =
            test::CaptureWindow(Dpy(), windows[0].Id, windows[0].Width, windows[0].Height);
        // Killed here, so that no sample covers the updater's window later.
        ::kill(sample.Pid(), SIGKILL);
        sample.WaitFor(10s);
        AwaitWindowGone(windows[0].Id);
        return pixels;
    }
};

TEST_F(StatusPaintTest, EachWaitShowsTheTextOfItsStep) {
    const std::map<std::string, test::TWindowPixels> looks = {
        {kTextPleaseWait, Reference(kTextPleaseWait)},
        {kTextConnecting, Reference(kTextConnecting)},
        {kTextCheckingVersion, Reference(kTextCheckingVersion)},
        {kTextDownloading, Reference(kTextDownloading)},
    };
    for (const auto& [text, pixels] : looks) {
        ASSERT_EQ(pixels.Width, 346) << text;
        for (const auto& [other, otherPixels] : looks) {
            if (other != text) {
                ASSERT_NE(pixels, otherPixels) << text << " looks like " << other;
            }
        }
    }

    TRequestGate gate;
    test::TFileServeScript file(std::vector<uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'});
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        const std::string type = message.GetString("TYPE", "");
        const std::string command = message.GetString("COMMAND", "");
        if (type == "LOGIN" || type == "BOEXEC" || command == "FLE_OPEN")
            gate.Hold(command.empty() ? type : command);
        if (type != "BOEXEC") return file(link, message);
        test::ReplyVersion(link, message);
    });

    test::TUpdaterFolder dir(test::ConfigFor(peer.Port()));
    auto process = dir.Start({}, test::WindowEnvironment(server_.Display()));
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());

    // The version query runs before its result is checked, so the connecting text stays up.
    const std::pair<const char*, const char*> steps[] = {
        {"LOGIN", kTextConnecting},
        {"BOEXEC", kTextConnecting},
        {"FLE_OPEN", kTextDownloading},
    };
    for (const auto& [request, expected] : steps) {
        SCOPED_TRACE(request);
        std::optional<std::string> held = gate.AwaitHeld();
        ASSERT_EQ(held, request) << test::ReadFile(dir.File("err.txt"));
        std::vector<test::TWindowInfo> windows = AwaitWindows(1);
        ASSERT_EQ(windows.size(), 1u);
        const test::TWindowPixels shown =
            test::CaptureWindow(Dpy(), windows[0].Id, windows[0].Width, windows[0].Height);
        std::string closest;
        size_t fewest = SIZE_MAX;
        for (const auto& [text, pixels] : looks) {
            const size_t differing = test::DifferingPixels(shown, pixels);
            if (differing < fewest) fewest = differing, closest = text;
        }
        EXPECT_EQ(test::DifferingPixels(shown, looks.at(expected)), 0u)
            << "shows " << (fewest == 0 ? "exactly " : "most like ") << closest;
        gate.Release();
    }

    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << test::ReadFile(dir.File("err.txt"));
}

}  // namespace
}  // namespace ns
