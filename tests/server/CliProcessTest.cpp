// The command-line client's listen, answer and send as separate processes against the
// socket server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#ifdef NS_CLI_PROGRAM

namespace ns::test {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, which lets callers poll for output
// before the process has written it.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the client. The name is both the user and the stem of the output files, and out and
// err are paths, not contents. Runs of the same name share the files, so read one run's output
// before starting the next.
struct TCli {
    TCli(const TTempFolder& dir, const std::string& name, uint16_t port,
         std::vector<std::string> args)
        : out(dir.PathOf(name + ".out")), err(dir.PathOf(name + ".err")) {
        // The common options go before the command: {"answer", "42"} for bob becomes --port N
        // --user bob answer 42.
        args.insert(args.begin(), {"--port", std::to_string(port), "--user", name});
        process =
            std::make_unique<TChildProcess>(NS_CLI_PROGRAM, args, EnvironmentWith({}), out, err);
    }
    // The exit status, or -1 when it did not end in time.
    int Wait() {
        const auto status = process->WaitFor(30s);
        // Death by a signal gives -1 as well, so a test that expects one has to look at the raw
        // status.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    std::string out;
    std::string err;
    std::unique_ptr<TChildProcess> process;
};

TEST(CliProcessTest, ListenersAnswerersAndSendersInProcessesOfTheirOwn) {
    TTempFolder dir;
    TTestServer server(TestConfig());
    const uint16_t port = server.Port();
    std::vector<std::unique_ptr<TCli>> listeners;
    for (const char* name : {"l1", "l2", "l3"})
        listeners.push_back(std::make_unique<TCli>(
            dir, name, port, std::vector<std::string>{"listen", "--json", "--count", "2"}));
    TCli bob(dir, "bob", port, {"answer", "42", "--count", "1"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The three listeners and bob must have joined before anything is sent, or the broadcast would
    // miss some of them and the count printed below would be lower than 4.
    while (server.Server().Hub().MemberCount() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.Server().Hub().MemberCount(), 4u);

    TCli send(dir, "alice", port, {"send", "CHAT", "hello \"all\""});
    EXPECT_EQ(send.Wait(), 0) << ReadAll(send.err);
    // The receivers are l1, l2, l3 and bob; the sender is not counted.
    EXPECT_EQ(ReadAll(send.out), "4\n");
    TCli ask(dir, "alice", port, {"send", "#ASK", "@bob PRICE apples"});
    EXPECT_EQ(ask.Wait(), 0) << ReadAll(ask.err);
    EXPECT_EQ(ReadAll(ask.out), "42\n");
    EXPECT_EQ(bob.Wait(), 0) << ReadAll(bob.err);
    // The leading newline requires an earlier line in bob's output. The broadcast did not use up
    // his --count 1, for he still answered the question.
    EXPECT_NE(ReadAll(bob.out).find("\nWAMSG sender=alice command=PRICE data=apples\n"),
              std::string::npos)
        << ReadAll(bob.out);

    TCli unknown(dir, "alice", port, {"send", "#ASK", "@nobody PRICE apples"});
    EXPECT_EQ(unknown.Wait(), 5);
    EXPECT_NE(ReadAll(unknown.err).find("User not logged in: nobody"), std::string::npos);

    // The listeners end after two messages: CHAT was the first and BYE is the second, while the
    // questions to bob and nobody do not count for them.
    TCli last(dir, "alice", port, {"send", "BYE"});
    EXPECT_EQ(last.Wait(), 0) << ReadAll(last.err);
    for (auto& listener : listeners) {
        EXPECT_EQ(listener->Wait(), 0) << ReadAll(listener->err);
        const std::string lines = ReadAll(listener->out);
        // rfind with position 0 tests for a prefix. The text stops after the opening quote of
        // dataex, so its value is left open.
        EXPECT_EQ(lines.rfind("{\"type\":\"BROADCAST\",\"sender\":\"alice\",\"counter\":\"1\","
                              "\"command\":\"CHAT\",\"data\":\"hello \\\"all\\\"\",\"dataex\":\"",
                              0),
                  0u)
            << lines;
        EXPECT_NE(lines.find("\"command\":\"BYE\",\"data\":\"\""), std::string::npos) << lines;
    }
}

// What another user's checklock says of NAME, asked until it says `expected` (a closed link
// reaches the server a moment after its process ended) or 50 times.
std::string CheckLockUntil(const TTempFolder& dir, uint16_t port, const std::string& name,
                           const std::string& expected) {
    std::string said;
    for (int i = 0; i < 50 && said != expected; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        TCli check(dir, "bob", port, {"checklock", name});
        // The "failed: " prefix keeps an error from passing as an answer, and the last answer is
        // returned so that a failed comparison shows it.
        said = check.Wait() == 0 ? ReadAll(check.out) : "failed: " + ReadAll(check.err);
    }
    return said;
}

// A lock taken without --lock-id ends with the run, and ns-cli says so; --lock-id keeps it,
// --hold holds it until the user interrupts ns-cli. Lock times are answered in seconds, as
// they are given.
TEST(CliProcessTest, LockSaysHowLongItLasts) {
    TTempFolder dir;
    TTestServer server(TestConfig());
    const uint16_t port = server.Port();

    // The hour asked for is far longer than the test, so a free door afterwards comes from the end
    // of the run, not from expiry.
    TCli run(dir, "alice", port, {"lock", "door", "3600"});
    EXPECT_EQ(run.Wait(), 0) << ReadAll(run.err);
    EXPECT_EQ(ReadAll(run.err),
              "ns-cli: lock door: granted for 3600 s, but given back now that ns-cli ends (keep "
              "it with --lock-id ID, or hold it with --hold until Ctrl-C)\n");
    EXPECT_EQ(CheckLockUntil(dir, port, "door", "free\n"), "free\n");

    TCli kept(dir, "alice", port, {"--lock-id", "nightly", "lock", "door", "60"});
    EXPECT_EQ(kept.Wait(), 0) << ReadAll(kept.err);
    EXPECT_EQ(ReadAll(kept.err),
              "ns-cli: lock door: granted for 60 s to lock id nightly; it stays after ns-cli "
              "ends\n");
    EXPECT_EQ(CheckLockUntil(dir, port, "door", "locked\n"), "locked\n");
    // A new process can release the lock because it names the same lock id.
    TCli unlock(dir, "alice", port, {"--lock-id", "nightly", "unlock", "door"});
    EXPECT_EQ(unlock.Wait(), 0) << ReadAll(unlock.err);

    TCli held(dir, "alice", port, {"--hold", "lock", "door"});
    const std::string heldLine =
        "ns-cli: lock door: held with no expiry until ns-cli is interrupted (Ctrl-C)\n";
    // Up to 300 polls 100 ms apart, about 30 s. The signal must wait for this line, or it could
    // arrive before the lock is held.
    for (int i = 0; i < 300 && ReadAll(held.err) != heldLine; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(ReadAll(held.err), heldLine);
    EXPECT_EQ(CheckLockUntil(dir, port, "door", "locked\n"), "locked\n");
    ::kill(held.process->Pid(), SIGINT);
    const auto status = held.process->WaitFor(30s);
    ASSERT_TRUE(status);
    // The process must die of SIGINT itself, not exit with a code of its own.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
    EXPECT_EQ(CheckLockUntil(dir, port, "door", "free\n"), "free\n");

    // A second server with a limit of 10000 ms: the 60 s asked for exceed it, and the refusal
    // names the limit as 10 s.
    TTestServer strict([] {
        TServerConfig c = TestConfig();
        c.MaxLockTimeMs = 10000;
        return c;
    }());
    TCli refused(dir, "alice", strict.Port(), {"lock", "door", "60"});
    EXPECT_EQ(refused.Wait(), 5);
    EXPECT_EQ(ReadAll(refused.err),
              "ns-cli: lock door: refused by the server: the lock time may be at most 10 s\n");
}

}  // namespace
}  // namespace ns::test

#endif  // NS_CLI_PROGRAM
