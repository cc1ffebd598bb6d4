// Every request of a whole update, as a strict peer sees it: the real program, headless,
// against the scriptable peer, with each message written out entry by entry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "encoding/NsParams.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

// "NAME=value" for each entry in order; a parameter list by its pairs, other bytes by
// their count.
std::string Describe(TmList& message) {
    // The text follows the entry order of the message, so two messages with the same entries in a
    // different order give different strings.
    std::string text;
    for (int i = 0; i < message.Count(); ++i) {
        const TRefInfo& entry = message.Items(i);
        if (!text.empty()) text += ' ';
        text += entry.Name + '=';
        switch (entry.Kind) {
            case rkString:
                text += message.GetStringAt(i);
                break;
            case rkInteger:
                text += std::to_string(message.GetIntegerAt(i));
                break;
            case rkBoolean:
                text += message.GetBooleanAt(i) ? "true" : "false";
                break;
            case rkInt64:
                // The suffix keeps a 64-bit entry apart from a 32-bit one of the same value: 5 is
                // written as "5L" here and as "5" for rkInteger.
                text += std::to_string(message.GetInt64At(i)) + "L";
                break;
            default:
                // PARAMS is itself a packed list, so it is loaded into a TnsParams first. One pair
                // USER and LUMOX becomes "{USER:LUMOX}", and further pairs are separated by
                // commas.
                if (entry.Name == "PARAMS") {
                    TnsParams params;
                    params.LoadFromList("PARAMS", message);
                    text += '{';
                    for (int p = 0; p < params.Count(); ++p)
                        text += (p ? "," : "") + params.Items(p).Name + ':' +
                                params.Items(p).Value.AsString();
                    text += '}';
                } else {
                    text += "<" + std::to_string(entry.Size) + " bytes>";
                }
                break;
        }
    }
    return text;
}

TEST(UpdateWireSequenceTest, AWholeUpdateSendsExactlyTheDescribedRequests) {
    // Two full blocks and a short one: three FLE_NEXT, the last one short.
    std::string content(2 * 8192 + 100, 'x');
    // The script line is ten bytes long and replaces ten, so the content keeps its 16484 bytes and
    // the block count stays as planned.
    content.replace(0, 10, "#!/bin/sh\n");
    test::TFileServeScript file(std::vector<uint8_t>(content.begin(), content.end()));
    test::TRequestPeer peer;
    peer.SetHandler([&file](test::TPeerLink& link, TmList& message) {
        // The version query is the one BOEXEC request of an update. Everything else, including a
        // message without a TYPE, goes to the file script.
        if (message.GetString("TYPE", "") != "BOEXEC") return file(link, message);
        test::ReplyVersion(link, message);
    });

    test::TUpdaterFolder dir(test::ConfigFor(peer.Port()));
    auto process = dir.Start({"--headless"});
    test::TChildProcess& updater = *process;
    ASSERT_TRUE(updater.Started());
    std::optional<int> status = updater.WaitFor(60s);
    ASSERT_TRUE(status);
    // WEXITSTATUS has a meaning only for a process that exited normally, so this is settled first.
    ASSERT_TRUE(WIFEXITED(*status));
    ASSERT_EQ(WEXITSTATUS(*status), 0) << test::ReadFile(dir.File("err.txt"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 16 KB strings.
    EXPECT_TRUE(test::ReadFile(dir.File("lumox.exe")) == content);

    std::vector<std::string> seen;
    // The updater has exited by now, so it adds no further messages while they are read.
    for (size_t i = 0; i < peer.MessageCount(); ++i) {
        auto message = peer.Message(i);
        ASSERT_TRUE(message);
        seen.push_back(Describe(*message));
    }
    // The IDs run from 1 to 10 across login, query and file requests without a gap. The 16484
    // bytes arrive as 8192, 8192 and 100. Each FLE_NEXT asks for a full 8192, and after the short
    // block comes FLE_CLOSE rather than a fourth FLE_NEXT.
    const std::vector<std::string> expected = {
        "ID=1 TYPE=LOGIN USERNAME= PASSWORD= GROUP= APPNAME= DATABASENAME=",
        "ID=2 TYPE=BOEXEC BONAME=Get_ClientVersion PARAMS={USER:LUMOX}",
        "TYPE=#FILESERV ID=3 FLE_NAME=LUMOX.EXE COMMAND=FLE_OPEN FLE_MODE=64",
        "TYPE=#FILESERV ID=4 COMMAND=FLE_POS FLE_ALIAS=A1 DATA=-1",
        "TYPE=#FILESERV ID=5 COMMAND=FLE_POS FLE_ALIAS=A1 DATA=0",
        "TYPE=#FILESERV ID=6 COMMAND=FLE_SIZE FLE_ALIAS=A1",
        "TYPE=#FILESERV ID=7 COMMAND=FLE_NEXT FLE_ALIAS=A1 FLE_PSIZE=8192",
        "TYPE=#FILESERV ID=8 COMMAND=FLE_NEXT FLE_ALIAS=A1 FLE_PSIZE=8192",
        "TYPE=#FILESERV ID=9 COMMAND=FLE_NEXT FLE_ALIAS=A1 FLE_PSIZE=8192",
        "TYPE=#FILESERV ID=10 COMMAND=FLE_CLOSE FLE_ALIAS=A1",
    };
    // Comparing whole vectors also catches a request that is additional, missing or out of order.
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ns
