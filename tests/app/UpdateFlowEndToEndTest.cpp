// The whole update flow with the real exchange against the reference server; only the
// window, the client closer and the client start are fakes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>

#include "app/Application.h"
#include "app/MainForm.h"
#include "app/RequestExchange.h"
#include "platform/MainLoop.h"
#include "tests/app/UpdateServer.h"
#include "tests/app/UpdaterFakes.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

// Each case of a table runs one update inside a temporary folder. The test writes the case's
// files, starts a server or takes a port that refuses, builds the form over the real exchange and
// the fakes, then calls FormCreate, FormShow and the one function the form posted. The outcome is
// read back from the disk, the shared event log and the exit code. The two client texts differ, so
// the file's content tells which one is installed.
const char kOldClient[] = "#!/bin/sh\necho old client\n";
const char kNewClient[] = "#!/bin/sh\necho new client\n";

// Sends the flow's default port to the test's port, so that a run without a configuration
// file reaches an ephemeral port too.
class TDefaultPortRedirect : public TUpdateExchange {
public:
    // Only a reference to inner is kept, so the exchange must outlive this object.
    TDefaultPortRedirect(TUpdateExchange& inner, uint16_t port) : inner_(inner), port_(port) {}
    void ConnectToServer(const std::string& address, uint16_t port) override {
        // A port other than the default passes through unchanged. No case names a port in its
        // configuration, so the flow is expected to arrive here with the default one.
        inner_.ConnectToServer(address, port == kDefaultServerPort ? port_ : port);
    }
    std::string GetServerVersion() override { return inner_.GetServerVersion(); }
    void DownloadClient(const std::string& localPath, const TClientRelease& release,
                        const TDownloadProgressEvent& progress) override {
        inner_.DownloadClient(localPath, release, progress);
    }

private:
    TUpdateExchange& inner_;
    uint16_t port_;
};

struct TEndToEndCase {
    const char* Name;
    test::TUpdateServerSetup Server;
    bool Unreachable;                         // no server: the port refuses
    std::optional<std::string> ConfigBefore;  // nullopt: no file
    std::string ConfigAfter;
    bool Replaced;          // the new client is installed
    std::string ErrorPart;  // empty: the update succeeds and the client is started
};

void PrintTo(const TEndToEndCase& c, std::ostream* os) {
    *os << c.Name;
}

// Compared byte for byte with the file after the run, so key order and the last newline count.
const char kAt10[] = "[Application]\nServer Ip=127.0.0.1\nVersion=1.0\n";
const char kAt20[] = "[Application]\nServer Ip=127.0.0.1\nVersion=2.0\n";

// Equal versions still end with a started client: Replaced is false there, but ErrorPart stays
// empty. The comparison minds case, so 2.0a against 2.0A installs the server's client. With no
// version on either side both are empty and count as equal, so nothing is installed and no Version
// line is added.
const TEndToEndCase kCases[] = {
    {"NoConfigFile", {"2.0", kNewClient}, false, std::nullopt, kAt20, true, ""},
    {"EmptyServerIpWithVersion",
     {"2.0", kNewClient},
     false,
     "[Application]\nServer Ip=\nVersion=1.0\n",
     kAt20,
     true,
     ""},
    {"EqualVersions", {"2.0", kNewClient}, false, kAt20, kAt20, false, ""},
    {"VersionsDifferOnlyInCase",
     {"2.0A", kNewClient},
     false,
     "[Application]\nServer Ip=127.0.0.1\nVersion=2.0a\n",
     "[Application]\nServer Ip=127.0.0.1\nVersion=2.0A\n",
     true,
     ""},
    // The server refuses the version query: an empty version differs from "1.0".
    {"ServerKnowsNoVersion",
     {std::nullopt, kNewClient},
     false,
     kAt10,
     "[Application]\nServer Ip=127.0.0.1\nVersion=\n",
     true,
     ""},
    {"NoVersionAnywhere",
     {std::nullopt, kNewClient},
     false,
     "[Application]\nServer Ip=127.0.0.1\n",
     "[Application]\nServer Ip=127.0.0.1\n",
     false,
     ""},
    {"Unreachable",
     {},
     true,
     kAt10,
     kAt10,
     false,
     "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)"},
    {"LoginRefused",
     {.Version = "2.0", .Client = kNewClient, .UsersOnly = true},
     false,
     kAt10,
     kAt10,
     false,
     "\r\n (SetConencted-Failed to login server)"},
    {"ClientMissingOnServer",
     {"2.0", std::nullopt},
     false,
     kAt10,
     kAt10,
     false,
     "File Service Error\r\n"},
};

class UpdateEndToEndTest : public testing::TestWithParam<TEndToEndCase> {
protected:
    void SetUp() override { InitMainThread(); }

    std::string ConfigPath() const { return dir_.File("CliConfig.ini"); }
    std::string ClientPath() const { return dir_.File("lumox.exe"); }

    // Text of the first error box, or nullopt when none was shown. TFakeView joins caption and
    // text with a bar, so "error:Title|No route" yields "No route".
    std::optional<std::string> LoggedError() const {
        for (const std::string& e : log_) {
            if (e.starts_with("error:")) return e.substr(e.find('|') + 1);
        }
        return std::nullopt;
    }

    test::TTempDir dir_;
    // Declared before the fakes, which keep references to it and so must be destroyed first.
    test::TEventLog log_;
    test::TFakeView view_{log_};
    test::TFakeCloser closer_{log_};
    test::TFakeLauncher launcher_{log_};
    TApplication application_{view_, [] {}};
};

TEST_P(UpdateEndToEndTest, UpdatesWhereVersionsDifferAndKeepsTheOldClientOnFailure) {
    const TEndToEndCase& c = GetParam();
    std::optional<test::TUpdateServer> server;
    test::TRefusedPort refused;
    if (!c.Unreachable) server.emplace(c.Server);
    if (c.ConfigBefore) test::WriteFile(ConfigPath(), *c.ConfigBefore);
    test::WriteFile(ClientPath(), kOldClient);
    // Mode 0700 marks the old file: the check below expects 0700 if it was left alone and 0755
    // once a new client was installed.
    std::filesystem::permissions(ClientPath(), std::filesystem::perms::owner_all);

    TRequestExchange exchange;
    TDefaultPortRedirect redirect(exchange, server ? server->Port() : refused.Port());
    // Collects what the form posts instead of running it, so the update starts only at the
    // explicit call below, on this thread.
    std::deque<std::function<void()>> posted;
    TfmMain form(TUpdaterParts{
        .Application = application_,
        .View = view_,
        .Exchange = redirect,
        .Closer = closer_,
        .Launcher = launcher_,
        .AppFolder = dir_.Folder(),
        .PostToMain = [&posted](std::function<void()> fn) { posted.push_back(std::move(fn)); },
        .Sleep = [](int) {},
    });
    form.FormCreate();
    form.FormShow();
    ASSERT_EQ(posted.size(), 1u);
    // A deque keeps its elements in place on push_back, so the running function stays valid if it
    // posts another; such a later one is not run.
    posted.front()();

    EXPECT_EQ(test::ReadFile(ConfigPath()), c.ConfigAfter);
    EXPECT_EQ(test::ReadFile(ClientPath()), c.Replaced ? kNewClient : kOldClient);
    struct stat st {};
    ASSERT_EQ(::stat(ClientPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Replaced ? 0755u : 0700u);
    // A leftover counts only if its name starts with a dot and the client's name; lumox.exe itself
    // does not match the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".lumox.exe."))
            << entry.path() << " left behind";
    }
    const bool started = std::find(log_.begin(), log_.end(), "start:" + ClientPath()) != log_.end();
    if (c.ErrorPart.empty()) {
        EXPECT_EQ(LoggedError(), std::nullopt);
        EXPECT_TRUE(started);
        EXPECT_EQ(application_.ExitCode(), 0);
    } else {
        // Stops the test before the dereference below, which is undefined on nullopt.
        ASSERT_TRUE(LoggedError());
        EXPECT_NE(LoggedError()->find(c.ErrorPart), std::string::npos) << *LoggedError();
        EXPECT_FALSE(started);
        EXPECT_EQ(application_.ExitCode(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateEndToEndTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ns
