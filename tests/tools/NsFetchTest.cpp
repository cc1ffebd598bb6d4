// The command-line client run for real against the scriptable peer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "encoding/NsParams.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// ExitStatus starts at -1 and stays there unless the program ended by itself, so a failed start, a
// wait without a result or a death by signal can't pass for an expected code.
struct TRun {
    int ExitStatus = -1;
    std::string Out;
    std::string Err;
};

// Runs the program to its end with stdout and stderr sent to files in dir, then reads both back. A
// second run in the same dir uses the same two file names.
TRun RunFetch(const std::vector<std::string>& args, const test::TTempDir& dir) {
    test::TChildProcess fetch(NS_FETCH_BINARY, args, test::EnvironmentWith({}), dir.File("out.txt"),
                              dir.File("err.txt"));
    TRun run;
    if (!fetch.Started()) return run;
    std::optional<int> status = fetch.WaitFor(60s);
    // WEXITSTATUS has a meaning only after a normal exit, which is why WIFEXITED is asked first.
    if (status && WIFEXITED(*status)) run.ExitStatus = WEXITSTATUS(*status);
    run.Out = test::ReadFile(dir.File("out.txt"));
    run.Err = test::ReadFile(dir.File("err.txt"));
    return run;
}

// A file server that announces `announced` bytes and then answers every FLE_NEXT with a full
// block, for ever.
class TEndlessFile {
public:
    explicit TEndlessFile(int32_t announced) : announced_(announced) {}
    // Anything that isn't for the file service, such as the login, gets a plain OK. File commands
    // share one OK reply, to which the matching if adds its field.
    void operator()(test::TPeerLink& link, TmList& message) {
        if (message.GetString("TYPE", "") != "#FILESERV") return test::ReplyOk(link, message);
        const std::string command = message.GetString("COMMAND", "");
        auto reply = test::MakeReply(message, true);
        if (command == "FLE_OPEN") reply->SetString("FLE_ALIAS", "A1");
        if (command == "FLE_SIZE") reply->SetInteger("FLE_SIZE", announced_);
        if (command == "FLE_POS") reply->SetInteger("DATA", 0);
        if (command == "FLE_NEXT") {
            const int32_t asked = message.GetInteger("FLE_PSIZE", 0);
            Nexts.fetch_add(1);
            reply->SetInteger("FLE_PSIZE", asked);
            TMemoryStream block;
            // The block takes the length the client asked for; its bytes are left unset because
            // the tests look only at sizes and counts.
            block.SetSize(asked);
            reply->SetStream("DATA", block);
        }
        link.SendList(*reply);
    }
    std::atomic<int> Nexts{0};

private:
    int32_t announced_;
};

// Twelve blocks of 8192 bytes make 98304 and still fit in the announced 100000; the thirteenth
// would bring the copy to 106496. It has to be refused as a whole, so the file ends on a block
// border and not at 100000.
TEST(NsFetchTest, StopsAndFailsOnceTheServerSendsMoreThanItAnnounced) {
    TEndlessFile file(100000);
    test::TRequestPeer peer;
    // The handler refers to file and doesn't own it, so file must be declared before the peer to
    // outlive it.
    peer.SetHandler([&file](test::TPeerLink& link, TmList& message) { file(link, message); });
    test::TTempDir dir;
    const TRun run = RunFetch({"--port", std::to_string(peer.Port()), "--output", dir.File("got"),
                               "--quiet", "LUMOX.EXE"},
                              dir);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Err,
              "ns-fetch: File Service Error \nThe server sent more than the 100000 bytes it "
              "announced\n");
    // Twelve whole blocks fit in what was announced; the thirteenth is refused unwritten.
    EXPECT_EQ(std::filesystem::file_size(dir.File("got")), 12u * 8192u);
    // The client must stop at the first block too many; the server itself would never end the
    // transfer.
    EXPECT_EQ(file.Nexts.load(), 13);
}

// Only the FLE_SIZE answer is false, 5000 in place of 1000. The rest comes from the script, so
// each reply is a success and the shortfall shows only when the client compares the two sizes at
// the end.
TEST(NsFetchTest, FailsWhenTheCopyEndsShortOfTheAnnouncedSize) {
    test::TFileServeScript file(std::vector<uint8_t>(1000, 'y'));
    test::TRequestPeer peer;
    peer.SetHandler([&file](test::TPeerLink& link, TmList& message) {
        if (message.GetString("COMMAND", "") != "FLE_SIZE") return file(link, message);
        auto reply = test::MakeReply(message, true);
        reply->SetInteger("FLE_SIZE", 5000);
        link.SendList(*reply);
    });
    test::TTempDir dir;
    const TRun run = RunFetch({"--port", std::to_string(peer.Port()), "--output", dir.File("got"),
                               "--quiet", "LUMOX.EXE"},
                              dir);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Err,
              "ns-fetch: File Service Error \nIncomplete download: received 1000 of 5000 bytes\n");
}

// The printed text must hold ESC and BEL as \x1B and \x07, four visible characters each, and the
// line end is the only control character left in the output.
TEST(NsFetchTest, PrintsTheServersVersionWithoutItsControlCharacters) {
    test::TRequestPeer peer;
    peer.SetHandler([](test::TPeerLink& link, TmList& message) {
        test::ReplyVersion(link, message, Variant(std::string("2.0\x1B]0;owned\x07\x1B[2J")));
    });
    test::TTempDir dir;
    const TRun run =
        RunFetch({"--port", std::to_string(peer.Port()), "--version-of", "LUMOX"}, dir);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(run.Out, "2.0\\x1B]0;owned\\x07\\x1B[2J\n");
}

}  // namespace
}  // namespace ns
