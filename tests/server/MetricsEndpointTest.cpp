// What a scraper and a health check get: every request type counted apart, the build's
// version, text promtool accepts, HEAD answered, and /health following the database.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/CommandLine.h"
#include "server/Metrics.h"
#include "server/MetricsEndpoint.h"
#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestFiles.h"

namespace ns::test {
namespace {

// The blank line ends the request head, and no body follows, not even for POST. The answer comes
// back as raw text, head and body together, for StatusLine and Body to take apart.
std::string Get(uint16_t port, const std::string& method, const std::string& path) {
    return HttpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Without a line break find gives npos and the whole answer is returned, so an empty answer fails
// the comparison instead of throwing.
std::string StatusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The marker keeps an answer without a complete head apart from one with an empty body, which is
// what the HEAD cases expect.
std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string("(no head)") : answer.substr(end + 4);
}

// promtool's verdict on a scrape, or nullopt without promtool.
std::optional<std::string> PromtoolProblems(const std::string& text) {
    // promtool is optional on the machine: the shell's lookup fails when it is absent, and callers
    // then skip the check.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    TTempFolder folder;
    folder.Write("scrape", text);
    // The order of the redirections matters: stdout goes to the file first, then stderr joins it,
    // so complaints on either stream are caught.
    const std::string command = "promtool check metrics < " + folder.PathOf("scrape") + " > " +
                                folder.PathOf("out") + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = ReadFile(folder.PathOf("out"));
    // Callers compare the result with an empty text. A remark printed with exit status 0 therefore
    // still fails the test, and a silent failure does too, because the status is put in front.
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

TEST(MetricsTest, EveryRequestTypeIsCountedApartAndUnknownOnesAsOther) {
    TTestServer server(TestConfig());
    TRawClient client(server.Port());
    TmList reply;
    // The login is itself one of the counted requests: LOGIN is expected at 1 below.
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    // An answer nobody asked for gets no reply; the next request's reply shows it was read.
    ASSERT_TRUE(client.SendList(*MakeList({Int("ID", 7), Str("TYPE", "WARMSG")})));
    // The order matters for the transaction requests: COMMIT closes what STARTTRANSACTION opened,
    // so the ROLLBACK after it finds nothing open. Each type is sent once, and only the reply's ID
    // is checked, so a refused request serves as well as a successful one.
    const std::vector<std::vector<TEntry>> requests = {
        {Str("TYPE", "LOCK"), Str("DATA", "a")},
        {Str("TYPE", "CHKLOCK"), Str("DATA", "a")},
        {Str("TYPE", "UNLOCK"), Str("DATA", "a")},
        {Str("TYPE", "UNIQUEID"), Str("FIELD", "n")},
        {Str("TYPE", "STARTTRANSACTION")},
        {Str("TYPE", "INTRANSACTION")},
        {Str("TYPE", "COMMIT")},
        {Str("TYPE", "ROLLBACK")},  // refused: none open; counted all the same
        {Str("TYPE", "TBLNAMES")},
        {Str("TYPE", "CLIENTMSG"), Str("COMMAND", "CHAT"), Str("DATA", "hello")},
        {Str("TYPE", "BOEXEC"), Str("BONAME", "Kv_Get")},
        {Str("TYPE", "NO-SUCH-TYPE")},
    };
    int32_t id = 10;
    // Taken by value, because the ID is inserted into the copy while the table stays const. The
    // twelve requests get the IDs 11 to 22, and after the insert entries[1] is the TYPE, which
    // names the request in a failure.
    for (std::vector<TEntry> entries : requests) {
        entries.insert(entries.begin(), Int("ID", ++id));
        ASSERT_TRUE(client.Exchange(*MakeList(entries), reply)) << entries[1].Text;
        // A reply to the WARMSG above would be read here first and show up as ID 7 instead of 11.
        EXPECT_EQ(reply.GetInteger("ID"), id);
    }
    const std::string text = server.Server().Dispatcher().Metrics().Render(1);
    for (const char* type :
         {"LOGIN", "WARMSG", "LOCK", "CHKLOCK", "UNLOCK", "UNIQUEID", "STARTTRANSACTION",
          "INTRANSACTION", "COMMIT", "ROLLBACK", "TBLNAMES", "CLIENTMSG", "BOEXEC", "other"}) {
        // The closing line break belongs to the match: without it a count of 12 would pass for 1.
        EXPECT_NE(
            text.find("request_server_requests_total{type=\"" + std::string(type) + "\"} 1\n"),
            std::string::npos)
            << type << "\n"
            << text;
    }
    // A known type that was never sent is still listed, with a zero, and is not left out.
    EXPECT_NE(text.find("request_server_requests_total{type=\"PING\"} 0\n"), std::string::npos);
    const auto problems = PromtoolProblems(text);
    if (problems) {
        EXPECT_EQ(*problems, "");
    }
}

TEST(MetricsTest, BuildInfoCarriesTheVersionAndTheInstanceOnlyWhenNamed) {
    TServerMetrics metrics(ProgramVersion());
    // The leading line break ties the match to the start of a line, and the brace right after the
    // version shows that no instance label is there yet.
    EXPECT_NE(metrics.Render(0).find("\nrequest_server_build_info{version=\"" +
                                     std::string(ProgramVersion()) + "\"} 1\n"),
              std::string::npos);
    metrics.SetInstance("eu \"1\"\\");
    const std::string text = metrics.Render(0);
    EXPECT_NE(text.find("\nrequest_server_build_info{version=\"" + std::string(ProgramVersion()) +
                        "\",instance=\"eu \\\"1\\\"\\\\\"} 1\n"),
              std::string::npos)
        << text;
    const auto problems = PromtoolProblems(text);
    if (problems) {
        EXPECT_EQ(*problems, "");
    }
    // The server's own carries the program's version.
    TTestServer server(TestConfig());
    EXPECT_NE(server.Server().Dispatcher().Metrics().Render(0).find(
                  "request_server_build_info{version=\"" + std::string(ProgramVersion()) + "\"} 1"),
              std::string::npos);
}

TEST(MetricsTest, HeadGetsTheHeadOfGetAndOtherMethodsAreRefused) {
    // Captured by reference and changed further down while the endpoint runs. It is declared
    // before the endpoint so that it outlives the callback that reads it.
    std::string health;  // what the health check reports
    TMetricsEndpoint endpoint(
        "127.0.0.1:0", [] { return std::string("up 1\n"); }, {}, [&health] { return health; });
    struct TCase {
        const char* Method;
        const char* Path;
        const char* Status;
        const char* Body;
    };
    // A query string does not change which page is served, POST is refused although the path
    // exists, and HEAD on an unknown path keeps the 404 but sends no body.
    const TCase cases[] = {
        {"GET", "/metrics", "HTTP/1.1 200 OK", "up 1\n"},
        {"HEAD", "/metrics", "HTTP/1.1 200 OK", ""},
        {"GET", "/metrics?x=1", "HTTP/1.1 200 OK", "up 1\n"},
        {"GET", "/health", "HTTP/1.1 200 OK", "ok\n"},
        {"HEAD", "/health", "HTTP/1.1 200 OK", ""},
        {"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
        {"GET", "/other", "HTTP/1.1 404 Not Found", "not found\n"},
        {"HEAD", "/other", "HTTP/1.1 404 Not Found", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        const std::string answer = Get(endpoint.Port(), c.Method, c.Path);
        EXPECT_EQ(StatusLine(answer), c.Status);
        EXPECT_EQ(Body(answer), c.Body);
        // HEAD announces the length GET's body has.
        const std::string get = Get(endpoint.Port(), "GET", c.Path);
        // For /metrics the body "up 1\n" has 5 bytes, so HEAD must announce 5 while sending none
        // of them; for /other it is 10.
        if (std::string(c.Method) == "HEAD") {
            EXPECT_NE(answer.find("Content-Length: " + std::to_string(Body(get).size()) + "\r\n"),
                      std::string::npos)
                << answer;
        }
    }
    // The reported text turns the answer into a 503 and is passed on in its body, without
    // restarting the endpoint.
    health = "database: gone";
    const std::string sick = Get(endpoint.Port(), "GET", "/health");
    EXPECT_EQ(StatusLine(sick), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(Body(sick), "unavailable: database: gone\n");
}

#ifdef NS_SERVER_PROGRAM
// The program's /health: 200 while it listens and its database answers, 503 when the
// database goes away.
TEST(MetricsTest, TheProgramsHealthFollowsItsDatabase) {
    TTempFolder folder;
    // The database gets a folder of its own, so that it can be moved away while the log stays
    // where it is.
    const std::string data = folder.PathOf("data");
    std::filesystem::create_directory(data);
    const std::string log = folder.PathOf("server.log");
    TServerProgram server(NS_SERVER_PROGRAM,
                          {"--bind", "127.0.0.1", "--database", data + "/services.db", "--metrics",
                           "127.0.0.1:0", "--log-file", log});
    ASSERT_NE(server.Port(), 0);
    // The log is read once, without waiting: the metrics line has to be written by the time the
    // program's port is known.
    const std::string text = ReadFile(log);
    const size_t at = text.find("metrics on http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    // The text searched for is 28 characters long, so the digits of the port start right behind
    // it; stoi stops at the first character that is no digit.
    const auto port = static_cast<uint16_t>(std::stoi(text.substr(at + 28)));

    const std::string healthy = Get(port, "GET", "/health");
    EXPECT_EQ(StatusLine(healthy), "HTTP/1.1 200 OK") << healthy;
    const std::string scrape = Get(port, "GET", "/metrics");
    // The program always names its instance (host and port unless --instance says).
    EXPECT_NE(Body(scrape).find("request_server_build_info{version=\"" +
                                std::string(ProgramVersion()) + "\",instance=\""),
              std::string::npos)
        << Body(scrape);
    const auto problems = PromtoolProblems(Body(scrape));
    if (problems) {
        EXPECT_EQ(*problems, "");
    }

    // Renaming the folder makes the configured path vanish under the running program, and the very
    // next health check has to notice.
    std::filesystem::rename(data, folder.PathOf("moved"));
    const std::string sick = Get(port, "GET", "/health");
    EXPECT_EQ(StatusLine(sick), "HTTP/1.1 503 Service Unavailable") << sick;
    EXPECT_NE(Body(sick).find("unavailable: database: The database cannot be opened"),
              std::string::npos)
        << sick;
    // Back under its old path the database must be found again without a restart.
    std::filesystem::rename(folder.PathOf("moved"), data);
    EXPECT_EQ(StatusLine(Get(port, "GET", "/health")), "HTTP/1.1 200 OK");
}
#endif

}  // namespace
}  // namespace ns::test
