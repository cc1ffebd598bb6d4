// The program's log in JSON as a log collector reads it: every line an object whose values
// (addresses, users, counts, reasons) are fields of their own, none packed into "msg".
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestFiles.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of "msg" in a JSON line.
std::string MessageOf(const std::string& line) {
    const size_t at = line.find("\"msg\":\"");
    if (at == std::string::npos) return "(no msg)";
    const size_t begin = at + 7;
    size_t end = begin;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return line.substr(begin, end - begin);
}

TEST(JsonLogTest, CloseAndRefusalLinesCarryAddressUserAndCountsAsFields) {
    TTempFolder folder;
    folder.Write("LUMOX.EXE", "client");
    const std::string log = folder.PathOf("server.log");
    TServerProgram server(NS_SERVER_PROGRAM,
                          {"--bind", "127.0.0.1", "--root", folder.Path(), "--version", "LUMOX=1",
                           "--database", ":memory:", "--log-format", "json", "--log-file", log});
    ASSERT_NE(server.Port(), 0);
    std::string remote;
    {
        TRawClient client(server.Port());
        TmList reply;
        ASSERT_TRUE(client.Exchange(*LoginList(1, "alice", "pw"), reply));
        remote = reply.GetString("LOCALADDR");
        // Twelve refusals: ten logged, the rest summed up when the link closes.
        for (int32_t id = 2; id < 14; ++id)
            ASSERT_TRUE(client.Exchange(*MakeList({Int("ID", id), Str("TYPE", "NO-SUCH")}), reply));
    }
    ASSERT_FALSE(remote.empty());
    std::string text;
    for (int i = 0; i < 500 && text.find("\"msg\":\"closed\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = ReadFile(log);
    }
    const std::vector<std::string> lines = LinesOf(text);
    ASSERT_FALSE(lines.empty());
    int refused = 0, closed = 0, suppressed = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("}"));
        const std::string msg = MessageOf(line);
        // A value in msg would have to be cut out of the text again.
        EXPECT_EQ(msg.find("user="), std::string::npos);
        EXPECT_EQ(msg.find("127.0.0.1:"), std::string::npos);
        const bool ours = line.find("\"remote\":\"127.0.0.1:") != std::string::npos;
        if (msg == "request refused") {
            ++refused;
            EXPECT_TRUE(ours);
            EXPECT_NE(line.find(",\"user\":\"alice\",\"logged_in\":true,\"type\":\"NO-SUCH\","
                                "\"errcode\":4,\"error\":\"Unsupported message type: NO-SUCH\""),
                      std::string::npos);
        } else if (msg == "refusals suppressed") {
            ++suppressed;
            EXPECT_NE(line.find("\"count\":2"), std::string::npos);
        } else if (msg == "closed") {
            ++closed;
            EXPECT_TRUE(ours);
            EXPECT_NE(line.find(",\"reason\":\"closed by peer\",\"user\":\"alice\","
                                "\"logged_in\":true,\"requests\":13,\"failures\":12,"
                                "\"open_files\":0}"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(refused, 10);
    EXPECT_EQ(suppressed, 1);
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace ns::test

#endif
