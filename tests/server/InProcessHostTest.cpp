// The host side of the in-process link, loaded like any host library and driven by a
// request in in-process mode.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "encoding/NsParams.h"
#include "fileclient/FileClient.h"
#include "platform/MainLoop.h"
#include "request/InProcessLink.h"
#include "request/Request.h"
#include "server/ServiceError.h"
#include "server/UserStore.h"
#include "system/NsErrors.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"

#ifdef NS_SERVER_HOST_LIBRARY

namespace ns::test {
namespace {

using THostCreate = void* (*)(int32_t, const char* const*);
using THostFree = void (*)(void*);

// Drives the host library through the three entry points it exports, looked up by name at run
// time. A test that needs its own host calls MakeHost first, then MakeRequest, which hands the
// callback and the host pointer to the request.
class InProcessHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMainThread();
        // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test.
        library = ::dlopen(NS_SERVER_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        callback = reinterpret_cast<TnsHostCallback>(::dlsym(library, "do_razireruv_dll_called"));
        create = reinterpret_cast<THostCreate>(::dlsym(library, "request_server_host_create"));
        release = reinterpret_cast<THostFree>(::dlsym(library, "request_server_host_free"));
        ASSERT_TRUE(callback && create && release);
    }
    void TearDown() override {
        // The order matters: the request holds the callback and the host pointer, and both the
        // release function and the host's code live in the library, so the library is unloaded
        // last. The checks cover a SetUp that stopped half way, since TearDown still runs then.
        request.reset();
        if (host) release(host);
        if (library) ::dlclose(library);
    }
    // TearDown frees only the host made last, so a test may make one successfully. A null result
    // leaves nothing to free.
    void* MakeHost(std::vector<std::string> args) {
        // These pointers borrow from args and hold only until this function returns.
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        host = create(static_cast<int32_t>(argv.size()), argv.data());
        return host;
    }
    // A request in in-process mode. The engine is never connected; the login handshake
    // only needs one to ask whether a login is wanted.
    TRequest& MakeRequest(void* hostData, const std::string& user = "u",
                          const std::string& password = "p") {
        // Assigning destroys the previous request before the shared engine is given to the new
        // one, so a reference from an earlier call dangles from here on.
        request = std::make_unique<TRequest>();
        request->SetClientEngine(&engine);
        request->ConnectProp().UserName = user;
        request->ConnectProp().Password = password;
        request->SetInProcessHost(callback, hostData);
        return *request;
    }
    // A failed call gives "<failed>", while a reply without SERVER_VERSION gives an empty string,
    // so the two can be told apart.
    std::string Version(TRequest& r) {
        TnsParams in;
        TnsParams out;
        in.AddParam("USER", Variant("LUMOX"));
        if (!r.ExecuteBO("Get_ClientVersion", &in, &out)) return "<failed>";
        return out.ParamValue("SERVER_VERSION", Variant("")).AsString();
    }

    void* library = nullptr;
    TnsHostCallback callback = nullptr;
    THostCreate create = nullptr;
    THostFree release = nullptr;
    void* host = nullptr;
    // Declared before the request, which points to it, so that it is destroyed after it.
    TClientSocketEngine engine;
    std::unique_ptr<TRequest> request;
    TTempFolder folder;
};

TEST_F(InProcessHostTest, ARequestLogsInCallsAndDownloadsThroughTheHost) {
    folder.Write("LUMOX.EXE", PatternBytes(20000, 5));
    ASSERT_NE(
        MakeHost({"--root", folder.Path(), "--version", "LUMOX=3.1", "--banner", "in-process"}),
        nullptr);
    TRequest& r = MakeRequest(host);
    // In-process mode counts as connected before any login; only the calls are refused until then.
    EXPECT_TRUE(r.Connected());
    EXPECT_EQ(Version(r), "<failed>");  // not logged in yet
    EXPECT_NE(r.LastError.find("ServerError:Not logged in"), std::string::npos) << r.LastError;

    r.DoConnected();
    // The login reply is taken in as over a socket.
    EXPECT_EQ(r.LoginState.load(), 2);
    EXPECT_EQ(r.ConnectProp().Banner, "in-process");
    EXPECT_EQ(Version(r), "3.1");

    auto file = r.CreateFileClient();
    // The file was written as LUMOX.EXE, so this also checks that the name is found regardless of
    // case.
    file->Open("lumox.exe", 64);
    TMemoryStream local;
    EXPECT_EQ(file->ReadToStream(local, false), 20000);
    const auto expected = PatternBytes(20000, 5);
    // Fatal on a mismatch, because std::equal below reads 20000 bytes from local whatever its
    // size.
    ASSERT_EQ(local.GetSize(), 20000);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), local.Memory()));
    file.reset();  // closes the remote file
}

TEST_F(InProcessHostTest, CheckedLoginRefusesAWrongPassword) {
    folder.Write("users", "alice:" + TUserStore::HashPassword("secret", 1, 8192) + "\n");
    ASSERT_NE(MakeHost({"--users", folder.PathOf("users"), "--login-fail-delay", "0", "--version",
                        "LUMOX=2.0"}),
              nullptr);
    TRequest& wrong = MakeRequest(host, "alice", "guess");
    EXPECT_THROW(wrong.DoConnected(), NsException);
    EXPECT_EQ(wrong.LoginState.load(), 0);
    EXPECT_EQ(Version(wrong), "<failed>");
    // Logs in to the same host, so a refused login must not spoil it for the next request.
    TRequest& right = MakeRequest(host, "alice", "secret");
    right.DoConnected();
    EXPECT_EQ(Version(right), "2.0");
}

TEST_F(InProcessHostTest, TheDefaultHostServesLoginsButNoFiles) {
    // With null host data the callback serves a host of its own, without MakeHost.
    TRequest& r = MakeRequest(nullptr);
    r.DoConnected();
    auto file = r.CreateFileClient();
    EXPECT_THROW(file->Open("anything", 64), Exception);
    EXPECT_NE(r.LastError.find("No files are served"), std::string::npos) << r.LastError;
}

TEST_F(InProcessHostTest, TheCallbackContractHoldsForOddCalls) {
    ASSERT_NE(MakeHost({}), nullptr);
    // A non-null pointer and -1 are set before each call, so finding null and 0 afterwards proves
    // that the callback wrote both, even when it failed.
    const uint8_t* reply = reinterpret_cast<const uint8_t*>(1);
    int32_t replySize = -1;
    auto call = [&](int32_t code, const std::vector<uint8_t>& data) {
        reply = reinterpret_cast<const uint8_t*>(1);
        replySize = -1;
        return callback(host, code, data.empty() ? nullptr : data.data(), int32_t(data.size()),
                        &reply, &replySize);
    };
    const auto login = SaveList(*LoginList(4, "u", "p"));
    EXPECT_EQ(call(kHostCodeDropReply, {}), 0);                // nothing to drop
    EXPECT_NE(call(5, login), 0);                              // unknown code
    EXPECT_NE(call(kHostCodeAwaitReply, {}), 0);               // no bytes
    EXPECT_NE(call(kHostCodeAwaitReply, {7, 0, 0, 0, 1}), 0);  // not a message list
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(replySize, 0);

    // The message is accepted but its answer is not handed back.
    EXPECT_EQ(call(kHostCodeNoReply, login), 0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(call(kHostCodeAwaitReply, login), 0);
    ASSERT_NE(reply, nullptr);
    TMemoryStream bytes;
    // Copied out before the drop call below, after which the reply pointer must not be used.
    bytes.WriteBuffer(reply, replySize);
    bytes.SetPosition(0);
    TmList answer;
    ASSERT_TRUE(answer.LoadFromStream(bytes));
    EXPECT_EQ(answer.GetInteger("ID"), 4);
    EXPECT_TRUE(answer.GetBoolean("RESULT"));
    EXPECT_EQ(call(kHostCodeDropReply, {}), 0);

    auto garbage = login;
    // XOR with a non-zero value is certain to change the byte. The callback still returns 0: this
    // error travels inside the reply as ERRCODE, unlike the five bytes above, which gave a
    // non-zero result and no reply.
    garbage[5] ^= 0x55;
    EXPECT_EQ(call(kHostCodeAwaitReply, garbage), 0);
    bytes.Clear();
    bytes.WriteBuffer(reply, replySize);
    bytes.SetPosition(0);
    ASSERT_TRUE(answer.LoadFromStream(bytes));
    EXPECT_EQ(answer.GetInteger("ERRCODE"), seBadRequest);
    EXPECT_EQ(call(kHostCodeDropReply, {}), 0);
}

TEST_F(InProcessHostTest, BadHostOptionsGiveNoHost) {
    EXPECT_EQ(MakeHost({"--no-such-option", "1"}), nullptr);
    // A missing users file stops the creation instead of giving a host without those users.
    EXPECT_EQ(MakeHost({"--users", folder.PathOf("missing")}), nullptr);
}

}  // namespace
}  // namespace ns::test

#endif
