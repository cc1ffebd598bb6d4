// The command-line client run for real against the scriptable peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/NsParams.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LockedList.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// ExitStatus stays -1 when the program did not start, did not end in time or was killed by a
// signal. A real exit status lies between 0 and 255, so no expected code can match it by accident.
struct TRun {
    int ExitStatus = -1;
    std::string Out;
    std::string Err;
};

// Runs ns-cli with args; with a launcher, runs launcher[0] with the rest of launcher instead.
TRun RunCli(const std::vector<std::string>& args, const test::TTempDir& dir,
            const std::vector<std::string>& launcher = {}) {
    // With a launcher, args is not used at all: the caller must put the whole ns-cli command into
    // the launcher's own arguments.
    const std::string program = launcher.empty() ? NS_CLI_BINARY : launcher.front();
    const std::vector<std::string> programArgs =
        launcher.empty() ? args : std::vector<std::string>(launcher.begin() + 1, launcher.end());
    test::TChildProcess fetch(program, programArgs, test::EnvironmentWith({}), dir.File("out.txt"),
                              dir.File("err.txt"));
    TRun run;
    if (!fetch.Started()) return run;
    // The limit turns a client that hangs into a failed test. What it had written by then is still
    // read below, which helps to explain the failure.
    std::optional<int> status = fetch.WaitFor(60s);
    if (status && WIFEXITED(*status)) run.ExitStatus = WEXITSTATUS(*status);
    // The two capture files have fixed names in dir, so a test that lists the folder must expect
    // them, and a second run in the same folder uses the same names.
    run.Out = test::ReadFile(dir.File("out.txt"));
    run.Err = test::ReadFile(dir.File("err.txt"));
    return run;
}

// A file server that announces `announced` bytes and then answers every FLE_NEXT with a full
// block, for ever.
class TEndlessFile {
public:
    explicit TEndlessFile(int32_t announced) : announced_(announced) {}
    void operator()(test::TPeerLink& link, TmList& message) {
        // The login and whatever else is not a file request just succeeds, so that the client gets
        // as far as the download.
        if (message.GetString("TYPE", "") != "#FILESERV") return test::ReplyOk(link, message);
        const std::string command = message.GetString("COMMAND", "");
        auto reply = test::MakeReply(message, true);
        // The commands are checked one by one and add their field to a reply that already says
        // success; a file command not named here gets that bare success.
        if (command == "FLE_OPEN") reply->SetString("FLE_ALIAS", "A1");
        if (command == "FLE_SIZE") reply->SetInteger("FLE_SIZE", announced_);
        if (command == "FLE_POS") reply->SetInteger("DATA", 0);
        if (command == "FLE_NEXT") {
            // The block is always as long as the client asked for, so a short block never tells it
            // to stop: only the announced size can.
            const int32_t asked = message.GetInteger("FLE_PSIZE", 0);
            Nexts.fetch_add(1);
            reply->SetInteger("FLE_PSIZE", asked);
            TMemoryStream block;
            block.SetSize(asked);
            reply->SetStream("DATA", block);
        }
        link.SendList(*reply);
    }
    // Atomic because RunCli blocks the test's thread until the client ends, so the handler has to
    // run on another one.
    std::atomic<int> Nexts{0};

private:
    int32_t announced_;
};

// A server that would send full blocks for ever fills no more than it announced: no block is
// asked past the announced size.
TEST(NsCliTest, StopsAtTheAnnouncedSizeWhenTheServerWouldSendMore) {
    // Declared before the peer, so it is destroyed after it: the peer's handler holds a reference
    // to it.
    TEndlessFile file(100000);
    test::TRequestPeer peer;
    peer.SetHandler([&file](test::TPeerLink& link, TmList& message) { file(link, message); });
    test::TTempDir dir;
    const TRun run = RunCli({"--port", std::to_string(peer.Port()), "--output", dir.File("got"),
                             "--quiet", "--block-size", "8192", "get", "LUMOX.EXE"},
                            dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    // Twelve whole blocks and the 1696 bytes left.
    EXPECT_EQ(std::filesystem::file_size(dir.File("got")), 100000u);
    // A thirteenth block of full size would bring 106496 bytes, and a fourteenth request would
    // mean that the client had not stopped at the announced size.
    EXPECT_EQ(file.Nexts.load(), 13);
    EXPECT_FALSE(std::filesystem::exists(dir.File("got.part")));
}

// A copy that ends short of the announced size fails, and leaves what came in the partial
// file only: the target is not touched.
TEST(NsCliTest, FailsWhenTheCopyEndsShortOfTheAnnouncedSize) {
    test::TFileServeScript file(std::vector<uint8_t>(1000, 'y'));
    test::TRequestPeer peer;
    // Only the answer about the size is forged, as 5000; the other messages go to the script,
    // which has 1000 bytes to give.
    peer.SetHandler([&file](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") != "FLE_SIZE") return file(link, message);
        auto reply = test::MakeReply(message, true);
        reply->SetInteger("FLE_SIZE", 5000);
        link.SendList(*reply);
    });
    test::TTempDir dir;
    // An older file is put in place first, so the test can tell "not touched" from "never
    // created".
    test::WriteFile(dir.File("got"), "old");
    const TRun run = RunCli({"--port", std::to_string(peer.Port()), "--output", dir.File("got"),
                             "--quiet", "get", "LUMOX.EXE"},
                            dir);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Err, "ns-cli: get LUMOX.EXE: incomplete download: received 1000 of 5000 bytes\n");
    EXPECT_EQ(test::ReadFile(dir.File("got")), "old");
    EXPECT_EQ(test::ReadFile(dir.File("got.part")), std::string(1000, 'y'));
}

TEST(NsCliTest, PrintsTheServersVersionWithoutItsControlCharacters) {
    test::TRequestPeer peer;
    peer.SetHandler([](test::TPeerLink& link, TmList& message) {
        // The text holds terminal sequences that set the window title and clear the screen. Each
        // control byte must come out as four visible characters, such as \x1B, while the printable
        // rest passes unchanged.
        test::ReplyVersion(link, message, Variant(std::string("2.0\x1B]0;owned\x07\x1B[2J")));
    });
    test::TTempDir dir;
    const TRun run = RunCli({"--port", std::to_string(peer.Port()), "version", "LUMOX"}, dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(run.Out, "2.0\\x1B]0;owned\\x07\\x1B[2J\n");
}

TEST(NsCliTest, WritesTheFileToStdoutWithADash) {
    // The zero byte and the line feed in the middle show that the output is raw bytes, neither cut
    // at a terminator nor converted as text.
    const std::vector<uint8_t> content = {'a', 'b', 0, 'c', '\n', 'd'};
    test::TFileServeScript file(content);
    test::TRequestPeer peer;
    peer.SetHandler(file.Handler());
    test::TTempDir dir;
    const TRun run =
        RunCli({"--port", std::to_string(peer.Port()), "--quiet", "get", "-o", "-", "X.BIN"}, dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    // An exact comparison, so no message or summary may be mixed into standard output, where the
    // file's bytes go.
    EXPECT_EQ(run.Out, std::string(content.begin(), content.end()));
}

// Every exit code of the documented table, each with the one line a user reads: what
// failed, where, why and where to look; the engine's own text only with --verbose. Nothing
// is left behind by a failure.
TEST(NsCliTest, ExitCodesTellTheKindOfFailure) {
    // A peer is started only to get a port from it and is destroyed at once, so that nothing
    // listens on that port when the client tries it.
    int closedPort = 0;
    {
        test::TRequestPeer gone;
        closedPort = gone.Port();
    }
    // The version command needs a SERVER_VERSION in its answer, so BOEXEC gets the version reply
    // and the rest a plain success.
    const test::TPeerHandler answerAll = [](test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") == "BOEXEC") return test::ReplyVersion(link, message);
        test::ReplyOk(link, message);
    };
    // Refuses whatever comes; the login is the first message, so the client never gets to its
    // command.
    const test::TPeerHandler refuseLogin = [](test::TPeerLink& link, TmList& message) {
        test::ReplyRefused(link, message, 2, "Login failed");
    };
    // Lets the login through, so that the refusal hits the command itself. Two different server
    // codes, 22 and 10, must both end in exit status 5.
    const test::TPeerHandler refuseAll = [](test::TPeerLink& link, TmList& message) {
        const std::string type = message.GetString("TYPE", "");
        if (type == "LOGIN") return test::ReplyOk(link, message);
        if (type == "#FILESERV") return test::ReplyRefused(link, message, 22, "File not found: X");
        test::ReplyRefused(link, message, 10, "Unknown business object: X");
    };
    // Answers the login and nothing after it, so that the time runs out on the request; the next
    // handler is silent from the start, so there it runs out on the login.
    const test::TPeerHandler silent = [](test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") == "LOGIN") test::ReplyOk(link, message);
    };
    const test::TPeerHandler mute = [](test::TPeerLink&, TmList&) {};
    // The link is cut only after a good login, which makes it a lost connection and not a failed
    // one.
    const test::TPeerHandler hangUp = [](test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") == "LOGIN") return test::ReplyOk(link, message);
        link.Close();
    };
    // Rows with status 2 are mistakes on the command line. They get a peer that would refuse the
    // command, so a client that went on to ask would end with another status.
    struct Case {
        const char* name;
        const test::TPeerHandler* peer;  // null: nothing listens
        std::vector<std::string> args;
        int exitStatus;
        std::string err;  // "PORT" stands for the port used
    } const cases[] = {
        {"done", &answerAll, {"version", "LUMOX"}, 0, ""},
        {"local file",
         &answerAll,
         {"-o", "/nonexistent/dir/got", "get", "X"},
         1,
         "ns-cli: get X: "},
        {"no command", &refuseAll, {}, 2, "ns-cli: name a command\nTry 'ns-cli --help'.\n"},
        {"unknown option",
         &refuseAll,
         {"-V"},
         2,
         "ns-cli: unknown option '-V'\nTry 'ns-cli --help'.\n"},
        {"unknown command",
         &refuseAll,
         {"fetch", "x"},
         2,
         "ns-cli: unknown command 'fetch'\nTry 'ns-cli --help'.\n"},
        {"missing argument",
         &refuseAll,
         {"send"},
         2,
         "ns-cli: send: wrong number of arguments\nTry 'ns-cli --help'.\n"},
        {"nothing listens",
         nullptr,
         {"version", "LUMOX"},
         3,
         "ns-cli: cannot connect to 127.0.0.1:PORT: connection refused (is request-server "
         "running there? see --host, --port)\n"},
        {"nothing listens, verbose",
         nullptr,
         {"-v", "version", "LUMOX"},
         3,
         "ns-cli: cannot connect to 127.0.0.1:PORT: connection refused (is request-server "
         "running there? see --host, --port)\n"
         "ns-cli: engine: RazIreruv: Can not open connection\n"
         "ns-cli: engine: Failed to connect server(SetConnected)\n"},
        {"link lost",
         &hangUp,
         {"exec", "X"},
         3,
         "ns-cli: exec X: the connection to 127.0.0.1:PORT was lost\n"},
        {"login refused",
         &refuseLogin,
         {"--user", "bob", "version", "LUMOX"},
         4,
         "ns-cli: cannot log in to 127.0.0.1:PORT as 'bob': Login failed (see --user, "
         "--password-stdin)\n"},
        {"server refuses",
         &refuseAll,
         {"exec", "X", "A=1"},
         5,
         "ns-cli: exec X: refused by the server: Unknown business object: X\n"},
        {"missing file",
         &refuseAll,
         {"get", "X"},
         5,
         "ns-cli: get X: refused by the server: File not found: X\n"},
        {"login unanswered",
         &mute,
         {"--timeout", "1", "version", "LUMOX"},
         6,
         "ns-cli: cannot log in to 127.0.0.1:PORT: no answer within 1 s (is a request server "
         "listening there? see --timeout)\n"},
        {"request unanswered",
         &silent,
         {"--timeout", "1", "send", "CHAT", "hi"},
         6,
         "ns-cli: send CHAT: no answer from 127.0.0.1:PORT within 1 s (see --timeout)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TRequestPeer peer;
        if (c.peer) peer.SetHandler(*c.peer);
        // A row without a handler gets the port that was closed above, although a peer is created
        // in that round too.
        const std::string port = std::to_string(c.peer ? peer.Port() : closedPort);
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::TTempDir dir;
        const TRun run = RunCli(args, dir);
        EXPECT_EQ(run.ExitStatus, c.exitStatus) << run.Err;
        std::string err = c.err;
        // The search is case-sensitive, so the "--port" in the hints stays as it is. Digits
        // replace the word, so each round removes one match and the loop ends.
        for (size_t at; (at = err.find("PORT")) != std::string::npos;) err.replace(at, 4, port);
        // Status 1 is the local failure, whose message goes on after the expected beginning, so
        // only that beginning is compared.
        if (c.exitStatus == 1)
            EXPECT_TRUE(run.Err.starts_with(err)) << run.Err;
        else
            EXPECT_EQ(run.Err, err);
        // Only the two capture files of RunCli may be in the folder, with no partial download
        // beside them.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Folder()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"err.txt", "out.txt"}));
    }
}

// On a terminal a large download shows a bar that ends at 100%; piped, stderr keeps only the
// summary. The terminal is a pseudo-terminal from script(1).
TEST(NsCliTest, ShowsAProgressBarOnATerminalOnly) {
    // 3145728 bytes in blocks of 65536 make 48 steps, and after 24 of them the bar stands at
    // exactly 50%.
    const std::vector<uint8_t> content(3 << 20, 'x');
    test::TFileServeScript file(content);
    test::TRequestPeer peer;
    peer.SetHandler(file.Handler());
    test::TTempDir dir;
    const std::string port = std::to_string(peer.Port());

    // Built as a single string because script hands it to a shell; the folder's path is not quoted
    // and so must contain no blanks.
    const std::string command = std::string(NS_CLI_BINARY) + " --port " + port + " -o " +
                                dir.File("tty.bin") + " --block-size 65536 get BIG.BIN";
    // With -e script returns the exit status of the command, without which a failed download would
    // look like success. Its own record of the session goes to /dev/null.
    const TRun onTerminal = RunCli({}, dir, {"/usr/bin/script", "-qefc", command, "/dev/null"});
    ASSERT_EQ(onTerminal.ExitStatus, 0) << onTerminal.Out << onTerminal.Err;
    EXPECT_NE(onTerminal.Out.find("[" + std::string(40, '#') + "] 100% 3145728/3145728"),
              std::string::npos)
        << onTerminal.Out;
    // The percentage is padded to three places, so there are two blanks between the bracket and
    // 50.
    EXPECT_NE(onTerminal.Out.find("] " + std::string(" 50%")), std::string::npos)
        << "the bar moves: " << onTerminal.Out;
    EXPECT_EQ(std::filesystem::file_size(dir.File("tty.bin")), content.size());

    const TRun piped = RunCli(
        {"--port", port, "-o", dir.File("pipe.bin"), "--block-size", "65536", "get", "BIG.BIN"},
        dir);
    ASSERT_EQ(piped.ExitStatus, 0) << piped.Err;
    // The bar is drawn with '#', so a single one in the piped output would mean that a bar was
    // shown.
    EXPECT_EQ(piped.Err.find('#'), std::string::npos) << piped.Err;
    EXPECT_NE(piped.Err.find("3145728 bytes"), std::string::npos) << piped.Err;
}

// The server's services from the command line: what each prints, and the exit code of each
// kind of answer. The peer grants the lock "door" and refuses "taken"; it answers a plain
// "no" for "plain".
TEST(NsCliTest, LockUniqueIdAndTableCommands) {
    test::TRequestPeer peer;
    // The reply is prepared as a success, and a granted lock, an unlock or a check sends it
    // unchanged.
    peer.SetHandler([](test::TPeerLink& link, TmList& m) {
        const std::string type = m.GetString("TYPE", "");
        const std::string name = m.GetString("DATA", "");
        auto reply = test::MakeReply(m, true);
        if (type == "LOCK" || type == "UNLOCK" || type == "CHKLOCK") {
            // Two kinds of refusal: "taken" has a code and a text, which the client passes on;
            // "plain" has -1 and no text, which it words by command, as not granted, not held or
            // free.
            if (name == "taken") return test::ReplyRefused(link, m, 4, "Lock held by another");
            if (name == "plain") return test::ReplyRefused(link, m, -1, "");
        } else if (type == "UNIQUEID") {
            // Starting from 2 to the power of 40, which is 1099511627776, the answer doesn't fit
            // in 32 bits. With no increment given the client is expected to send 1, giving ...777;
            // with 100 the result ends in 876. For EMPTY the number is left out of the reply.
            if (m.GetString("FIELD", "") != "EMPTY")
                reply->SetInt64("DATA", (int64_t{1} << 40) + m.GetInteger("IDINC", 0));
        } else if (type == "TBLNAMES") {
            // The names come with mixed line ends, and the client must print each on a line of its
            // own without the carriage return. The system table's name carries an escape byte,
            // which must be printed in visible form.
            reply->SetString("DATA", m.GetBoolean("SYSTBL", false) ? "Orders\r\nItems\nsys\x1B[2J"
                                                                   : "Orders\r\nItems\n");
        }
        link.SendList(*reply);
    });
    // Seconds travel as milliseconds in a 32-bit number: 2147483 gives 2147483000, which fits,
    // while 2147484 would give 2147484000, above the largest value 2147483647. That one must be
    // refused as a usage error.
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        const char* out;
        const char* errorPart;
    } const cases[] = {
        {{"lock", "door", "30"}, 0, "", ""},
        {{"lock", "door", "-1"}, 0, "", ""},
        {{"lock", "taken"}, 5, "", "Lock held by another"},
        {{"lock", "plain"}, 5, "", "lock plain: not granted"},
        {{"lock", "door", "2147484"}, 2, "", "lock SECONDS: expected a number from -1 to 2147483"},
        {{"unlock", "door"}, 0, "", ""},
        {{"unlock", "plain"}, 5, "", "unlock plain: not held"},
        {{"unlock", "door", "5"}, 2, "", "unlock: wrong number of arguments"},
        {{"checklock", "door"}, 0, "locked\n", ""},
        {{"checklock", "plain"}, 0, "free\n", ""},
        {{"checklock", "taken"}, 5, "", "Lock held by another"},
        {{"unique-id", "INVOICE"}, 0, "1099511627777\n", ""},
        {{"unique-id", "INVOICE", "100"}, 0, "1099511627876\n", ""},
        {{"unique-id", "EMPTY"}, 1, "", "the server sent no number"},
        {{"unique-id", "INVOICE", "0"}, 2, "", "unique-id INC: expected a number from 1"},
        {{"tables"}, 0, "Orders\nItems\n", ""},
        {{"--system", "tables"}, 0, "Orders\nItems\nsys\\x1B[2J\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--port", std::to_string(peer.Port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        test::TTempDir dir;
        const TRun run = RunCli(args, dir);
        EXPECT_EQ(run.ExitStatus, c.exitStatus) << run.Err;
        EXPECT_EQ(run.Out, c.out);
        // An empty errorPart is found in any text, so those rows don't check standard error.
        EXPECT_NE(run.Err.find(c.errorPart), std::string::npos) << run.Err;
    }
}

// --lock-id goes with the login, so that the server keeps the run's locks after it ends.
TEST(NsCliTest, LockIdTravelsWithTheLogin) {
    // No handler is set: the peer's own answers are enough for a login and a lock to succeed.
    test::TRequestPeer peer;
    test::TTempDir dir;
    const TRun run = RunCli(
        {"--port", std::to_string(peer.Port()), "--lock-id", "nightly", "lock", "door", "60"}, dir);
    ASSERT_EQ(run.ExitStatus, 0) << run.Err;
    ASSERT_TRUE(peer.WaitForMessages(2));
    // Message 0 is the login and message 1 the lock. The identity belongs to the first, the time
    // to the second, where 60 seconds have become 60000 milliseconds.
    EXPECT_EQ(peer.Message(0)->GetString("LOCKID", ""), "nightly");
    EXPECT_EQ(peer.Message(1)->GetInteger("LOCKTIME", 0), 60000);
}

// The forms of the command line that name the server: short options, --opt=value and
// HOST:PORT, in any order around the command.
TEST(NsCliTest, NamesTheServerInEveryForm) {
    test::TRequestPeer peer;
    peer.SetHandler([](test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") == "BOEXEC") return test::ReplyVersion(link, message);
        test::ReplyOk(link, message);
    });
    const std::string port = std::to_string(peer.Port());
    // In "-qp" the port is the value of the last letter, and there the options follow the command.
    // In the last row port 1 is given first and must give way to the port inside HOST:PORT.
    const std::vector<std::vector<std::string>> forms = {
        {"-p", port, "version", "LUMOX"},
        {"-p" + port, "-q", "version", "LUMOX"},
        {"--port=" + port, "version", "LUMOX"},
        {"-H", "127.0.0.1:" + port, "version", "LUMOX"},
        {"--host=127.0.0.1:" + port, "version", "LUMOX"},
        {"version", "LUMOX", "--host", "127.0.0.1", "-qp", port},
        {"-p", "1", "-H", "127.0.0.1:" + port, "version", "LUMOX"},  // the later one wins
    };
    for (const auto& args : forms) {
        std::string trace;
        for (const auto& a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        test::TTempDir dir;
        const TRun run = RunCli(args, dir);
        EXPECT_EQ(run.ExitStatus, 0) << run.Err;
        // "2.0" is what ReplyVersion sends by default, so seeing it proves that the client reached
        // this peer.
        EXPECT_EQ(run.Out, "2.0\n");
    }
    test::TTempDir dir;
    // A service name is not accepted as a port. The message speaks of the PORT part of --host, not
    // of an option --port that the user never typed.
    const TRun bad = RunCli({"-H", "127.0.0.1:http", "version", "LUMOX"}, dir);
    EXPECT_EQ(bad.ExitStatus, 2);
    EXPECT_EQ(bad.Err,
              "ns-cli: --host PORT: expected a number from 1 to 65535, got 'http'\n"
              "Try 'ns-cli --help'.\n");
}

// --hold renews a lock with a time at half that time, and tells when the link goes: then the
// lock is no longer held.
TEST(NsCliTest, HoldRenewsTheLockUntilTheLinkGoes) {
    test::TRequestPeer peer;
    test::TTempDir dir;
    // RunCli would wait for the end, but a holding client doesn't end by itself; the test has to
    // act while it runs.
    test::TChildProcess hold(NS_CLI_BINARY,
                             {"-p", std::to_string(peer.Port()), "--hold", "lock", "door", "1"},
                             test::EnvironmentWith({}), dir.File("out.txt"), dir.File("err.txt"));
    ASSERT_TRUE(hold.Started());
    // The login, the lock, and two renewals.
    ASSERT_TRUE(peer.WaitForMessages(4, 30000));
    // Message 0 is the login, so the count starts at 1. A renewal is the same LOCK message as the
    // first request, with the same name and the full time, here 1000 ms sent again after about
    // 500.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(peer.Message(i)->GetString("TYPE", ""), "LOCK");
        EXPECT_EQ(peer.Message(i)->GetString("DATA", ""), "door");
        EXPECT_EQ(peer.Message(i)->GetInteger("LOCKTIME", 0), 1000);
    }
    // The cut comes while the client is holding, so it must end by itself with 3, the status for a
    // lost connection.
    peer.DropClients();
    const std::optional<int> status = hold.WaitFor(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(test::ReadFile(dir.File("err.txt")),
              "ns-cli: lock door: held for 1 s, renewed until ns-cli is interrupted (Ctrl-C)\n"
              "ns-cli: lock door: the connection to 127.0.0.1:" +
                  std::to_string(peer.Port()) + " was lost; the lock is no longer held\n");
}

// A run of ns-cli on a pseudo-terminal: what the terminal showed, and the exit status.
struct TTerminalRun {
    // Holds what came from the terminal, so echoed typing would be in it as well as the program's
    // own output.
    std::string Screen;
    int ExitStatus = -1;
};

// Reads the terminal until `until` shows (or the program ends, or 30 s pass).
bool ReadUntil(int master, std::string& screen, const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // An empty `until` never counts as found: the loop then runs to the end of the program's
    // output.
    while (until.empty() || screen.find(until) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd ready{master, POLLIN, 0};
        // Waits at most 100 ms at a time, so the deadline above is checked again even when the
        // terminal stays silent.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // Reading the master side fails once the program's side is closed. That is the wanted end
        // when reading to the end, and a failure when a prompt was still awaited.
        if (n <= 0) return until.empty();  // the program ended and closed the terminal
        screen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Starts ns-cli with args on a new pseudo-terminal, types `typed` once `prompt` shows.
TTerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                           const std::string& typed) {
    TTerminalRun run;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program
    // itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The program's side can be opened only after it has been granted and unlocked, so both calls
    // come before the child is started.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string slave = ::ptsname(master);
    test::TProcess child(NS_CLI_BINARY, args, test::TProcessOptions().OnTerminal(slave));
    // Nothing is typed before the prompt shows: earlier input could arrive while the terminal
    // still echoes and would appear on the screen.
    if (ReadUntil(master, run.Screen, prompt)) {
        const ssize_t written = ::write(master, typed.data(), typed.size());
        (void)written;
        // Reads on until the program closes the terminal, so the screen also holds the output that
        // follows the typed answer.
        ReadUntil(master, run.Screen, "");
    }
    child.Kill();  // a no-op once it ended by itself
    // The zero wait only picks up a status that is already there. A child that had to be killed
    // didn't exit normally, and its ExitStatus stays -1.
    if (const auto status = child.WaitFor(std::chrono::seconds(0)); status && WIFEXITED(*status))
        run.ExitStatus = WEXITSTATUS(*status);
    ::close(master);
    return run;
}

// On a terminal --password-stdin asks for the password and does not show it; the login
// carries it as typed.
TEST(NsCliTest, PromptsForThePasswordWithoutEchoOnATerminal) {
    test::TRequestPeer peer;
    peer.SetHandler([](test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") == "BOEXEC") return test::ReplyVersion(link, message);
        test::ReplyOk(link, message);
    });
    const TTerminalRun run = RunOnTerminal(
        {"-p", std::to_string(peer.Port()), "-u", "bob", "--password-stdin", "version", "LUMOX"},
        "Password: ", "s3cret-Pw\n");
    EXPECT_EQ(run.ExitStatus, 0) << run.Screen;
    EXPECT_NE(run.Screen.find("Password: "), std::string::npos) << run.Screen;
    // Only the first part of the password is searched for, so an echo that was cut short would be
    // found as well.
    EXPECT_EQ(run.Screen.find("s3cret"), std::string::npos) << run.Screen;
    EXPECT_NE(run.Screen.find("2.0"), std::string::npos) << run.Screen;
    ASSERT_TRUE(peer.WaitForMessages(1));
    // The newline that ended the typing must not be part of the password that is sent.
    EXPECT_EQ(peer.Message(0)->GetString("PASSWORD", ""), "s3cret-Pw");
}

}  // namespace
}  // namespace ns

namespace ns {
namespace {

// Gives 7, 38, 69 and so on, wrapping at 256. The sequence repeats every 256 bytes, so bytes lost
// or moved by any other distance change the content.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

// By default takes everything from `from` on. `from` must not exceed the size, because the
// unsigned subtraction would wrap round; a larger count is cut to what is left.
std::string Text(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX) {
    count = std::min(count, bytes.size() - from);
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Serves content; after `blocks` FLE_NEXTs it cuts the link, or (stall) stops answering and
// says so.
class TInterruptingFile {
public:
    TInterruptingFile(std::vector<uint8_t> content, int blocks, bool stall)
        : script_(std::move(content)), blocks_(blocks), stall_(stall) {}
    void operator()(test::TPeerLink& link, TmList& message) {
        // With blocks set to 3 the first three requests are served and the fourth meets the cut or
        // the silence.
        if (message.GetString("COMMAND", "") == "FLE_NEXT" && script_.Nexts.load() >= blocks_) {
            if (!stall_) return link.Close();
            // Set only when a request is left without an answer, so the test knows that the client
            // is in the middle of the download when it sends the signal.
            Stalled.store(true);
            return;
        }
        script_(link, message);
    }
    std::atomic<bool> Stalled{false};

private:
    test::TFileServeScript script_;
    int blocks_;
    bool stall_;
};

struct TInterruptCase {
    const char* Name;
    bool Stall;  // true: Ctrl-C while the server is silent; false: the link is lost
};

// GoogleTest finds this by the argument's type and prints the case by name instead of as raw
// bytes.
void PrintTo(const TInterruptCase& c, std::ostream* os) {
    *os << c.Name;
}

class NsCliInterruptTest : public testing::TestWithParam<TInterruptCase> {};

// An interrupted get leaves the file it would replace exactly as it was and the bytes so far
// in FILE.part; --continue asks only for the rest, from where they end, and puts the whole
// file in place.
TEST_P(NsCliInterruptTest, LeavesTheTargetAloneAndContinueFinishesTheFile) {
    const TInterruptCase& c = GetParam();
    // 82020 bytes: ten blocks of 8192 and a last one of 100, so an interruption after three leaves
    // both whole blocks and a short one to fetch.
    const std::vector<uint8_t> content = Pattern(10 * 8192 + 100);
    test::TTempDir dir;
    const std::string target = dir.File("client.bin");
    test::WriteFile(target, "old client");
    {
        // The cutting server lives only in this block, so the second run can meet nothing but the
        // complete one. It is declared before its peer and therefore outlives it.
        TInterruptingFile cut(content, 3, c.Stall);
        test::TRequestPeer peer;
        peer.SetHandler([&cut](test::TPeerLink& link, TmList& message) { cut(link, message); });
        test::TChildProcess get(NS_CLI_BINARY,
                                {"--port", std::to_string(peer.Port()), "--block-size", "8192",
                                 "-o", target, "get", "CLIENT.BIN"},
                                test::EnvironmentWith({}), dir.File("out.txt"),
                                dir.File("err.txt"));
        ASSERT_TRUE(get.Started());
        if (c.Stall) {
            // Waits at most ten seconds, 1000 times 10 ms; sent earlier, the signal could hit the
            // client before the three blocks had arrived.
            for (int i = 0; i < 1000 && !cut.Stalled.load(); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(cut.Stalled.load());
            ::kill(get.Pid(), SIGINT);
        }
        const std::optional<int> status = get.WaitFor(60s);
        ASSERT_TRUE(status);
        if (c.Stall) {
            // The client must die of the signal itself, not exit with a code, so that a shell can
            // see it was interrupted.
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
        } else {
            ASSERT_TRUE(WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 3);
            EXPECT_EQ(test::ReadFile(dir.File("err.txt")),
                      "ns-cli: get CLIENT.BIN: the connection to 127.0.0.1:" +
                          std::to_string(peer.Port()) + " was lost\n");
        }
    }
    EXPECT_EQ(test::ReadFile(target), "old client");
    // Exactly the three blocks served, 24576 bytes, must be in the partial file; the resumed run
    // builds on them.
    EXPECT_EQ(test::ReadFile(target + ".part"), Text(content, 0, 3 * 8192));

    test::TFileServeScript whole(content);
    // Filled by the handler while the test's thread waits in RunCli, hence a list with a lock.
    test::TLockedList<int32_t> positions;
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") == "FLE_POS")
            positions.Add(message.GetInteger("DATA", -1));
        whole(link, message);
    });
    const TRun resumed = RunCli({"--port", std::to_string(peer.Port()), "--block-size", "8192",
                                 "--continue", "--quiet", "-o", target, "get", "CLIENT.BIN"},
                                dir);
    EXPECT_EQ(resumed.ExitStatus, 0) << resumed.Err;
    EXPECT_EQ(test::ReadFile(target), Text(content));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    // One positioning only, at 24576: the client neither starts at 0 nor asks twice.
    EXPECT_EQ(positions.Values(), std::vector<int32_t>{3 * 8192});
    // 82020 less 24576 leaves 57444 bytes, which is 7 times 8192 plus 100.
    EXPECT_EQ(whole.Nexts.load(), 8);  // the 7 blocks and the 100 bytes left
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NsCliInterruptTest,
                         testing::Values(TInterruptCase{"LinkLost", false},
                                         TInterruptCase{"CtrlC", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Without --continue a partial file left is not trusted: the get starts from the first byte.
TEST(NsCliTest, GetWithoutContinueStartsOver) {
    const std::vector<uint8_t> content = Pattern(20000);
    test::TTempDir dir;
    const std::string target = dir.File("f.bin");
    // If the client resumed from these bytes, they would stand at the start of the target and the
    // comparison with the content would fail.
    test::WriteFile(target + ".part", "stale bytes of something else");
    test::TFileServeScript file(content);
    test::TRequestPeer peer;
    peer.SetHandler(file.Handler());
    const TRun run = RunCli(
        {"--port", std::to_string(peer.Port()), "--quiet", "-o", target, "get", "F.BIN"}, dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(test::ReadFile(target), Text(content));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

// A pipe or a device named as the output (a FIFO here, /dev/null in the benchmarks) is
// written into: a part file renamed over it would replace it with a plain file.
TEST(NsCliTest, GetIntoAPipeWritesThroughItAndLeavesItAPipe) {
    // More than a pipe holds by default on Linux, 65536 bytes, so ns-cli can finish only while the
    // reader keeps draining.
    const std::vector<uint8_t> content = Pattern(300000);
    test::TTempDir dir;
    const std::string target = dir.File("pipe");
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // Opened without waiting for a writer, and drained until ns-cli has ended: a pipe
    // that was replaced leaves the reader with nothing, never stuck.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> ended{false};
    std::string drained;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            // Read before the pipe is: if the client ends between the two, one more round picks up
            // what it wrote last. In the opposite order those bytes could be lost.
            const bool last = ended.load();
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                drained.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Reached only when the read brought nothing, so the loop ends with the pipe empty and
            // the client already gone.
            if (last) break;
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, 10);
            if (n == 0) std::this_thread::sleep_for(1ms);  // no writer yet, or none any more
        }
    });
    test::TFileServeScript file(content);
    test::TRequestPeer peer;
    peer.SetHandler(file.Handler());
    const TRun run = RunCli({"--port", std::to_string(peer.Port()), "--quiet", "--block-size",
                             "65536", "-o", target, "get", "F.BIN"},
                            dir);
    // Set after the client has ended; the join then makes `drained` complete before it is examined
    // and the descriptor is closed.
    ended = true;
    reader.join();
    ::close(fd);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(drained.size(), content.size());
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print 300000 bytes twice.
    EXPECT_TRUE(drained == Text(content));
    EXPECT_TRUE(std::filesystem::is_fifo(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

struct TBlockCase {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<int32_t> Asked;  // FLE_PSIZE of each FLE_NEXT
};

void PrintTo(const TBlockCase& c, std::ostream* os) {
    *os << c.Name;
}

class NsCliBlockSizeTest : public testing::TestWithParam<TBlockCase> {};

// The default block is the server's default limit, 1 MiB; a server that sends less per read
// sets the block size from then on, whatever was asked for.
TEST_P(NsCliBlockSizeTest, FollowsTheServersBlockLimit) {
    const TBlockCase& c = GetParam();
    // The limit that the peer below enforces; the block sizes expected in the cases are worked out
    // from this value.
    constexpr int32_t kLimit = 65536;
    const std::vector<uint8_t> content = Pattern(3 * kLimit + 10);
    test::TFileServeScript file(content);
    test::TLockedList<int32_t> asked;
    test::TRequestPeer peer;
    peer.SetHandler([&](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") == "FLE_NEXT") {
            const int32_t wanted = message.GetInteger("FLE_PSIZE", 0);
            asked.Add(wanted);
            // The request is lowered before the script sees it, so the script answers with at most
            // 65536 bytes, while the list keeps what the client really asked for.
            message.SetInteger("FLE_PSIZE", std::min(wanted, kLimit));
        }
        file(link, message);
    });
    test::TTempDir dir;
    std::vector<std::string> args = {"--port", std::to_string(peer.Port()), "--quiet", "-o",
                                     dir.File("big.bin")};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    // The case's options come before the command, and an empty list leaves the client with its own
    // default.
    args.insert(args.end(), {"get", "BIG.BIN"});
    const TRun run = RunCli(args, dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(test::ReadFile(dir.File("big.bin")), Text(content));
    EXPECT_EQ(asked.Values(), c.Asked);
}

// The file has 196618 bytes. By default the client asks for all of them, being less than 1 MiB,
// and gets 65536; it then asks for 65536 twice and for the last 10. Asking for 100000 first goes
// the same way from the second request on.
INSTANTIATE_TEST_SUITE_P(
    Cases, NsCliBlockSizeTest,
    testing::Values(
        TBlockCase{"Defaults", {}, {3 * 65536 + 10, 65536, 65536, 10}},
        TBlockCase{"LargerThanTheLimit", {"--block-size", "100000"}, {100000, 65536, 65536, 10}},
        TBlockCase{"WithinTheLimit", {"--block-size", "65536"}, {65536, 65536, 65536, 10}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ns
