// The command-line client's listen, answer and send as separate processes against the
// socket server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#ifdef NS_CLI_PROGRAM

namespace ns::test {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, just as an empty file does, so a child that
// never wrote its output shows up as a failed comparison and not as an error here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TCli {
    TCli(const TTempFolder& dir, const std::string& name, uint16_t port,
         std::vector<std::string> args)
        : out(dir.PathOf(name + ".out")), err(dir.PathOf(name + ".err")) {
        // The connection options go in front of the caller's arguments, so the child for "alice"
        // starts with --port N --user alice and the command word, such as send, follows them.
        args.insert(args.begin(), {"--port", std::to_string(port), "--user", name});
        process =
            std::make_unique<TChildProcess>(NS_CLI_PROGRAM, args, EnvironmentWith({}), out, err);
    }
    // The exit status, or -1 when it did not end in time.
    int Wait() {
        // A child ended by a signal also gives -1, because only a normal exit carries an exit
        // status.
        const auto status = process->WaitFor(30s);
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
    // Members are the three listeners and bob. Sending before they have all joined would make the
    // count that send prints, and the listeners' own counts, depend on timing.
    while (server.Server().Hub().MemberCount() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.Server().Hub().MemberCount(), 4u);

    TCli send(dir, "alice", port, {"send", "CHAT", "hello \"all\""});
    EXPECT_EQ(send.Wait(), 0) << ReadAll(send.err);
    // The 4 printed here equals the member count asserted above: l1, l2, l3 and bob.
    EXPECT_EQ(ReadAll(send.out), "4\n");
    TCli ask(dir, "alice", port, {"send", "#ASK", "@bob PRICE apples"});
    EXPECT_EQ(ask.Wait(), 0) << ReadAll(ask.err);
    EXPECT_EQ(ReadAll(ask.out), "42\n");
    // Bob was a member during the CHAT broadcast too, yet still answered the later question, so
    // his --count 1 was not used up by the broadcast.
    EXPECT_EQ(bob.Wait(), 0) << ReadAll(bob.err);
    EXPECT_NE(ReadAll(bob.out).find("\nWAMSG sender=alice command=PRICE data=apples\n"),
              std::string::npos)
        << ReadAll(bob.out);

    TCli unknown(dir, "alice", port, {"send", "#ASK", "@nobody PRICE apples"});
    EXPECT_EQ(unknown.Wait(), 5);
    EXPECT_NE(ReadAll(unknown.err).find("User not logged in: nobody"), std::string::npos);

    // This is the second broadcast, which completes the listeners' --count 2 and lets them exit.
    // The questions in between must not count, or BYE would be missing from their output.
    TCli last(dir, "alice", port, {"send", "BYE"});
    EXPECT_EQ(last.Wait(), 0) << ReadAll(last.err);
    for (auto& listener : listeners) {
        EXPECT_EQ(listener->Wait(), 0) << ReadAll(listener->err);
        const std::string lines = ReadAll(listener->out);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The dataex value is left open.
        EXPECT_EQ(lines.rfind("{\"type\":\"BROADCAST\",\"sender\":\"alice\",\"counter\":\"1\","
                              "\"command\":\"CHAT\",\"data\":\"hello \\\"all\\\"\",\"dataex\":\"",
                              0),
                  0u)
            << lines;
        EXPECT_NE(lines.find("\"command\":\"BYE\",\"data\":\"\""), std::string::npos) << lines;
    }
}

}  // namespace
}  // namespace ns::test

#endif  // NS_CLI_PROGRAM
