// What an operator relies on: anonymous updaters beside real users, reload without dropping
// links, the config check, the access log and its formats, and the metrics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/CommandLine.h"
#include "server/ConfigCheck.h"
#include "server/Metrics.h"
#include "server/MetricsEndpoint.h"
#include "server/Reload.h"
#include "server/RequestDispatcher.h"
#include "server/ServiceError.h"
#include "server/UniqueFd.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {
namespace {

// Builds one line of a users file, the name and the password's hash parted by a colon. libsodium's
// minimum cost settings keep the hashing quick, since many tests write such a file, some of them
// once per case.
std::string UsersLine(const std::string& user, const std::string& password) {
    return user + ":" +
           TUserStore::HashPassword(password, crypto_pwhash_OPSLIMIT_MIN,
                                    crypto_pwhash_MEMLIMIT_MIN) +
           "\n";
}

// A dispatcher on a served folder with one user, alice, configured from an INI file.
class OperatorTest : public ::testing::Test {
protected:
    // Only the served file and the users file are made here. Each test on the dispatcher writes
    // its INI with WriteIni before it calls Start.
    void SetUp() override {
        folder.Write("LUMOX.EXE", "client bytes");
        folder.Write("users", UsersLine("alice", "secret"));
    }
    // The keys land in [server], and each must end with a line break, or the [versions] heading
    // would run into the last one. Both relative paths are expected to count from the INI's own
    // folder, where SetUp puts the file and the users.
    void WriteIni(const std::string& serverKeys, const std::string& versions = "LUMOX = 2.0\n") {
        folder.Write("server.ini", "[server]\nroot = .\nusers = users\n" + serverKeys +
                                       "[versions]\n" + versions);
    }
    // Start and ReloadSettings get the same arguments, so a reload reads the same INI again and
    // differs only by what the test wrote to disk in between.
    std::vector<std::string> Args() const { return {"--config", folder.PathOf("server.ini")}; }
    // Goes through the steps in order: parse the INI, check it, then build the dispatcher from the
    // result. A later call replaces the dispatcher, so a test can start over with another INI, but
    // sessions should then be new as well.
    TRequestDispatcher& Start() {
        config = ParseCommandLine(Args()).Config;
        // Some tests log in wrongly on purpose and should not have to wait for it.
        config.LoginFailDelayMs = 0;
        checked = CheckConfig(config);
        // The dispatcher gets only a plain pointer to the users; the fixture's checked member
        // keeps owning them.
        dispatcher = std::make_unique<TRequestDispatcher>(config, checked.Users.get(), log.Log());
        return *dispatcher;
    }
    // Hands the request straight to the dispatcher, with no socket between. Callers give
    // everything but the ID, which is 1 each time: calls run one after another and each fills a
    // reply of its own, so nothing has to be matched up.
    std::unique_ptr<TmList> Call(TServerSession& session, std::vector<TEntry> entries) {
        entries.insert(entries.begin(), Int("ID", 1));
        auto request = MakeList(entries);
        auto reply = std::make_unique<TmList>();
        dispatcher->HandleList(session, *request, *reply);
        return reply;
    }
    std::unique_ptr<TmList> LogIn(TServerSession& session, const std::string& user,
                                  const std::string& password) {
        return Call(session,
                    {Str("TYPE", "LOGIN"), Str("USERNAME", user), Str("PASSWORD", password)});
    }
    // Runs the version business object. The parameter USER carries the product's name, not the
    // name of the user logged in, and its answer matches the LUMOX key in [versions].
    std::unique_ptr<TmList> AskVersion(TServerSession& session) {
        auto request =
            MakeList({Int("ID", 2), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")});
        TnsParams in;
        in.AddParam("USER", Variant("LUMOX"));
        in.SaveToList("PARAMS", *request);
        auto reply = std::make_unique<TmList>();
        dispatcher->HandleList(session, *request, *reply);
        return reply;
    }
    // A refusal gives a marker that equals no version, so a test comparing with "2.0" fails with a
    // readable value. The result has to be unpacked from BORESULT before the parameter can be
    // read.
    static std::string VersionIn(TmList& reply) {
        if (!reply.GetBoolean("RESULT", false)) return "(refused)";
        TnsParams out;
        out.LoadFromList("BORESULT", reply);
        return out.ParamValue("SERVER_VERSION", Variant("")).AsString();
    }
    // Opens, reads and closes the client; the bytes read, or "(refused N)".
    std::string Download(TServerSession& session) {
        // The open reply carries the alias by which the following calls name the file; the file
        // name itself is not sent again.
        auto open = Call(session, {Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                                   Str("FLE_NAME", "LUMOX.EXE"), Int("FLE_MODE", 64)});
        if (!open->GetBoolean("RESULT", false))
            return "(refused " + std::to_string(open->GetInteger("ERRCODE")) + ")";
        const std::string alias = open->GetString("FLE_ALIAS");
        // One read is enough, because the files served here are far smaller than 4096 bytes. A
        // larger file would come back cut off.
        auto next = Call(session, {Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                                   Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 4096)});
        // Closed before the data is looked at, so that the file does not stay open when the read
        // brought none.
        Call(session,
             {Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_CLOSE"), Str("FLE_ALIAS", alias)});
        // Find also remembers the position that FoundIndex returns, so it has to run first.
        if (!next->Find("DATA")) return "(no data)";
        const TRefInfo& data = next->Items(next->FoundIndex());
        // Copied by its size and not as a C string, so zero bytes in the data would survive.
        return std::string(reinterpret_cast<const char*>(data.Data.get()), data.Size);
    }
    // The address with its port is what the access log prints as remote, which the access line
    // test looks for.
    TServerSession NewSession() { return TServerSession("10.1.1.1", "10.1.1.1:5000", 16); }

    // Members are destroyed in reverse order: the dispatcher goes first, while the users in
    // checked, the log it was given and the folder it serves still exist.
    TTempFolder folder;
    TCapturedLog log;
    TServerConfig config;
    TCheckedConfig checked;
    std::unique_ptr<TRequestDispatcher> dispatcher;
};

// Each case starts a new dispatcher with its own setting and tries one login. Where the login
// succeeds, the version and the file must be available to both roles, and only the error codes
// further down tell the roles apart.
TEST_F(OperatorTest, AnAnonymousLoginGetsVersionsAndFilesOnlyAndOnlyWhenAdmitted) {
    struct TCase {
        const char* Setting;
        const char* User;
        const char* Password;
        bool LogsIn;
        bool Restricted;
    };
    // Only the pair of empty name and empty password counts as anonymous. With updates admitted,
    // alice and her password still get the full role.
    const TCase cases[] = {
        {"refuse", "", "", false, false},
        {"updates", "", "", true, true},
        {"updates", "alice", "secret", true, false},
        {"updates", "alice", "", false, false},   // a known user still needs the password
        {"updates", "", "secret", false, false},  // a password makes it no anonymous login
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Setting) + " user=" + c.User + " password=" + c.Password);
        WriteIni(std::string("anonymous-logins = ") + c.Setting + "\n");
        Start();
        TServerSession session = NewSession();
        auto login = LogIn(session, c.User, c.Password);
        ASSERT_EQ(login->GetBoolean("RESULT", false), c.LogsIn) << login->GetString("MSG");
        // A refused login leaves nothing more to ask for.
        if (!c.LogsIn) continue;
        EXPECT_EQ(VersionIn(*AskVersion(session)), "2.0");
        EXPECT_EQ(Download(session), "client bytes");
        // A business object other than the version is refused to the restricted role.
        auto other = Call(session, {Str("TYPE", "BOEXEC"), Str("BONAME", "Anything")});
        // Both roles are refused, but for different reasons: no object "Anything" exists, so the
        // full role hears that it is unknown. The restricted role must get seNotAllowed instead,
        // which also keeps it from learning which objects exist.
        EXPECT_FALSE(other->GetBoolean("RESULT", true));
        EXPECT_EQ(other->GetInteger("ERRCODE"),
                  c.Restricted ? int32_t(seNotAllowed) : int32_t(seUnknownBusinessObject));
        // The same distinction for a request type that does not exist: not allowed for the
        // restricted role, unsupported for the full one.
        auto unknownType = Call(session, {Str("TYPE", "ADMIN")});
        EXPECT_EQ(unknownType->GetInteger("ERRCODE"),
                  c.Restricted ? int32_t(seNotAllowed) : int32_t(seUnsupportedType));
    }
}

// Changes root, users and versions at once, then looks at them through a session from before the
// reload and through new ones.
TEST_F(OperatorTest, ReloadChangesVersionsUsersAndFolderForLinksAlreadyUp) {
    WriteIni("");
    Start();
    TServerSession alice = NewSession();
    ASSERT_TRUE(LogIn(alice, "alice", "secret")->GetBoolean("RESULT"));

    TTempFolder other;
    other.Write("LUMOX.EXE", "other bytes");
    // Bob replaces alice in the file. Her open session must survive this, while a new login under
    // her name must fail.
    folder.Write("users", UsersLine("bob", "pw"));
    // Written directly and not through WriteIni, since that always sets root to the INI's own
    // folder.
    folder.Write("server.ini",
                 "[server]\nroot = " + other.Path() + "\nusers = users\n[versions]\nLUMOX = 2.1\n");
    ASSERT_TRUE(ReloadSettings(*dispatcher, Args(), log.Log()));
    EXPECT_TRUE(log.Contains("reloaded: serving files from " + other.Path()));
    EXPECT_TRUE(log.Contains("versions LUMOX=2.1"));

    // The link stays logged in and sees the new settings.
    EXPECT_EQ(VersionIn(*AskVersion(alice)), "2.1");
    // The file is opened after the reload, under the same name as before, so different bytes prove
    // that the folder was switched.
    EXPECT_EQ(Download(alice), "other bytes");
    TServerSession again = NewSession();
    EXPECT_FALSE(LogIn(again, "alice", "secret")->GetBoolean("RESULT"));
    EXPECT_TRUE(LogIn(again, "bob", "pw")->GetBoolean("RESULT"));
}

// A reload takes effect as a whole or not at all: after each broken file the old users, version
// and folder must all still be in use.
TEST_F(OperatorTest, ABadConfigOnReloadKeepsTheOldSettingsAndLogsWhy) {
    WriteIni("");
    Start();
    // Each entry breaks one thing: a misspelt key, a folder that does not exist, a version with a
    // leading blank inside its quotes, and a users line without a hash. The last leaves the INI
    // valid, so the users file has to be checked before anything is switched.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"server.ini", "[server]\nroot = .\nusers = users\nmax-aliasses = 3\n"},
        {"server.ini", "[server]\nroot = missing-folder\n"},
        {"server.ini", "[server]\nusers = users\n[versions]\nLUMOX = \" 2.1\"\n"},
        {"users", "alice has no hash\n"},
    };
    for (const auto& [file, text] : broken) {
        SCOPED_TRACE(file + ": " + text);
        // Both files are made valid again before one is broken. Otherwise the fourth case would be
        // refused for the INI left by the third and would not test the users file.
        WriteIni("");
        folder.Write("users", UsersLine("alice", "secret"));
        folder.Write(file, text);
        EXPECT_FALSE(ReloadSettings(*dispatcher, Args(), log.Log()));
        EXPECT_TRUE(log.Contains("reload refused, the old settings stay"));
        TServerSession session = NewSession();
        // In the last case the users file on disk is unusable at this moment, so the login can
        // only succeed against the users loaded at the start.
        EXPECT_TRUE(LogIn(session, "alice", "secret")->GetBoolean("RESULT"));
        EXPECT_EQ(VersionIn(*AskVersion(session)), "2.0");
        EXPECT_EQ(Download(session), "client bytes");
    }
}

// The first table holds settings that pass, with at most one warning; the second holds those that
// must stop the check with TConfigError.
TEST_F(OperatorTest, TheConfigCheckWarnsAboutWhatLooksWrongAndRefusesWhatCannotWork) {
    struct TCase {
        std::string Ini;
        std::string Warning;  // empty: none expected
    };
    // The last two cases set no version either, but their [server] names no root, and they must
    // not be warned about the missing version: the test wants exactly one warning.
    const TCase cases[] = {
        {"[server]\nroot = .\n[versions]\nLUMOX = 2\n", ""},
        {"[server]\nroot = .\n", "no client version is set"},
        {"[server]\nport = 1\n[sever]\nroot = .\n", "unknown section [sever]"},
        {"[server]\nanonymous-logins = updates\n", "has no effect without a users file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Ini);
        folder.Write("check.ini", c.Ini);
        const TCheckedConfig result =
            CheckConfig(ParseCommandLine({"--config", folder.PathOf("check.ini")}).Config);
        // The text streamed after an expectation is evaluated only when it fails, so front() is
        // not reached on an empty list.
        if (c.Warning.empty()) {
            EXPECT_TRUE(result.Warnings.empty()) << result.Warnings.front();
        } else {
            // Has to be an ASSERT: going on with an empty list would make front() undefined.
            ASSERT_EQ(result.Warnings.size(), 1u);
            EXPECT_NE(result.Warnings.front().find(c.Warning), std::string::npos)
                << result.Warnings.front();
        }
    }
    // A missing folder, a missing users file, a metrics address without a port, a host name where
    // bind wants an address, and an unknown log level.
    const std::vector<std::string> refused = {
        "[server]\nroot = no-such-folder\n", "[server]\nusers = no-such-users\n",
        "[server]\nmetrics = 127.0.0.1\n",   "[server]\nbind = localhost\n",
        "[server]\nlog-level = verbose\n",
    };
    for (const std::string& ini : refused) {
        SCOPED_TRACE(ini);
        folder.Write("check.ini", ini);
        // Parsing and checking stand in one expression, so it does not matter which of the two
        // refuses the setting.
        EXPECT_THROW(CheckConfig(ParseCommandLine({"--config", folder.PathOf("check.ini")}).Config),
                     TConfigError);
    }
}

// One file is read to its end and one is left open, which gives one line for each way a read can
// end.
TEST_F(OperatorTest, EveryFileReadGetsOneAccessLineWithWhoWhatAndHowItEnded) {
    WriteIni("");
    Start();
    TServerSession session = NewSession();
    ASSERT_TRUE(LogIn(session, "alice", "secret")->GetBoolean("RESULT"));
    ASSERT_EQ(Download(session), "client bytes");
    // Opened and left unread when the link goes.
    auto open = Call(session, {Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                               Str("FLE_NAME", "lumox.exe"), Int("FLE_MODE", 64)});
    // The name is in lower case while the file on disk is LUMOX.EXE: the open has to succeed
    // anyway, and the access line shows the name as it was asked for.
    ASSERT_TRUE(open->GetBoolean("RESULT"));
    // Nobody sent FLE_CLOSE, so the end of the session must finish the open read and write its
    // line.
    dispatcher->SessionClosed(session);

    std::vector<std::string> access;
    for (const std::string& line : log.Lines())
        if (line.find(" access ") != std::string::npos) access.push_back(line);
    // Exactly two: neither the login nor the separate open, read and close requests get access
    // lines of their own.
    ASSERT_EQ(access.size(), 2u);
    // "client bytes" is 12 bytes long. The match stops at "ms=" because the duration differs from
    // run to run.
    EXPECT_NE(access[0].find("user=alice remote=10.1.1.1:5000 file=LUMOX.EXE bytes=12 ms="),
              std::string::npos)
        << access[0];
    EXPECT_NE(access[0].find("result=complete"), std::string::npos) << access[0];
    EXPECT_NE(access[1].find("file=lumox.exe bytes=0"), std::string::npos) << access[1];
    EXPECT_NE(access[1].find("result=aborted"), std::string::npos) << access[1];
}

TEST(ServerLogTest, JsonLinesCarryLevelMessageAndTypedFields) {
    std::vector<std::string> lines;
    // The log writes to a callback here, so the test sees each finished line without a file.
    TServerLog log([&lines](const std::string& line) { lines.push_back(line); });
    log.SetJson(true);
    log.SetLevel(TLogLevel::Info);
    log.Write(TLogLevel::Debug, "dropped below the level");
    log.Access("al\"ice", "10.0.0.1:5", "A\\B", 42, 7, "complete");
    log.Warning("line\nbreak");
    // Three calls reach the log at level Info, but the Debug one is below it and must not produce
    // a line.
    ASSERT_EQ(lines.size(), 2u);
    // A position of 0 means that the line begins with the time; its value changes, so the rest is
    // matched separately.
    EXPECT_EQ(lines[0].find("{\"time\":\""), 0u) << lines[0];
    // Numbers stand without quotes, and the quote in the user's name and the backslash in the file
    // name are escaped. Reading it takes care, since the C++ literal adds a second layer of
    // escapes.
    EXPECT_NE(lines[0].find("\"level\":\"info\",\"msg\":\"access\",\"user\":\"al\\\"ice\","
                            "\"remote\":\"10.0.0.1:5\",\"file\":\"A\\\\B\",\"bytes\":42,\"ms\":7,"
                            "\"result\":\"complete\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"level\":\"warning\",\"msg\":\"line\\u000abreak\"}"),
              std::string::npos)
        << lines[1];
}

// Plays logrotate's part: rename the file, let the program go on writing, then have it reopen the
// path.
TEST(ServerLogTest, AReopenedLogFileTakesTheLinesAfterLogrotateMovedTheOldOne) {
    TTempFolder folder;
    const std::string path = folder.PathOf("server.log");
    TServerLog log;
    log.OpenFile(path);
    log.Line("first");
    // A rename leaves the open descriptor on the same file, so the log goes on writing there until
    // Reopen.
    std::filesystem::rename(path, path + ".1");
    log.Line("second");  // still into the moved file, as logrotate expects before the signal
    // Opens the configured path again, and as the old file has moved away, this creates a new one.
    ASSERT_TRUE(log.Reopen());
    log.Line("third");
    // The log is still open while the files are read, so each line must have reached its file by
    // the time Line returned.
    auto read = [](const std::string& name) {
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string rotated = read(path + ".1");
    const std::string current = read(path);
    EXPECT_NE(rotated.find("first"), std::string::npos);
    EXPECT_NE(rotated.find("second"), std::string::npos);
    // The second line must be in the moved file only: Reopen may neither lose it nor write it
    // twice.
    EXPECT_EQ(current.find("second"), std::string::npos);
    EXPECT_NE(current.find("third"), std::string::npos);
}

TEST(MetricsTest, QuantilesAreTheBucketHoldingTheRank) {
    TServerMetrics metrics;
    // Without any request there is no rank to look up, and the answer is 0.
    EXPECT_EQ(metrics.RequestTimeQuantile(0.5), 0.0);
    // 98 fast requests (≤ 1 µs), one of 3 µs, one of 1.5 ms.
    for (int i = 0; i < 98; ++i) metrics.Request("PING", std::chrono::nanoseconds(800));
    metrics.Request("LOGIN", std::chrono::microseconds(3));
    metrics.Request("BOEXEC", std::chrono::microseconds(1500));
    // A quantile is the upper bound of the bucket its rank falls into, not a measured time. Of 100
    // requests, rank 50 lies among the 98 fast ones, so the answer is 1 µs although each took 0.8.
    EXPECT_EQ(metrics.RequestTimeQuantile(0.5), 1e-6);
    // Rank 99 is the login of 3 µs, whose bucket ends at 4 µs.
    EXPECT_EQ(metrics.RequestTimeQuantile(0.99), 4e-6);
    // Rank 100 is the slowest request: 1500 µs lies between 1024 and 2048, so the bucket's bound
    // is 2048 µs.
    EXPECT_EQ(metrics.RequestTimeQuantile(1.0), 2048e-6);
    // The number of links is not kept by the metrics but handed in by the caller, so the 3 has to
    // reappear unchanged.
    const std::string text = metrics.Render(3);
    EXPECT_NE(text.find("request_server_links 3\n"), std::string::npos);
    EXPECT_NE(text.find("request_server_requests_total{type=\"PING\"} 98\n"), std::string::npos);
    EXPECT_NE(text.find("request_server_requests_total{type=\"other\"} 0\n"), std::string::npos);
    // The count runs over all types together: 98 + 1 + 1.
    EXPECT_NE(text.find("request_server_request_duration_seconds_count 100\n"), std::string::npos);
}

// Idle connections to the metrics port, as a hostile user opens them: only a few are kept,
// and only for a short while, so scrapes go on and the main port keeps serving.
TEST(MetricsTest, IdleConnectionsAreCappedAndTimedOut) {
    // Small, so that a few clients fill the endpoint.
    constexpr int32_t kCap = 4;
    TTestServer server(TestConfig());
    TMetricsLimits limits;
    limits.MaxConnections = kCap;
    // Has to be long enough for all four idle clients and the three refused ones to connect before
    // the first idle one is dropped; otherwise a place would be free and a scrape answered.
    limits.RequestTimeout = std::chrono::seconds(3);
    TMetricsEndpoint endpoint(
        "127.0.0.1:0", [] { return std::string("up 1\n"); }, limits);
    // A complete and valid request, so an empty answer can only come from the cap and not from
    // something still awaited.
    const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int32_t i = 0; i < kCap; ++i) {
        // The vector keeps the clients alive, and with them their connections. A client local to
        // the loop would give its place back at once.
        idle.push_back(std::make_unique<TRawClient>(endpoint.Port()));
        ASSERT_TRUE(idle.back()->Connected());
    }
    // Over the cap: closed unanswered, however politely they ask.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpExchange(endpoint.Port(), scrape), "") << i;

    // The main port is not short of anything meanwhile.
    TRawClient user(server.Port());
    TmList reply;
    ASSERT_TRUE(user.Exchange(*LoginList(1, "u", "p"), reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT", false));

    // The idle ones are dropped once their time is up, and a scrape is served again.
    for (auto& client : idle) EXPECT_TRUE(client->WaitClosed(15000));
    // Every idle connection has been seen to close by now, so there must be room for this one.
    const std::string answer = HttpExchange(endpoint.Port(), scrape);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nup 1\n")) << answer;
}

// The endpoint scraped with curl while a client is in the middle of a download.
TEST(MetricsTest, CurlScrapesTheEndpointDuringADownload) {
    TTempFolder folder;
    // 64 << 10 is 65536 bytes, eight times the one block read below, so the download is still
    // unfinished when curl asks.
    folder.Write("BIG.BIN", PatternBytes(64 << 10));
    TTestServer server(TestConfig(folder.Path()));
    // The callback reads the running server at each scrape. The endpoint is declared after the
    // server and so is destroyed before it.
    TMetricsEndpoint endpoint("127.0.0.1:0", [&server] {
        return server.Server().Dispatcher().Metrics().Render(
            static_cast<int64_t>(server.Server().ConnectionCount()));
    });

    TRawClient client(server.Port());
    TmList reply;
    ASSERT_TRUE(client.Exchange(*LoginList(1, "u", "p"), reply));
    ASSERT_TRUE(client.Exchange(
        *MakeList({Int("ID", 2), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                   Str("FLE_NAME", "BIG.BIN"), Int("FLE_MODE", 64)}),
        reply));
    const std::string alias = reply.GetString("FLE_ALIAS");
    ASSERT_TRUE(client.Exchange(
        *MakeList({Int("ID", 3), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_NEXT"),
                   Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 8192)}),
        reply));
    // A full block has arrived, which is the number the byte counter has to show later.
    ASSERT_EQ(reply.GetInteger("FLE_PSIZE"), 8192);

    // Runs curl through the shell. Its -w option adds the HTTP status on a line of its own behind
    // the body, so the last three characters of the result are the status code.
    auto scrape = [&endpoint](const std::string& path) {
        const std::string command =
            "curl -sS -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(endpoint.Port()) +
            path;
        std::string out;
        // The pipe is read until it is at its end, as the answer may be longer than one buffer,
        // and only then closed.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    };
    const std::string text = scrape("/metrics");
    // The downloading client is the only link: curl's connection to the metrics port does not
    // count as one.
    EXPECT_NE(text.find("request_server_links 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("request_server_logins_total{result=\"accepted\"} 1\n"), std::string::npos);
    // Two requests, FLE_OPEN and FLE_NEXT, both counted under their common type.
    EXPECT_NE(text.find("request_server_requests_total{type=\"#FILESERV\"} 2\n"),
              std::string::npos);
    // Counts the bytes handed out so far, 8192, and not the size of the opened file.
    EXPECT_NE(text.find("request_server_file_bytes_total 8192\n"), std::string::npos);
    EXPECT_NE(text.find("request_server_request_duration_seconds{quantile=\"0.99\"}"),
              std::string::npos);
    // Checked by its position at the end, since "200" could also turn up among the metrics.
    EXPECT_EQ(text.substr(text.size() - 3), "200");
    const std::string missing = scrape("/other");
    EXPECT_EQ(missing.substr(missing.size() - 3), "404");
}

}  // namespace
}  // namespace ns::test
