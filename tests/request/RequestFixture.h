#pragma once
// A request wired to a socket engine and a scriptable loopback peer, with the error
// dialog and the events recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/MessageList.h"
#include "platform/MainLoop.h"
#include "platform/UiHooks.h"
#include "request/Request.h"
#include "system/NsErrors.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientSocketEngine.h"

namespace ns::test {

// Records the size of every engine Send and SendMore, the pieces a packet is written in.
// A packet written at once counts as its head and body.
class TRecordingEngine : public TClientSocketEngine {
public:
    void Send(const void* buffer, int32_t count) override {
        {
            std::lock_guard<std::mutex> lock(sizesLock);
            sizes.push_back(count);
        }
        TClientSocketEngine::Send(buffer, count);
    }
    void SendMore(const void* buffer, int32_t count) override {
        {
            std::lock_guard<std::mutex> lock(sizesLock);
            sizes.push_back(count);
            ++moreFollows;
        }
        TClientSocketEngine::SendMore(buffer, count);
    }
    // Recorded as the two sends it stands for, when it writes.
    bool TrySendAtOnce(const void* head, int32_t headCount, const void* body,
                       int32_t bodyCount) override {
        std::lock_guard<std::mutex> lock(sizesLock);
        if (!TClientSocketEngine::TrySendAtOnce(head, headCount, body, bodyCount)) return false;
        if (headCount > 0) sizes.push_back(headCount);
        sizes.push_back(bodyCount);
        ++atOnce;
        return true;
    }
    TWaitOutcome BlockingReceive() override {
        if (!IsMainThread()) ++offMainSocketReads;
        return TClientSocketEngine::BlockingReceive();
    }
    // Requests that read the socket themselves on a thread other than the main thread.
    std::atomic<int> offMainSocketReads{0};
    std::vector<int32_t> TakeSizes() {
        std::lock_guard<std::mutex> lock(sizesLock);
        std::vector<int32_t> out;
        out.swap(sizes);
        return out;
    }
    std::mutex sizesLock;
    std::vector<int32_t> sizes;
    // Sends that said more bytes follow at once.
    int moreFollows = 0;
    // Packets written whole by TrySendAtOnce.
    std::atomic<int> atOnce{0};
};

struct TErrorEventRecord {
    bool isTimeOut;
    int32_t code;
    std::string msg;
};

// A peer script that never answers.
inline void Silent(TPeerLink&, TmList&) {}

class RequestTest : public ::testing::Test {
protected:
    static constexpr int32_t kRelaxedTimeOut = 20;

    void SetUp() override {
        InitMainThread();
        previousHook_ = SetErrorMessageHook(
            [this](const std::string&, const std::string& text) { dialogs.push_back(text); });
    }
    void TearDown() override {
        request.reset();
        SetErrorMessageHook(previousHook_);
    }

    // A request aimed at the peer with its events recorded. Tests that expect a time-out
    // set 1 s; the others keep a generous limit so a loaded machine cannot fail them.
    TRequest& MakeRequest(TRequestOptions options = kDefaultRequestOptions) {
        request = std::make_unique<TRequest>();
        request->SetOptions(options);
        request->SetTimeOut(kRelaxedTimeOut);
        request->ConnectProp().Host = "127.0.0.1";
        request->ConnectProp().Port = peer.Port();
        request->SetClientEngine(&engine);
        request->OnError = [this](TSocketRequest&, bool isTimeOut, int32_t code,
                                  const std::string& msg, bool& handled) {
            errors.push_back({isTimeOut, code, msg});
            handled = handleErrors;
        };
        request->OnConnected = [this](TSocketRequest&) { ++connectedEvents; };
        request->OnDisconnected = [this](TSocketRequest&) { ++disconnectedEvents; };
        return *request;
    }

    // Answers LOGIN and hands everything else to script.
    void ScriptAfterLogin(TPeerHandler script) {
        peer.SetHandler([script](TPeerLink& link, TmList& message) {
            if (message.GetString("TYPE", "") == "LOGIN")
                ReplyOk(link, message);
            else
                script(link, message);
        });
    }

    // Keeps the main loop running until done() or timeoutMs.
    static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
        PumpWait(timeoutMs, 1, done);
        return done();
    }

    TRequestPeer peer;
    TRecordingEngine engine;
    std::unique_ptr<TRequest> request;
    std::vector<std::string> dialogs;
    std::vector<TErrorEventRecord> errors;
    bool handleErrors = false;
    int connectedEvents = 0;
    int disconnectedEvents = 0;

private:
    TErrorMessageHook previousHook_;
};

}  // namespace ns::test
