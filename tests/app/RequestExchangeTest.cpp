// The update exchange over a real socket: against the reference server, and against a
// scriptable peer for answers the reference server never gives.
#include "app/RequestExchange.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/NsParams.h"
#include "platform/MainLoop.h"
#include "system/NsErrors.h"
#include "tests/app/UpdateServer.h"
#include "tests/support/RequestPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VersionReply.h"

namespace ns {
namespace {

using test::TPeerLink;

// Differs from all the content the tests serve, the empty file included, so a changed client is
// told from the old one by its bytes alone.
const char kOldClient[] = "#!/bin/sh\necho old client\n";

// Bytes repeat with a period of 251, starting 7, 138, 18. As 8192 = 32 * 251 + 160, consecutive
// 8192-byte blocks begin at different points of the cycle, so a block that is lost, doubled or
// swapped changes the content and not just its length.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A path that
// cannot be read gives 0, which matches neither 0700 nor 0755, so a missing client fails the mode
// checks too.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Temporary downloads left in a folder.
std::vector<std::string> Leftovers(const test::TTempDir& dir) {
    // The dot at both ends of the prefix keeps the installed "lumox.exe" itself out of the list.
    return test::NamesStartingWith(dir, ".lumox.exe.");
}

// Each test starts with an installed old client that only a complete download may replace.
class UpdateExchangeTest : public testing::Test {
protected:
    // Runs after the fixture's members, exchange_ among them, are constructed and before the test
    // body.
    void SetUp() override {
        InitMainThread();
        test::WriteFile(ClientPath(), kOldClient);
        // Sets exactly 0700, while a downloaded client ends up 0755. The mode therefore shows
        // whether the file was replaced, independently of its content.
        std::filesystem::permissions(ClientPath(), std::filesystem::perms::owner_all);
    }

    std::string ClientPath() const { return dir_.File("lumox.exe"); }

    // Three separate traces of a failed download: changed bytes, changed permissions, and a
    // temporary file left beside the client. A failure path has to pass all three, since keeping
    // the client but leaving the temporary file behind is also wrong.
    void ExpectOldClientIntact() const {
        EXPECT_EQ(test::ReadFile(ClientPath()), kOldClient);
        EXPECT_EQ(ModeOf(ClientPath()), 0700u);
        EXPECT_EQ(Leftovers(dir_), std::vector<std::string>{});
    }

    // The text DownloadClient raises; empty when it succeeds.
    std::string DownloadError() {
        // Catches by the standard base class, so both NsException and stream errors come back as
        // text. Callers compare that text, which makes an unexpected success show up as an empty
        // string.
        try {
            exchange_.DownloadClient(ClientPath());
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // Declared before exchange_, so the exchange is destroyed while the folder object still
    // exists.
    test::TTempDir dir_;
    TRequestExchange exchange_;
};

// ---- against the reference server ----

class ServerDownloadTest : public UpdateExchangeTest, public testing::WithParamInterface<size_t> {};

// Sizes around the 8192-byte block: empty, exactly one block (ended by an empty block),
// one byte more, and several blocks.
TEST_P(ServerDownloadTest, ReplacesTheClientWithTheWholeFileMadeExecutable) {
    const std::string content = Pattern(GetParam());
    test::TUpdateServer server({.Version = "2.0", .Client = content});
    exchange_.ConnectToServer("127.0.0.1", server.Port());
    EXPECT_EQ(exchange_.GetServerVersion(), "2.0");
    exchange_.DownloadClient(ClientPath());

    // Compared inside EXPECT_TRUE so that a mismatch prints a short message instead of two binary
    // strings of up to 40961 bytes.
    EXPECT_TRUE(test::ReadFile(ClientPath()) == content) << "content differs";
    EXPECT_EQ(ModeOf(ClientPath()), 0755u);
    EXPECT_EQ(Leftovers(dir_), std::vector<std::string>{});
}

// 40961 is 5 * 8192 + 1: five full blocks and then a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, ServerDownloadTest, testing::Values(0, 8192, 8193, 40961));

TEST_F(UpdateExchangeTest, FileTheServerDoesNotHaveKeepsTheOldClient) {
    test::TUpdateServer server({.Version = "2.0", .Client = std::nullopt});
    exchange_.ConnectToServer("127.0.0.1", server.Port());
    const std::string error = DownloadError();
    // Only the prefix is fixed here; what follows it is left open, and an empty string, meaning
    // the download succeeded, fails the check.
    EXPECT_TRUE(error.starts_with("File Service Error\r\n")) << error;
    ExpectOldClientIntact();
}

TEST_F(UpdateExchangeTest, UnknownProductIsNoVersionAndNoError) {
    test::TUpdateServer server({.Version = std::nullopt, .Client = "x"});
    exchange_.ConnectToServer("127.0.0.1", server.Port());
    EXPECT_EQ(exchange_.GetServerVersion(), "");
    // An empty version is an answer and not a failure, so the link has to stay usable for further
    // requests.
    EXPECT_TRUE(exchange_.Request().Connected());
}

TEST_F(UpdateExchangeTest, RefusedConnectRaisesTheConnectionError) {
    test::TRefusedPort refused;
    try {
        exchange_.ConnectToServer("127.0.0.1", refused.Port());
        FAIL() << "connected";
    } catch (const NsException& e) {
        EXPECT_STREQ(
            e.what(),
            "RazIreruv: Can not open connection\r\nFailed to connect server(SetConnected)");
    }
    EXPECT_FALSE(exchange_.Request().Connected());
    // Connecting alone must not touch the installed client, whatever its outcome.
    ExpectOldClientIntact();
}

TEST_F(UpdateExchangeTest, RefusedLoginRaisesTheLoginErrorAndClosesTheLink) {
    test::TUpdateServer server({.Version = "2.0", .Client = "x", .UsersOnly = true});
    try {
        exchange_.ConnectToServer("127.0.0.1", server.Port());
        FAIL() << "logged in";
    } catch (const NsException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Login failed"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\r\n (SetConencted-Failed to login server)")) << text;
    }
    // Here the server accepted the connection and refused only the login, so this shows that the
    // exchange drops a link that was already open.
    EXPECT_FALSE(exchange_.Request().Connected());
}

// ---- against the scriptable peer ----

struct TPeerScript {
    // Answers "Get_ClientVersion"; default: RESULT True with SERVER_VERSION "2.0".
    std::function<void(TPeerLink&, TmList&)> Version = {};
    // Answers a file command instead of the file script when it returns true.
    std::function<bool(TPeerLink&, TmList&, test::TFileServeScript&)> File = {};
};

using test::ReplyVersion;

// Puts a scripted peer in place of the reference server. Tests call Serve first, then drive
// exchange_, and can afterwards read what the peer received through peer_ or FileCommands.
class PeerExchangeTest : public UpdateExchangeTest {
protected:
    // The order matters: the handler dereferences file_, and connecting already sends the login,
    // so the file script and the handler must both be in place before ConnectToServer.
    void Serve(const std::string& content, TPeerScript script = {}) {
        file_ = std::make_unique<test::TFileServeScript>(
            std::vector<uint8_t>(content.begin(), content.end()));
        // The script is captured by value because the handler outlives this call. The file script
        // is reached through the fixture, so it must stay alive as long as the peer can deliver
        // messages.
        peer_.SetHandler([this, script](TPeerLink& link, TmList& message) {
            // Version queries go to script.Version or get "2.0". File commands are offered to
            // script.File first and fall through to the file script when it returns false.
            // Everything else, the login included, goes straight to the file script.
            const std::string type = message.GetString("TYPE", "");
            if (type == "BOEXEC" && script.Version) {
                script.Version(link, message);
            } else if (type == "BOEXEC") {
                ReplyVersion(link, message, Variant(std::string("2.0")));
            } else if (type != "#FILESERV" || !script.File || !script.File(link, message, *file_)) {
                (*file_)(link, message);
            }
        });
        exchange_.ConnectToServer("127.0.0.1", peer_.Port());
    }

    // Keeps the order of arrival and leaves out the login and the version query, so a test can
    // compare the whole command sequence of a copy.
    std::vector<std::string> FileCommands() {
        std::vector<std::string> commands;
        for (size_t i = 0; i < peer_.MessageCount(); ++i) {
            auto message = peer_.Message(i);
            if (message && message->GetString("TYPE", "") == "#FILESERV")
                commands.push_back(message->GetString("COMMAND", ""));
        }
        return commands;
    }

    // Declared before peer_, so the peer and its handler are destroyed first and the handler never
    // outlives the script it calls.
    std::unique_ptr<test::TFileServeScript> file_;
    test::TRequestPeer peer_;
};

TEST_F(PeerExchangeTest, RequestIsSetUpForTheUpdate) {
    TRequest& request = exchange_.Request();
    EXPECT_EQ(request.TimeOut(), 20);
    EXPECT_EQ(request.Options(), (TRequestOptions{doBlockOnRequest, doResetPingOnResponse}));
    EXPECT_EQ(request.WaitCursor(), crHourGlass);
    EXPECT_EQ(request.ThreadModel(), tmSingleSession);
    EXPECT_EQ(request.ThreadCount(), 1);
    EXPECT_EQ(request.PingInterval(), 0);
    EXPECT_EQ(request.BulkPacketSize(), 40960u);
    EXPECT_EQ(request.MinCompressSize(), 0u);
    EXPECT_EQ(request.LinkOption().LinkType, ntMainLink);
    EXPECT_TRUE(request.LinkOption().UseDB);
    EXPECT_EQ(request.ServerLock().Timeout, 0);
    EXPECT_EQ(request.ServerLock().Interval, 15);
    EXPECT_FALSE(request.ServerLock().AutoRepeat);
    // The port before any ConnectToServer call; connecting replaces it with the port given there.
    EXPECT_EQ(request.ConnectProp().Port, 8000u);
    // A single callback that is set makes the whole expression true, so this requires all five to
    // be empty.
    EXPECT_FALSE(request.OnError || request.OnConnected || request.OnDisconnected ||
                 request.OnReceiveMsg || request.OnStream);
    EXPECT_NE(request.ClientEngine(), nullptr);
}

// What travels: an anonymous login, the version query for "LUMOX", and the file commands
// of one copy, the size asked once, the close last.
TEST_F(PeerExchangeTest, SpeaksTheUpdatesRequests) {
    Serve("new client");
    EXPECT_EQ(exchange_.Request().ConnectProp().Port, peer_.Port());
    EXPECT_EQ(exchange_.GetServerVersion(), "2.0");
    exchange_.DownloadClient(ClientPath());
    EXPECT_EQ(test::ReadFile(ClientPath()), "new client");

    // The indexes 0, 1 and 2 rely on the calls above: connecting sends the login, GetServerVersion
    // the query, and DownloadClient then starts with FLE_OPEN.
    auto login = peer_.Message(0);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->GetString("TYPE", ""), "LOGIN");
    // The fallback "?" tells a missing key from an empty one: these fields must be sent, with
    // empty text.
    for (const char* key : {"USERNAME", "PASSWORD", "GROUP", "APPNAME", "DATABASENAME"})
        EXPECT_EQ(login->GetString(key, "?"), "") << key;
    // In contrast to the fields above, these must be absent altogether, not merely empty.
    for (const char* key : {"PARAMS", "DATA", "MAINLINK", "USEDB", "LOCKID"})
        EXPECT_FALSE(login->Find(key)) << key;

    auto query = peer_.Message(1);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->GetString("TYPE", ""), "BOEXEC");
    EXPECT_EQ(query->GetString("BONAME", ""), "Get_ClientVersion");
    TnsParams params;
    params.LoadFromList("PARAMS", *query);
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params.Items(0).Name, "USER");
    EXPECT_EQ(params.Items(0).Value.AsString(), "LUMOX");

    auto open = peer_.Message(2);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->GetString("FLE_NAME", ""), "LUMOX.EXE");
    EXPECT_EQ(open->GetInteger("FLE_MODE", 0), 64);
    // One FLE_NEXT is enough because the 10 bytes of "new client" do not fill a block, and a short
    // block ends the copy. A file of exactly 8192 bytes would need a second one, answered with an
    // empty block.
    EXPECT_EQ(FileCommands(), (std::vector<std::string>{"FLE_OPEN", "FLE_POS", "FLE_POS",
                                                        "FLE_SIZE", "FLE_NEXT", "FLE_CLOSE"}));
}

// One way for the peer to answer the version query and the text GetServerVersion must return for
// it. Name also becomes part of the test's name, so it has to be unique and made of letters and
// digits.
struct TVersionCase {
    const char* Name;
    std::function<void(TPeerLink&, TmList&)> Answer;
    std::string Expected;
};

// Found by GoogleTest through argument lookup; without it a failing case would be shown as raw
// bytes of the struct.
void PrintTo(const TVersionCase& c, std::ostream* os) {
    *os << c.Name;
}

class VersionQueryTest : public PeerExchangeTest,
                         public testing::WithParamInterface<TVersionCase> {};

TEST_P(VersionQueryTest, ReportsTheVersionOrNothingWithoutRaising) {
    // The content is empty because this test never opens the file.
    Serve("", {.Version = GetParam().Answer});
    EXPECT_EQ(exchange_.GetServerVersion(), GetParam().Expected);
    EXPECT_TRUE(exchange_.Request().Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VersionQueryTest,
    testing::Values(
        TVersionCase{
            "Reported",
            [](TPeerLink& l, TmList& m) { ReplyVersion(l, m, Variant(std::string("3.1"))); },
            "3.1"},
        TVersionCase{"NumberConvertedToText",
                     [](TPeerLink& l, TmList& m) { ReplyVersion(l, m, Variant(int32_t{7})); }, "7"},
        TVersionCase{"ResultFalse",
                     [](TPeerLink& l, TmList& m) { test::ReplyRefused(l, m, 11, "no version"); },
                     ""},
        TVersionCase{"ResultFalseSilently",
                     [](TPeerLink& l, TmList& m) { test::ReplyRefused(l, m, -1, ""); }, ""},
        TVersionCase{"NoServerVersion",
                     [](TPeerLink& l, TmList& m) {
                         auto reply = test::MakeReply(m, true);
                         TnsParams out;
                         // The result list is there but holds only another name, so the version
                         // has to be looked up by name and not taken from the first entry.
                         out.AddParam("OTHER", Variant(std::string("9.9")));
                         out.SaveToList("BORESULT", *reply);
                         l.SendList(*reply);
                     },
                     ""},
        TVersionCase{"NoResultList", test::ReplyOk, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// One way for a download to go wrong. Size is the length of the content really served; File
// answers a command itself and returns true, or returns false to let the file script answer.
struct TBrokenDownloadCase {
    const char* Name;
    size_t Size;
    std::function<bool(TPeerLink&, TmList&, test::TFileServeScript&)> File = {};
    std::string Error;  // exact text; empty: any file service error
};

void PrintTo(const TBrokenDownloadCase& c, std::ostream* os) {
    *os << c.Name;
}

// FLE_SIZE answered with the real size plus delta.
std::function<bool(TPeerLink&, TmList&, test::TFileServeScript&)> SizeOffBy(size_t size,
                                                                            int32_t delta) {
    // With size 8193, a delta of 100 announces 8293 bytes and the copy ends 100 short. A delta of
    // -1 announces 8192, which the first block uses up, so the one byte of the second block is too
    // many.
    return [size, delta](TPeerLink& link, TmList& m, test::TFileServeScript&) {
        if (m.GetString("COMMAND", "") != "FLE_SIZE") return false;
        auto reply = test::MakeReply(m, true);
        reply->SetInteger("FLE_SIZE", static_cast<int32_t>(size) + delta);
        link.SendList(*reply);
        return true;
    };
}

class BrokenDownloadTest : public PeerExchangeTest,
                           public testing::WithParamInterface<TBrokenDownloadCase> {};

TEST_P(BrokenDownloadTest, FailsAndKeepsTheOldClient) {
    const TBrokenDownloadCase& c = GetParam();
    Serve(Pattern(c.Size), {.File = c.File});
    const std::string error = DownloadError();
    // An empty Error still demands a failure, because the empty text of a successful download
    // lacks the prefix.
    if (c.Error.empty()) {
        EXPECT_TRUE(error.starts_with("File Service Error\r\n")) << error;
    } else {
        EXPECT_EQ(error, c.Error);
    }
    ExpectOldClientIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenDownloadTest,
    testing::Values(
        TBrokenDownloadCase{"OpenRefused", 10,
                            [](TPeerLink& l, TmList& m, test::TFileServeScript&) {
                                if (m.GetString("COMMAND", "") != "FLE_OPEN") return false;
                                test::ReplyRefused(l, m, 2, "File not found");
                                return true;
                            },
                            ""},
        TBrokenDownloadCase{
            "ServesLessThanItsSize", 8193, SizeOffBy(8193, 100),
            "File Service Error\r\nIncomplete download: received 8193 of 8293 bytes"},
        TBrokenDownloadCase{"ServesMoreThanItsSize", 8193, SizeOffBy(8193, -1),
                            "File Service Error\r\nThe server sent more than the 8192 bytes it "
                            "announced"},
        // Full blocks for ever: the copy would never end by itself.
        TBrokenDownloadCase{"EndlessFullBlocks", 100000,
                            [](TPeerLink& l, TmList& m, test::TFileServeScript&) {
                                if (m.GetString("COMMAND", "") != "FLE_NEXT") return false;
                                auto reply = test::MakeReply(m, true);
                                const int32_t asked = m.GetInteger("FLE_PSIZE", 0);
                                // The claimed length and the block's real length agree, so the
                                // total is all that can give this peer away. FLE_SIZE still comes
                                // from the file script: 12 blocks of 8192 make 98304 bytes, and
                                // the 13th passes 100000.
                                reply->SetInteger("FLE_PSIZE", asked);
                                TMemoryStream block;
                                block.SetSize(asked);
                                reply->SetStream("DATA", block);
                                l.SendList(*reply);
                                return true;
                            },
                            "File Service Error\r\nThe server sent more than the 100000 bytes it "
                            "announced"},
        TBrokenDownloadCase{
            "LinkClosedMidFile", 3 * 8192,
            [nexts = std::make_shared<int>(0)](TPeerLink& l, TmList& m, test::TFileServeScript&) {
                // The counter advances only on FLE_NEXT, as the first condition short-circuits.
                // The first block is served normally and the second request cuts the link. It is
                // held by shared pointer because std::function copies the lambda, and all copies
                // must count together.
                if (m.GetString("COMMAND", "") != "FLE_NEXT" || (*nexts)++ < 1) return false;
                auto reply = test::MakeReply(m, true);
                reply->SetString("DATA", std::string(8192, 'x'));
                l.CloseMidPacket(*reply);
                return true;
            },
            ""},
        TBrokenDownloadCase{"BlockCarriesLessThanItClaims", 100,
                            [](TPeerLink&, TmList&, test::TFileServeScript& file) {
                                // Only changes how the file script behaves; returning false leaves
                                // the actual answer to that script.
                                file.CarryShort.store(1);
                                return false;
                            },
                            ""},
        TBrokenDownloadCase{"CloseRefused", 8193,
                            [](TPeerLink& l, TmList& m, test::TFileServeScript&) {
                                // All 8193 bytes have arrived by now, yet a refused close still
                                // counts as a failed download, so the client may be replaced only
                                // after the close has succeeded.
                                if (m.GetString("COMMAND", "") != "FLE_CLOSE") return false;
                                test::ReplyRefused(l, m, 3, "cannot close");
                                return true;
                            },
                            ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The temporary file is made before anything is asked of the server; when it cannot be,
// the error names it and the server hears nothing.
TEST_F(PeerExchangeTest, UncreatableFileAsksTheServerNothing) {
    Serve("new client");
    // Taken after Serve, so the login is already counted and any increase comes from
    // DownloadClient.
    const size_t before = peer_.MessageCount();
    const std::string missing = dir_.File("missing");
    try {
        exchange_.DownloadClient(missing + "/lumox.exe");
        FAIL() << "downloaded";
    } catch (const EStreamError& e) {
        // The name keeps its literal XXXXXX because no file was created to fill it in. The error
        // also comes without the "File Service Error" prefix, since the failure is local.
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + missing +
                                             "/.lumox.exe.XXXXXX\". No such file or directory");
    }
    EXPECT_EQ(peer_.MessageCount(), before);
    ExpectOldClientIntact();
}

}  // namespace
}  // namespace ns
