// The protocol dispatcher on its own: message lists in, replies out, no sockets.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "encoding/Coding.h"
#include "encoding/NsParams.h"
#include "server/RequestDispatcher.h"
#include "server/ServiceError.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

// Cheapest hash parameters: the tests check the logic, not the cost.
std::string FastHash(const std::string& password) {
    // Passes libsodium's lowest work and memory limits, so a test can build a store of several
    // users and try many passwords without a noticeable wait.
    return TUserStore::HashPassword(password, crypto_pwhash_OPSLIMIT_MIN,
                                    crypto_pwhash_MEMLIMIT_MIN);
}

// Fixture for calling the dispatcher directly with message lists. The dispatcher and the default
// session are both created on first use, so a test first adjusts config and users and then makes
// its first call; the helpers below build a request, send it and hand back the reply list.
class DispatcherTest : public ::testing::Test {
protected:
    // The 200 ms delay is a value the tests look for: a refused login must report it in
    // ReplyDelayMs, an accepted one must report 0.
    void SetUp() override {
        config = TestConfig(folder.Path());
        config.LoginFailDelayMs = 200;
    }

    // Builds the dispatcher on the first call and returns the same one afterwards. The users
    // pointer is read at that moment, so a store assigned later would not reach it; a null pointer
    // means logins are accepted without a password check. A test that needs other constructor
    // arguments can fill the dispatcher member beforehand.
    TRequestDispatcher& Dispatcher() {
        if (!dispatcher)
            dispatcher = std::make_unique<TRequestDispatcher>(config, users.get(), log.Log());
        return *dispatcher;
    }
    // Returns a separate session owned by the caller, for tests that need a second client or a
    // clean login state. MaxAliases is read here, so a test must set it before the session exists.
    std::unique_ptr<TServerSession> NewSession() {
        return std::make_unique<TServerSession>("10.1.2.3", "10.1.2.3:4000", config.MaxAliases);
    }
    // The session used when a helper gets no explicit one. Resetting the member makes the next
    // call start again with a session that is not logged in.
    TServerSession& Session() {
        if (!session) session = NewSession();
        return *session;
    }

    // Sends the entries as one request through HandleList. A null "on" selects the default
    // session, and the outcome is copied out only when the caller asks for it. Each request sent
    // this way must produce a reply, whether it succeeds or fails.
    std::unique_ptr<TmList> Call(const std::vector<TEntry>& entries, TServerSession* on = nullptr,
                                 TDispatchOutcome* outcome = nullptr) {
        auto request = MakeList(entries);
        auto reply = std::make_unique<TmList>();
        const TDispatchOutcome result =
            Dispatcher().HandleList(on ? *on : Session(), *request, *reply);
        EXPECT_TRUE(result.HasReply);
        if (outcome) *outcome = result;
        return reply;
    }
    // The credentials fit both setups: without a user store any name passes, and the tests that
    // use a store and call this put alice with "secret" in it. ASSERT_TRUE leaves only this
    // helper, not the calling test.
    void LogIn(TServerSession* on = nullptr) {
        auto reply = Call({Int("ID", 1), Str("TYPE", "LOGIN"), Str("USERNAME", "alice"),
                           Str("PASSWORD", "secret")},
                          on);
        ASSERT_TRUE(reply->GetBoolean("RESULT")) << reply->GetString("MSG");
    }
    // The entries come in by value, so the three common ones can be put in front without changing
    // the caller's list. The request then takes the same path as any other call.
    std::unique_ptr<TmList> File(const std::string& command, std::vector<TEntry> entries,
                                 TServerSession* on = nullptr) {
        entries.insert(entries.begin(),
                       {Str("TYPE", "#FILESERV"), Int("ID", 7), Str("COMMAND", command)});
        return Call(entries, on);
    }
    // Opens with mode 64, one of the modes accepted as read-only, and returns the alias that later
    // FLE_ commands must quote. A failed open is recorded together with the name and the server's
    // message.
    std::string Open(const std::string& name, TServerSession* on = nullptr) {
        auto reply = File("FLE_OPEN", {Str("FLE_NAME", name), Int("FLE_MODE", 64)}, on);
        EXPECT_TRUE(reply->GetBoolean("RESULT")) << name << ": " << reply->GetString("MSG");
        return reply->GetString("FLE_ALIAS");
    }
    // Checks the form shared by all failure replies. RESULT is read with a default of true, so a
    // reply that lacks the entry fails the check instead of passing as a refusal. The exact text
    // is compared only when given, but some message must be there in every case.
    static void ExpectFailure(TmList& reply, int32_t code, const std::string& message = {}) {
        EXPECT_FALSE(reply.GetBoolean("RESULT", true));
        EXPECT_EQ(reply.GetInteger("ERRCODE"), code) << reply.GetString("MSG");
        if (!message.empty()) {
            EXPECT_EQ(reply.GetString("MSG"), message);
        }
        EXPECT_FALSE(reply.GetString("MSG").empty());
    }

    // Members are destroyed in reverse order, so the session and the dispatcher go before the user
    // store, the log and the folder they work with. Keep this order when adding members.
    TTempFolder folder;
    TCapturedLog log;
    TServerConfig config;
    // Null by default, which gives an open login; a store with no users in it is something else
    // and refuses everybody.
    std::unique_ptr<TUserStore> users;
    std::unique_ptr<TRequestDispatcher> dispatcher;
    std::unique_ptr<TServerSession> session;
};

TEST_F(DispatcherTest, EveryRequestBeforeLoginIsRefusedWithItsId) {
    // The list includes an empty and an unknown type, so the login check has to come before the
    // type is looked at. The request also carries entries for business objects and files, which
    // leaves the missing login as the reason for the refusal.
    for (const std::string type : {"BOEXEC", "#FILESERV", "LOCK", "CLIENTMSG", "", "NONSENSE"}) {
        auto reply = Call({Int("ID", 42), Str("TYPE", type), Str("BONAME", "Get_ClientVersion"),
                           Str("COMMAND", "FLE_OPEN"), Str("FLE_NAME", "x")});
        SCOPED_TRACE(type);
        ExpectFailure(*reply, seNotLoggedIn, "Not logged in");
        EXPECT_EQ(reply->GetInteger("ID"), 42);
        // A refusal must not carry even an empty result of the command that was asked for.
        EXPECT_FALSE(reply->Find("BORESULT"));
        EXPECT_FALSE(reply->Find("FLE_ALIAS"));
    }
}

TEST_F(DispatcherTest, OpenLoginAnswersSessionEntriesAndHandsBackLoginData) {
    // Set before the first Dispatcher() call, which is when the dispatcher receives the
    // configuration.
    config.Banner = "Test banner";
    config.DateFormat = "dd.mm.yyyy";
    auto request = MakeList(
        {Int("ID", 3), Str("TYPE", "LOGIN"), Str("USERNAME", "anyone"), Str("PASSWORD", "")});
    // SaveToList writes the parameters into an existing list, so this request is built by hand and
    // sent through HandleList instead of Call.
    TnsParams data;
    data.AddParam("CLIENT", Variant("unit test"));
    data.AddParam("BUILD", Variant(int32_t(17)));
    data.SaveToList("DATA", *request);
    TmList reply;
    Dispatcher().HandleList(Session(), *request, reply);

    EXPECT_TRUE(reply.GetBoolean("RESULT"));
    EXPECT_EQ(reply.GetInteger("ID"), 3);
    EXPECT_EQ(reply.GetString("BANNER"), "Test banner");
    EXPECT_EQ(reply.GetString("DATEFORMAT"), "dd.mm.yyyy");
    EXPECT_EQ(reply.GetString("LOCALADDR"), "10.1.2.3");
    EXPECT_NE(reply.GetInteger("HASH"), 0);
    // The client's own parameters must come back with their types kept: a string and an integer go
    // in, and both are read back from the reply.
    TnsParams back;
    back.LoadFromList("DATA", reply);
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.ParamValue("CLIENT", Variant()).AsString(), "unit test");
    EXPECT_EQ(back.ParamValue("BUILD", Variant()).AsInteger(), 17);

    // Without DATA in the request the reply must leave the entry out, not add an empty one.
    auto plain =
        Call({Int("ID", 4), Str("TYPE", "LOGIN"), Str("USERNAME", "x"), Str("PASSWORD", "y")});
    EXPECT_TRUE(plain->GetBoolean("RESULT"));
    EXPECT_FALSE(plain->Find("DATA"));
}

TEST_F(DispatcherTest, CheckedLoginAcceptsOnlyTheRightPasswordAndSaysNothingMore) {
    users = std::make_unique<TUserStore>(TUserStore::Parse(
        "# test users\nalice:" + FastHash("secret") + "\nbob:" + FastHash("hunter2") + "\n",
        "users"));
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } const cases[] = {
        {"alice", "secret", true},  {"bob", "hunter2", true},
        {"alice", "Secret", false}, {"alice", "", false},
        {"bob", "secret", false},   {"carol", "secret", false},  // unknown user, a valid password
        {"", "secret", false},      {"ALICE", "secret", false},
    };
    // Each case gets its own session, so an accepted login in one case cannot make a later refusal
    // look like a success.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        auto on = NewSession();
        TDispatchOutcome outcome;
        auto reply = Call({Int("ID", 9), Str("TYPE", "LOGIN"), Str("USERNAME", c.user),
                           Str("PASSWORD", c.password)},
                          on.get(), &outcome);
        EXPECT_EQ(reply->GetBoolean("RESULT"), c.accepted);
        EXPECT_EQ(on->LoggedIn, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(outcome.ReplyDelayMs, 0);
        } else {
            // The same code and text are expected for a wrong password, an unknown user and an
            // empty name, so the reply does not tell which of them was the problem.
            ExpectFailure(*reply, seLoginFailed, "Login failed");
            EXPECT_EQ(outcome.ReplyDelayMs, 200);
            EXPECT_FALSE(reply->Find("BANNER"));
            // A follow-up request on the same session shows that the refusal holds in practice and
            // not only in the LoggedIn flag.
            auto after =
                Call({Int("ID", 10), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")},
                     on.get());
            ExpectFailure(*after, seNotLoggedIn);
        }
    }
    // Covers accepted and refused attempts alike: no log line may contain a password that was
    // sent, whether it was right or wrong.
    for (const auto& line : log.Lines())
        for (const char* secret : {"secret", "hunter2", "Secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(DispatcherTest, RefusedLoginEndsAnEarlierSession) {
    users = std::make_unique<TUserStore>(
        TUserStore::Parse("alice:" + FastHash("secret") + "\n", "users"));
    LogIn();
    // The session is logged in at this point. A second login with a wrong password must clear that
    // state, so the file request after it is refused for lack of a login, before its name matters.
    auto refused =
        Call({Int("ID", 2), Str("TYPE", "LOGIN"), Str("USERNAME", "alice"), Str("PASSWORD", "x")});
    ExpectFailure(*refused, seLoginFailed);
    auto after = File("FLE_OPEN", {Str("FLE_NAME", "a")});
    ExpectFailure(*after, seNotLoggedIn);
}

TEST_F(DispatcherTest, UsersWithoutAnyEntryLetNobodyIn) {
    // The text holds only a comment line, so the store exists but is empty. It must not be treated
    // like a null store, which would let this login through.
    users = std::make_unique<TUserStore>(TUserStore::Parse("# nobody yet\n", "users"));
    auto reply =
        Call({Int("ID", 1), Str("TYPE", "LOGIN"), Str("USERNAME", ""), Str("PASSWORD", "")});
    ExpectFailure(*reply, seLoginFailed, "Login failed");
}

TEST_F(DispatcherTest, GetClientVersionAnswersTheConfiguredVersion) {
    LogIn();
    struct Case {
        const char* product;
        const char* version;  // nullptr: fails
    } const cases[] = {{"LUMOX", "2.0"}, {"lumox", "2.0"}, {"OTHER", nullptr}, {"", nullptr}};
    // The product name matches without regard to case. An unknown and an empty product must both
    // fail, with a message that names the product as the cause and without a BORESULT entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        auto request =
            MakeList({Int("ID", 5), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")});
        TnsParams in;
        in.AddParam("USER", Variant(c.product));
        in.SaveToList("PARAMS", *request);
        TmList reply;
        Dispatcher().HandleList(Session(), *request, reply);
        EXPECT_EQ(reply.GetInteger("ID"), 5);
        if (c.version) {
            EXPECT_TRUE(reply.GetBoolean("RESULT"));
            TnsParams out;
            out.LoadFromList("BORESULT", reply);
            EXPECT_EQ(out.ParamValue("SERVER_VERSION", Variant()).AsString(), c.version);
        } else {
            ExpectFailure(reply, seBusinessObjectFailed);
            EXPECT_NE(reply.GetString("MSG").find("product"), std::string::npos);
            EXPECT_FALSE(reply.Find("BORESULT"));
        }
    }
}

TEST_F(DispatcherTest, UnknownBusinessObjectAndTypeAndMalformedEntriesFailClearly) {
    LogIn();
    auto unknown = Call({Int("ID", 1), Str("TYPE", "BOEXEC"), Str("BONAME", "Drop_Tables")});
    ExpectFailure(*unknown, seUnknownBusinessObject, "Unknown business object: Drop_Tables");

    // Sent after the login, so the type itself is judged now; before it, the same request would be
    // answered with "Not logged in".
    auto type = Call({Int("ID", 2), Str("TYPE", "DROPTABLES")});
    ExpectFailure(*type, seUnsupportedType, "Unsupported message type: DROPTABLES");

    // Entries of the wrong kind: BONAME as an integer, ID as a string.
    auto kind = Call({Int("ID", 3), Str("TYPE", "BOEXEC"), Int("BONAME", 5)});
    // A wrong entry kind makes the request bad, but the ID was readable and must still be echoed
    // so the client can match the reply.
    ExpectFailure(*kind, seBadRequest);
    EXPECT_EQ(kind->GetInteger("ID"), 3);
    // An ID of the wrong kind counts as 0 in the reply, and the request still gets an answer.
    auto badId = Call({Str("ID", "seven"), Str("TYPE", "BOEXEC"), Str("BONAME", "x")});
    EXPECT_EQ(badId->GetInteger("ID"), 0);
    EXPECT_FALSE(badId->GetBoolean("RESULT", true));
}

TEST_F(DispatcherTest, FileNamesThatCouldLeaveTheFolderAreRefused) {
    folder.Write("inside.txt", "inside");
    ASSERT_EQ(::mkdir(folder.PathOf("sub").c_str(), 0700), 0);
    folder.Write("sub/nested.txt", "nested");
    // One link points outside the folder and the next one to a file inside it. Both must be
    // refused, so the rule is about links as such and not about where they lead.
    ASSERT_EQ(::symlink("/etc/passwd", folder.PathOf("outside-link").c_str()), 0);
    ASSERT_EQ(::symlink("inside.txt", folder.PathOf("inside-link").c_str()), 0);
    // A plain open of a FIFO for reading blocks until a writer appears, so a server that opened it
    // that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(folder.PathOf("fifo").c_str(), 0600), 0);
    LogIn();
    // Names refused for their form give seInvalidFileName, while names of good form that are not
    // regular files give seFileAccessDenied. The name with the NUL needs its explicit length of 15
    // (10 + 1 + 4); without it the string would end at "inside.txt" and name a real file. The 300
    // letters exceed the usual limit of 255 bytes for a file name.
    struct Case {
        std::string name;
        int32_t code;
    } const cases[] = {
        {"../x", seInvalidFileName},
        {"/etc/passwd", seInvalidFileName},
        {"sub/nested.txt", seInvalidFileName},
        {"sub\\nested.txt", seInvalidFileName},
        {"..", seInvalidFileName},
        {".", seInvalidFileName},
        {"", seInvalidFileName},
        {std::string("inside.txt\0.jpg", 15), seInvalidFileName},
        {std::string(300, 'a'), seInvalidFileName},
        {"missing.txt", seFileNotFound},
        {"outside-link", seFileAccessDenied},
        {"inside-link", seFileAccessDenied},
        {"sub", seFileAccessDenied},
        {"fifo", seFileAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.name));
        auto reply = File("FLE_OPEN", {Str("FLE_NAME", c.name), Int("FLE_MODE", 64)});
        ExpectFailure(*reply, c.code);
        EXPECT_FALSE(reply->Find("FLE_ALIAS"));
    }
    // None of the refused opens may leave an entry behind in the session's file table.
    EXPECT_EQ(Session().Files.Count(), 0u);
}

TEST_F(DispatcherTest, WithoutAServedFolderNoFileOpens) {
    config.Root.clear();
    // The file does exist, so the refusal can only come from the cleared root.
    folder.Write("a.txt", "a");
    LogIn();
    ExpectFailure(*File("FLE_OPEN", {Str("FLE_NAME", "a.txt")}), seNoServedFolder);
}

TEST_F(DispatcherTest, NamesMatchWithoutRegardToCaseAndAnExactMatchWins) {
    folder.Write("LUMOX.EXE", "program");
    folder.Write("Data.bin", "upper");
    folder.Write("data.bin", "lower");
    LogIn();
    // "DATA.BIN" matches neither data file exactly. The expected winner is "Data.bin", whose 'D'
    // (68) sorts before 'd' (100), so the choice must not depend on the order in which the
    // directory lists its files. The two names need a file system that tells case apart.
    struct Case {
        const char* asked;
        const char* contents;
    } const cases[] = {{"lumox.exe", "program"}, {"LUMOX.EXE", "program"}, {"Lumox.Exe", "program"},
                       {"data.bin", "lower"},    {"Data.bin", "upper"},    {"DATA.BIN", "upper"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string alias = Open(c.asked);
        auto block = File("FLE_NEXT", {Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 100)});
        TMemoryStream bytes;
        block->GetStream("DATA", bytes);
        // The block is raw bytes without a terminator, so the length has to come from the stream
        // size.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.Memory()), size_t(bytes.GetSize())),
                  c.contents);
        // Closing here keeps one file open at a time, so the number of cases does not run into the
        // alias limit.
        File("FLE_CLOSE", {Str("FLE_ALIAS", alias)});
    }
}

TEST_F(DispatcherTest, OpenModesThatWriteAreRefused) {
    folder.Write("a.txt", "a");
    LogIn();
    // Each of these modes has at least one of the two lowest bits set: 64 | 1 is 65, and both
    // 65535 and -1 have all low bits set. Any such bit must lead to a refusal.
    for (const int32_t mode : {65535, -1, 1, 2, 64 | 1, 64 | 2}) {
        SCOPED_TRACE(mode);
        ExpectFailure(*File("FLE_OPEN", {Str("FLE_NAME", "a.txt"), Int("FLE_MODE", mode)}),
                      seFileAccessDenied, "Files are served read-only");
    }
    // Here both low bits are clear (0, 64, 16 and 32), so the other bits in the mode must not get
    // in the way of opening.
    for (const int32_t mode : {0, 64, 0x10, 0x20}) {
        auto reply = File("FLE_OPEN", {Str("FLE_NAME", "a.txt"), Int("FLE_MODE", mode)});
        EXPECT_TRUE(reply->GetBoolean("RESULT")) << mode;
    }
}

TEST_F(DispatcherTest, SizePositionAndBlocksFollowTheReadPosition) {
    const auto bytes = PatternBytes(2500);
    folder.Write("f.bin", bytes);
    // Smaller than the file, so a single request cannot return all 2500 bytes and the cut at the
    // limit becomes visible.
    config.BlockLimit = 1000;
    LogIn();
    const std::string alias = Open("f.bin");
    EXPECT_EQ(File("FLE_SIZE", {Str("FLE_ALIAS", alias)})->GetInteger("FLE_SIZE"), 2500);
    // Sending -1 asks for the position without moving it. The default of 99 tells a real answer of
    // 0 from a reply that lacks DATA.
    EXPECT_EQ(File("FLE_POS", {Str("FLE_ALIAS", alias), Int("DATA", -1)})->GetInteger("DATA", 99),
              0);

    // Blocks are cut at the block limit whatever is asked, and advance the position.
    auto first = File("FLE_NEXT", {Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 5000)});
    EXPECT_EQ(first->GetInteger("FLE_PSIZE"), 1000);
    EXPECT_EQ(first->GetInteger("FLE_POS"), 1000);
    TMemoryStream data;
    first->GetStream("DATA", data);
    ASSERT_EQ(data.GetSize(), 1000);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1000, data.Memory()));

    // One step sets the position, then reads. Setting 5 and reading 10 bytes leaves the position
    // at 15, which the next step's -1 query must report. From 2490 only 2500 - 2490 = 10 bytes are
    // left, although 100 are asked for.
    struct Step {
        int32_t setTo;  // FLE_POS DATA
        int32_t expectPos;
        int32_t ask;
        int32_t expectBytes;
    } const steps[] = {
        {5, 5, 10, 10},         // set inside the file
        {-1, 15, 0, 0},         // a query does not move; a zero-byte read is fine
        {2490, 2490, 100, 10},  // a short last block
        {9999, 2500, 100, 0},   // beyond the end: pulled back to it; reads give nothing
        {0, 0, 1, 1},
    };
    // The steps share one alias and build on each other, so their order matters.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.setTo);
        EXPECT_EQ(
            File("FLE_POS", {Str("FLE_ALIAS", alias), Int("DATA", s.setTo)})->GetInteger("DATA"),
            s.expectPos);
        auto block = File("FLE_NEXT", {Str("FLE_ALIAS", alias), Int("FLE_PSIZE", s.ask)});
        ASSERT_TRUE(block->GetBoolean("RESULT")) << block->GetString("MSG");
        EXPECT_EQ(block->GetInteger("FLE_PSIZE"), s.expectBytes);
        EXPECT_EQ(block->GetInteger("FLE_POS"), s.expectPos + s.expectBytes);
        // DATA must be present even when the block is empty, as at the end of the file.
        ASSERT_TRUE(block->Find("DATA"));
        TMemoryStream got;
        block->GetStream("DATA", got);
        ASSERT_EQ(got.GetSize(), s.expectBytes);
        EXPECT_TRUE(
            std::equal(got.Memory(), got.Memory() + got.GetSize(), bytes.begin() + s.expectPos));
    }
    // -1 is the query value for a position, so -2 is the first negative one that counts as an
    // error. For a block size, -1 is already invalid.
    ExpectFailure(*File("FLE_POS", {Str("FLE_ALIAS", alias), Int("DATA", -2)}), seInvalidArgument);
    ExpectFailure(*File("FLE_NEXT", {Str("FLE_ALIAS", alias), Int("FLE_PSIZE", -1)}),
                  seInvalidArgument);
}

TEST_F(DispatcherTest, AliasesAreRandomBoundedAndBelongToTheirSession) {
    folder.Write("a.txt", "a");
    // Must come before LogIn, because that call creates the session and the session takes the
    // limit when it is built.
    config.MaxAliases = 3;
    LogIn();
    std::set<std::string> aliases;
    // The same file is opened three times and must yield three different aliases; a repeated one
    // would shrink the set.
    for (int i = 0; i < 3; ++i) aliases.insert(Open("a.txt"));
    ASSERT_EQ(aliases.size(), 3u);
    for (const auto& alias : aliases) EXPECT_EQ(alias.size(), 32u);
    ExpectFailure(*File("FLE_OPEN", {Str("FLE_NAME", "a.txt")}), seTooManyOpenFiles);

    // The set is sorted, so this is the smallest alias and not necessarily the one opened first.
    // Any of the three would do.
    const std::string first = *aliases.begin();
    auto other = NewSession();
    LogIn(other.get());
    ExpectFailure(*File("FLE_SIZE", {Str("FLE_ALIAS", first)}, other.get()), seUnknownAlias);
    // The foreign close must fail without touching the file. The owner's close that follows
    // succeeds, which shows the alias was still open.
    ExpectFailure(*File("FLE_CLOSE", {Str("FLE_ALIAS", first)}, other.get()), seUnknownAlias);

    EXPECT_TRUE(File("FLE_CLOSE", {Str("FLE_ALIAS", first)})->GetBoolean("RESULT"));
    ExpectFailure(*File("FLE_CLOSE", {Str("FLE_ALIAS", first)}), seUnknownAlias);
    ExpectFailure(*File("FLE_NEXT", {Str("FLE_ALIAS", first), Int("FLE_PSIZE", 1)}),
                  seUnknownAlias);
    EXPECT_FALSE(Open("a.txt").empty());  // room again
    // The alias is already closed here, yet the expected error is about the command, so the
    // command name is checked before the alias.
    ExpectFailure(*File("FLE_TRUNCATE", {Str("FLE_ALIAS", first)}), seUnknownFileCommand);
}

// Payload level: type words, control packets and undecodable bytes.
class DispatcherPayloadTest : public DispatcherTest {
protected:
    // Sends raw bytes through HandlePayload on the default session. The reply vector is
    // overwritten on each call, so it ends up empty when the dispatcher wrote nothing, and a test
    // can reuse it in a loop.
    TDispatchOutcome Handle(const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) {
        TMemoryStream in;
        if (!payload.empty()) in.WriteBuffer(payload.data(), int64_t(payload.size()));
        TMemoryStream out;
        const TDispatchOutcome outcome = Dispatcher().HandlePayload(Session(), in, out);
        reply.assign(out.Memory(), out.Memory() + out.GetSize());
        return outcome;
    }
    static std::vector<uint8_t> Control(const std::string& text) {
        return BuildControlPayload(text);
    }
};

TEST_F(DispatcherPayloadTest, PingIsAnsweredWithPongAndOtherControlTextsAreIgnored) {
    std::vector<uint8_t> reply;
    auto outcome = Handle(BuildPingPayload(), reply);
    EXPECT_TRUE(outcome.HasReply);
    // Compared byte for byte first and then parsed, so both the wire form and the version read
    // from it are fixed.
    EXPECT_EQ(reply, BuildPongPayload(kServerProtocolVersion));
    int32_t version = 0;
    EXPECT_TRUE(ParsePong(reply.data(), int64_t(reply.size()), version));
    EXPECT_EQ(version, kServerProtocolVersion);

    // Besides the texts that are not a ping, one raw payload announces a length of 6 but carries a
    // single byte, and another has the type word 3. All of them are dropped without a reply, and
    // the link stays open.
    for (const auto& payload : {Control("^PONG^"), Control("^PING"), Control(""),
                                std::vector<uint8_t>{13, 0, 0, 0, 6, 0, 0, 0, '^'},
                                std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3}}) {
        outcome = Handle(payload, reply);
        EXPECT_FALSE(outcome.HasReply);
        EXPECT_FALSE(outcome.CloseLink);
        EXPECT_TRUE(reply.empty());
    }
}

TEST_F(DispatcherPayloadTest, UnknownTypeWordsAndStubsCloseTheLink) {
    std::vector<uint8_t> reply;
    // Two payloads carry a complete four-byte type word that is not known, and two are too short
    // to hold one. Both kinds must end the link without a reply.
    for (const auto& payload :
         {std::vector<uint8_t>{1, 0, 0, 0, 9}, std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
          std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{7}}) {
        EXPECT_TRUE(Handle(payload, reply).CloseLink);
        EXPECT_TRUE(reply.empty());
    }
}

TEST_F(DispatcherPayloadTest, UndecodableListsAreAnsweredWithAnError) {
    // Each broken payload is a copy of this valid one with a single change, so each refusal can be
    // traced to that change.
    auto valid = SaveList(*LoginList(1, "a", "b"));
    std::vector<std::vector<uint8_t>> payloads;
    auto badSignature = valid;
    badSignature[5] ^= 0xFF;
    payloads.push_back(badSignature);
    payloads.push_back(std::vector<uint8_t>(valid.begin(), valid.begin() + 30));  // cut short
    auto hugeBody = valid;
    // 0x7FFFFFF0 is 15 below the largest int32, so adding even the 28 header bytes to it in 32
    // bits would overflow. The length check has to hold for such values too.
    EncodeFixedInt32(hugeBody.data() + 24, 0x7FFFFFF0);  // body length beyond the packet
    payloads.push_back(hugeBody);
    auto hugeCount = valid;
    EncodeFixedInt32(hugeCount.data() + 28 + 24, 0x40000000);  // entry count beyond the body
    payloads.push_back(hugeCount);
    auto compressedGarbage = valid;
    compressedGarbage[8] = 1;  // claims zlib data that is not
    payloads.push_back(compressedGarbage);

    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> reply;
        const auto outcome = Handle(payloads[i], reply);
        ASSERT_TRUE(outcome.HasReply);
        TMemoryStream stream;
        stream.WriteBuffer(reply.data(), int64_t(reply.size()));
        // Writing leaves the position at the end, so it must go back to 0 before the list can be
        // read.
        stream.SetPosition(0);
        TmList list;
        ASSERT_TRUE(list.LoadFromStream(stream));
        ExpectFailure(list, seBadRequest);
        // The request's ID could not be read, so the reply must carry an explicit 0; the default
        // of -1 would reveal a missing entry.
        EXPECT_EQ(list.GetInteger("ID", -1), 0);
    }
    EXPECT_FALSE(Session().LoggedIn);
}

// A list of count identical entries: a few hundred bytes once deflated, count * 13 and
// more inflated.
std::vector<uint8_t> ManyEntries(int32_t count, bool compress) {
    // The list starts with an ID but has no BONAME. Once decoded, it therefore still fails, but
    // with an ID that shows it was decoded.
    auto list = MakeList({Int("ID", 5), Str("TYPE", "BOEXEC")});
    for (int32_t i = 0; i < count; ++i) {
        auto entry = std::make_unique<TRefInfo>();
        entry->Kind = rkBoolean;
        entry->Size = 1;
        // The array form of make_unique zeroes the byte, so the added entries are all alike and
        // deflate very well.
        entry->Data = std::make_unique<uint8_t[]>(1);
        list->AddEntry(std::move(entry));
    }
    list->Compress = compress;
    return SaveList(*list);
}

TEST_F(DispatcherPayloadTest, LargeListsAreRefusedBeforeLoginAndTakenAfter) {
    // 100000 entries of at least 13 bytes come to 1.3 million bytes once inflated, while the
    // packet itself stays below the limit. The size check must therefore look at the inflated
    // size.
    const std::vector<uint8_t> bomb = ManyEntries(100000, true);
    ASSERT_LT(bomb.size(), size_t(config.PreLoginLimit));  // small on the wire
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
    } const cases[] = {
        {"compressed, small packet, large body", bomb},
        {"plain, over the limit", ManyEntries(config.PreLoginLimit / 8, false)},
    };
    // At 13 bytes or more per entry, a list of PreLoginLimit / 8 entries is over the limit without
    // compression: a limit of 8000 would give 1000 entries and at least 13000 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool loggedIn : {false, true}) {
            if (loggedIn) LogIn();
            std::vector<uint8_t> out;
            ASSERT_TRUE(Handle(c.payload, out).HasReply);
            TMemoryStream stream;
            stream.WriteBuffer(out.data(), int64_t(out.size()));
            stream.SetPosition(0);
            TmList reply;
            ASSERT_TRUE(reply.LoadFromStream(stream));
            if (loggedIn) {
                // Decoded and handled: the missing BONAME is what is wrong with it.
                EXPECT_EQ(reply.GetInteger("ID"), 5);
                EXPECT_NE(reply.GetString("MSG"), "Request too large before login");
            } else {
                ExpectFailure(reply, seBadRequest, "Request too large before login");
            }
            // Drops the session, so the next round starts logged out and only the explicit LogIn
            // changes that.
            session.reset();
        }
    }
}

TEST_F(DispatcherTest, OpenFilesAreBoundedAcrossSessionsWithAResourceError) {
    folder.Write("f.bin", "data");
    // Built by hand to set a server-wide limit of 3 open files. Dispatcher() finds the member
    // filled and uses this one.
    dispatcher = std::make_unique<TRequestDispatcher>(config, nullptr, log.Log(), 3);
    TFileBudget& budget = dispatcher->FileBudget();
    // Both sessions draw on the dispatcher's budget. They are locals of the test, so they are gone
    // before the fixture destroys the dispatcher that owns it.
    auto first = std::make_unique<TServerSession>("a", "a:1", config.MaxAliases, &budget);
    auto second = std::make_unique<TServerSession>("b", "b:1", config.MaxAliases, &budget);
    LogIn(first.get());
    LogIn(second.get());
    Open("f.bin", first.get());
    const std::string alias = Open("f.bin", first.get());
    Open("f.bin", second.get());
    // The first session holds two files and this one holds one, which uses up the budget of 3. The
    // message tells this refusal from the limit per session, and the count below must stay at 3
    // after the failed open.
    auto refused = File("FLE_OPEN", {Str("FLE_NAME", "f.bin")}, second.get());
    ExpectFailure(*refused, seTooManyOpenFiles, "Too many open files on the server");
    EXPECT_EQ(budget.InUse(), 3);

    File("FLE_CLOSE", {Str("FLE_ALIAS", alias)}, first.get());
    Open("f.bin", second.get());
    // The close and the reopen brought the count back to 3, one of them held by the first session.
    // Destroying that session must return its file and leave 2.
    first.reset();  // a closed link gives its files back
    EXPECT_EQ(budget.InUse(), 2);
    Open("f.bin", second.get());
}

TEST_F(DispatcherTest, RunningOutOfDescriptorsIsAResourceErrorNotAMissingFile) {
    folder.Write("f.bin", "data");
    const TServedFolder served(folder.Path());
    // In a child, whose descriptor limit can be used up without harm to the tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so neither the test framework's shutdown nor
    // the fixture's cleanup, which belongs to the parent, runs twice.
    if (child == 0) {
        // A first throw while descriptors are free: the runtime's own first-use work (the
        // sanitizers' type checks) must not be what runs out.
        try {
            served.Open("missing");
        } catch (const TServiceError&) {
        }
        const rlimit low{32, 32};
        ::setrlimit(RLIMIT_NOFILE, &low);
        // Duplicates descriptor 0 until the limit of 32 is reached, so the open that follows has
        // none left.
        while (::dup(0) >= 0) {
        }
        try {
            served.Open("f.bin");
            ::_exit(0);
        } catch (const TServiceError& e) {
            ::_exit(e.Code);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child passes the error code as its exit status, which keeps only the low 8 bits, so the
    // code has to fit into 0 to 255. A status of 0 would mean that the file had opened.
    EXPECT_EQ(WEXITSTATUS(status), seTooManyOpenFiles);
}

TEST_F(DispatcherTest, ALinksRepeatedRefusalsAreSummedUpInTheLog) {
    constexpr int kRefused = 100;
    // None of these requests follows a login, so all 100 are refused on the same link.
    for (int i = 0; i < kRefused; ++i) Call({Int("ID", i), Str("TYPE", "BOEXEC")});
    Dispatcher().FlushRefusalSummary(Session());
    // The exact number of lines written before the summary takes over is left open between 1 and
    // 10. The summary must account for the rest: with 10 lines logged it has to say 90.
    int logged = 0;
    for (const auto& line : log.Lines())
        if (line.find(" failed: ") != std::string::npos) ++logged;
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, 10);
    EXPECT_TRUE(log.Contains(std::to_string(kRefused - logged) +
                             " more refusals from 10.1.2.3:4000 suppressed"));
    // Each link has its own allowance.
    auto other = std::make_unique<TServerSession>("b", "b:1", config.MaxAliases);
    // The first link has used up its allowance by now, so this line appears only if the count is
    // kept per session.
    Call({Int("ID", 1), Str("TYPE", "BOEXEC")}, other.get());
    EXPECT_TRUE(log.Contains("b:1 user= (not logged in) BOEXEC failed"));
}

TEST_F(DispatcherPayloadTest, MutatedRequestsNeverBreakTheDispatcher) {
    folder.Write("f.bin", PatternBytes(3000));
    // Logged in first, so requests that survive their mutation get past the login check and into
    // the commands.
    LogIn();
    const std::vector<std::vector<uint8_t>> seeds = {
        SaveList(*MakeList({Int("ID", 1), Str("TYPE", "#FILESERV"), Str("COMMAND", "FLE_OPEN"),
                            Str("FLE_NAME", "f.bin"), Int("FLE_MODE", 64)})),
        SaveList(
            *MakeList({Int("ID", 2), Str("TYPE", "BOEXEC"), Str("BONAME", "Get_ClientVersion")})),
        SaveList(*LoginList(3, "user", "password")),
    };
    // A xorshift generator with a fixed start value, so each run makes the same mutations and a
    // failing round can be repeated. The state must not be 0, because shifts and XOR would keep it
    // there.
    uint32_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int closed = 0;
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        auto payload = seeds[round % seeds.size()];
        // Replaces one to four bytes at offsets from 4 up to the last byte. A new value can equal
        // the old one, so now and then a request stays valid.
        const int flips = 1 + int(next() % 4);
        for (int f = 0; f < flips; ++f)
            payload[4 + next() % (payload.size() - 4)] = uint8_t(next());
        // About one payload in eight is also cut to between 4 and size - 1 bytes, which leaves at
        // least the type word.
        if (next() % 8 == 0) payload.resize(4 + next() % (payload.size() - 4));
        std::vector<uint8_t> reply;
        const TDispatchOutcome outcome = Handle(payload, reply);
        // The type word is never touched: every outcome is a closed link or a list reply
        // that names the request it answers (0 when the request's own ID was unreadable).
        if (outcome.CloseLink) {
            ++closed;
            continue;
        }
        ASSERT_TRUE(outcome.HasReply) << "round " << round << ": neither a reply nor a close";
        TMemoryStream stream;
        stream.WriteBuffer(reply.data(), int64_t(reply.size()));
        stream.SetPosition(0);
        TmList list;
        ASSERT_TRUE(list.LoadFromStream(stream)) << "round " << round << ": unreadable reply";
        ASSERT_TRUE(list.Find("ID")) << "round " << round << ": a reply without ID";
        ++answered;
    }
    // The mutations reach the handlers, not only the decoder's refusals.
    EXPECT_GT(answered, 0);
    // Only recorded in the test results and not checked, because no particular number of closed
    // links is required.
    RecordProperty("closed", closed);
}

}  // namespace
}  // namespace ns::test
