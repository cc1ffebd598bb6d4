// The request-server program as a script runs it: the port line, a clean stop on SIGTERM
// and SIGINT, and hash-password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "encoding/NsParams.h"
#include "server/UniqueFd.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "wire/PacketTypes.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

// The program with its stdin and stdout on pipes, in a working folder of its own: the
// default database lies there, and tests that run at the same time must not share it.
struct TChild {
    explicit TChild(const std::vector<std::string>& args)
        : process(NS_SERVER_PROGRAM, args,
                  TProcessOptions()
                      .WithInput(TRedirect::Pipe())
                      .WithOutput(TRedirect::Pipe())
                      .InFolder(folder.Path())),
          pid(process.Pid()),
          input(process.Input()) {}
    std::string ReadLine() { return process.ReadLine(); }
    int Wait() { return process.Wait(); }

    TTempFolder folder;
    TProcess process;
    pid_t pid;
    int input;
};

TEST(ProgramTest, ServesOnTheAnnouncedPortAndStopsCleanlyOnEachSignal) {
    TTempFolder folder;
    folder.Write("LUMOX.EXE", "exe");
    for (const int signal : {SIGTERM, SIGINT}) {
        TChild child({"--port", "0", "--root", folder.Path(), "--version", "LUMOX=2.0"});
        // Besides giving the port, this waits for the program to start listening, so the client
        // below does not connect too early.
        const std::string line = child.ReadLine();
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
        // The port follows the last colon; stoi stops at the newline that ends the line.
        const int port = std::stoi(line.substr(line.rfind(':') + 1));
        {
            // The signal is sent while this link is open and logged in, so a clean stop has to
            // include closing live links. The inner block ends the client before the child is
            // waited for.
            TRawClient client(static_cast<uint16_t>(port));
            TmList reply;
            ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
            EXPECT_TRUE(reply.GetBoolean("RESULT"));
            ::kill(child.pid, signal);
            EXPECT_TRUE(client.WaitClosed());
        }
        // Zero shows that the program handled the signal and returned by itself; dying from
        // SIGTERM would read as 143.
        EXPECT_EQ(child.Wait(), 0);
    }
}

// A loopback port nobody listens on right now, or 0.
uint16_t FreePort() {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding with port 0 lets the system pick a free port, and getsockname tells which one. The
    // socket does not listen, and it is given up on return so that the program can bind the port.
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A hostile user opens more idle connections to the metrics port than the program has
// descriptors: the metrics port keeps its few, and the main port still takes every link
// it is meant to.
TEST(ProgramTest, IdleMetricsConnectionsDoNotStarveTheMainPort) {
    constexpr int kLinks = 16;
    constexpr int kIdle = 120;
    // Chosen beforehand because the line the program prints announces the main port, not the
    // metrics port.
    const uint16_t metricsPort = FreePort();
    ASSERT_NE(metricsPort, 0);
    // Descriptors for the program's reserve, the metrics port and links and files alike.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Comes to 64 + 9 + 32 = 105 descriptors, fewer than the 120 idle connections, so a program
    // that kept them all would run out. Only the soft limit is lowered, which allows it to be
    // raised again.
    low.rlim_cur = 64 + 9 + 2 * kLinks;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TChild child({"--port", "0", "--max-connections", std::to_string(kLinks), "--metrics",
                  "127.0.0.1:" + std::to_string(metricsPort)});
    // The child took the low limit with it at the fork. The test process needs its own back,
    // because it opens 120 idle connections and 16 links itself.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string line = child.ReadLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<TRawClient>(metricsPort));
        // Connecting succeeds once the system has queued the connection, so this holds even for
        // those the program closes right after accepting them.
        ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    std::vector<std::unique_ptr<TRawClient>> links;
    for (int i = 0; i < kLinks; ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        links.push_back(std::make_unique<TRawClient>(port));
        TmList reply;
        ASSERT_TRUE(links.back()->Exchange(*LoginList(1, "u", "p"), reply));
        EXPECT_TRUE(reply.GetBoolean("RESULT"));
    }
    // Beyond the few it keeps, the metrics port closes them at once; they are accepted in
    // turn, so once the last is closed all the others have been seen.
    EXPECT_TRUE(idle.back()->WaitClosed(5000));
    int closed = 0;
    for (auto& client : idle) closed += client->WaitClosed(1) ? 1 : 0;
    // At least 120 - 8 - 1 = 111 of the idle connections must have been closed.
    EXPECT_GE(closed, kIdle - 8 - 1);
}

// The resident size of process pid in KiB, or -1.
int64_t ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

TEST(ProgramTest, LinksThatNeverReadKeepTheServerSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory (and ASan's quarantine of freed blocks) dwarfs the bound; the held bytes
    // are still checked in-process (HostileLinkTest).
    GTEST_SKIP() << "resident size is not meaningful under a sanitizer";
#endif
    TChild child({"--port", "0", "--threads", "2"});
    const std::string line = child.ReadLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    // Pings are the smallest request with the smallest reply: the most replies per byte.
    constexpr int kLinks = 3;
    std::vector<std::unique_ptr<TRawClient>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<TRawClient>(port));
        // Replies pile up because the client sends without reading. The 256 MiB is only a ceiling;
        // a server that limits its queue stops taking input long before that.
        links.back()->SendUntilStalled(BuildPingFrame(), size_t(256) << 20, 1000);
    }
    // Per link: 4 MiB of queued replies, a read buffer, one packet; the rest is the program.
    const int64_t rss = ResidentKiB(child.pid);
    // Rules out the -1 of a failed reading, which would pass the upper bound below.
    ASSERT_GT(rss, 0);
    // For three links this is 24576 + 32768 = 57344 KiB, or 56 MiB. It is measured while the links
    // are still open and their replies still queued.
    EXPECT_LT(rss, int64_t(kLinks) * 8 * 1024 + 32 * 1024);
    // The stalled links must not hold up others: a new one still gets its ping answered.
    TRawClient bystander(port);
    ASSERT_TRUE(bystander.Send(BuildPingFrame()));
    EXPECT_TRUE(bystander.ReadPayload());
}

TEST(ProgramTest, SigtermSendsEverySessionAShutdownNoticeBeforeClosing) {
    TChild child({"--port", "0"});
    const std::string line = child.ReadLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<TRawClient>(port));
        TmList reply;
        ASSERT_TRUE(clients.back()->Exchange(*LoginList(1, "u" + std::to_string(i), "p"), reply));
    }
    TRawClient anonymous(port);  // not logged in: no notice
    ASSERT_TRUE(anonymous.Send(BuildPingFrame()));
    // Waiting for the reply makes sure the server has taken up this link before the signal, so the
    // missing notice below cannot be due to a connection it had not yet seen.
    ASSERT_TRUE(anonymous.ReadPayload());
    ::kill(child.pid, SIGTERM);
    // The notice has to arrive before the close: ReadList needs a whole message, and only then is
    // the link expected to end.
    for (auto& client : clients) {
        TmList notice;
        ASSERT_TRUE(client->ReadList(notice));
        EXPECT_EQ(notice.GetString("TYPE", ""), "SERVERMSG");
        EXPECT_EQ(notice.GetString("COMMAND", ""), "SHUTDOWN");
        EXPECT_TRUE(client->WaitClosed());
    }
    // The link closes without another payload, since the notice goes to logged-in sessions.
    EXPECT_FALSE(anonymous.ReadPayload());
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ProgramTest, HashPasswordPrintsAUsersFileLine) {
    TChild child({"hash-password", "alice"});
    const std::string password = "pa ss:word";
    ASSERT_EQ(::write(child.input, (password + "\n").data(), password.size() + 1),
              ssize_t(password.size() + 1));
    child.process.CloseInput();
    std::string line = child.ReadLine();
    EXPECT_EQ(child.Wait(), 0);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find(password), std::string::npos);
    const TUserStore store = TUserStore::Parse(line, "output");
    EXPECT_TRUE(store.Verify("alice", password));
    EXPECT_FALSE(store.Verify("alice", "pa ss"));
}

TEST(ProgramTest, BadOptionsEndWithAMessageAndStatus2) {
    TChild child({"--port", "none"});
    // "none" is not a port number, so the program must end by itself; a child that went on to
    // serve would keep Wait blocked.
    EXPECT_EQ(child.Wait(), 2);
}

TEST(ProgramTest, VersionAndCheckConfigAnswerAndExitWithTheirStatus) {
    TTempFolder folder;
    // Two cases below give just a root and still expect LUMOX=2.1, so the versions come from this
    // file in the served folder.
    folder.Write("versions.ini", "[versions]\nLUMOX = 2.1\n");
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        std::string Output;  // the first line's start
    };
    // --version has two meanings: as the last argument it prints the program's own version, and
    // followed by a value such as OTHER=3 it adds a client version to those from the file. The
    // failing checks print nothing on stdout and end with status 2.
    const TCase cases[] = {
        {{"--version"}, 0, "request-server 1.0.0\n"},
        {{"--port", "0", "--version"}, 0, "request-server 1.0.0\n"},
        {{"--check-config", "--root", folder.Path()}, 0, "config ok; versions LUMOX=2.1\n"},
        {{"--root", folder.Path(), "--version", "OTHER=3", "--check-config"},
         0,
         "config ok; versions LUMOX=2.1, OTHER=3\n"},
        {{"--check-config", "--root", folder.PathOf("missing")}, 2, ""},
        {{"--check-config", "--users", folder.PathOf("missing")}, 2, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TChild child(c.Args);
        EXPECT_EQ(child.ReadLine(), c.Output);
        EXPECT_EQ(child.Wait(), c.Status);
    }
}

// A file that does not exist reads as empty, so WaitForLog can start polling before the program
// has created its log.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls the log file until it holds text; the program logs once the signal is handled.
bool WaitForLog(const std::string& path, const std::string& text) {
    // Up to 500 rounds of 20 ms, about ten seconds. Each round searches the whole file, so a text
    // logged earlier matches at once; a caller must wait for one that the awaited event alone
    // writes.
    for (int i = 0; i < 500; ++i) {
        if (ReadWhole(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Asks over a real link. A broken link and a refused request both give "(none)", which cannot be
// mistaken for a version.
std::string AskVersion(TRawClient& client, int32_t id) {
    auto request =
        MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")});
    TnsParams in;
    in.AddParam("USER", Variant("LUMOX"));
    in.SaveToList("PARAMS", *request);
    TmList reply;
    if (!client.Exchange(*request, reply) || !reply.GetBoolean("RESULT", false)) return "(none)";
    TnsParams out;
    out.LoadFromList("BORESULT", reply);
    return out.ParamValue("SERVER_VERSION", Variant("")).AsString();
}

TEST(ProgramTest, SighupReloadsAndSigusr1ReopensTheLogWhileLinksStayUp) {
    TTempFolder folder;
    folder.Write("server.ini", "[server]\nport = 0\n[versions]\nLUMOX = 2.0\n");
    const std::string logFile = folder.PathOf("server.log");
    TChild child({"--config", folder.PathOf("server.ini"), "--log-file", logFile});
    const std::string line = child.ReadLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    TRawClient client(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    EXPECT_EQ(AskVersion(client, 2), "2.0");
    EXPECT_TRUE(WaitForLog(logFile, "versions served: LUMOX=2.0"));

    // A broken file first: refused, and the old version stays.
    folder.Write("server.ini", "[server]\nport = 0\nno-such-key = 1\n");
    ::kill(child.pid, SIGHUP);
    // Signals are handled some time after kill returns, so the test waits for the log line before
    // asking; otherwise the old version might be seen merely because the reload had not run yet.
    ASSERT_TRUE(WaitForLog(logFile, "reload refused"));
    EXPECT_EQ(AskVersion(client, 3), "2.0");

    folder.Write("server.ini", "[server]\nport = 0\n[versions]\nLUMOX = 2.1\n");
    ::kill(child.pid, SIGHUP);
    ASSERT_TRUE(WaitForLog(logFile, "reloaded: serving no files, open logins; versions LUMOX=2.1"));
    EXPECT_EQ(AskVersion(client, 4), "2.1");

    // Renamed before the signal, as logrotate does. The message about reopening must then appear
    // in a new file under the old name and not in the moved one, which the check on ".1" confirms.
    std::filesystem::rename(logFile, logFile + ".1");
    ::kill(child.pid, SIGUSR1);
    ASSERT_TRUE(WaitForLog(logFile, "log file reopened"));
    EXPECT_EQ(AskVersion(client, 5), "2.1");
    EXPECT_EQ(ReadWhole(logFile + ".1").find("log file reopened"), std::string::npos);

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    // Read after the child has ended, so its last line is already in the file and no polling is
    // needed.
    EXPECT_NE(ReadWhole(logFile).find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace ns::test

#endif
