#pragma once
// Helpers of the server tests: a temporary served folder, a server on an ephemeral loopback
// port with its log captured, a raw socket client, and message-list builders.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/MessageList.h"
#include "server/RequestServer.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "system/Mutex.h"

namespace ns::test {

// A fresh folder under /tmp, removed with everything in it.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    void Write(const std::string& name, std::string_view text) const;

private:
    std::string path_;
};

// Deterministic pseudo-random bytes.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed = 1);

// A log whose lines are kept for the test to look at.
class TCapturedLog {
public:
    TCapturedLog();
    TServerLog& Log() { return log_; }
    std::vector<std::string> Lines();
    bool Contains(std::string_view text);

private:
    Mutex mutex_;
    std::vector<std::string> lines_ NS_GUARDED_BY(mutex_);
    TServerLog log_;
};

// A test's configuration: ephemeral loopback port, two threads, no failed-login pause, a
// database in memory.
TServerConfig TestConfig(const std::string& root = {});

// The socket server, started in this process.
class TTestServer {
public:
    explicit TTestServer(const TServerConfig& config);
    ~TTestServer();
    uint16_t Port() const { return server_->Port(); }
    TRequestServer& Server() { return *server_; }
    TCapturedLog& Log() { return log_; }

private:
    TCapturedLog log_;
    std::unique_ptr<TRequestServer> server_;
};

// A blocking TCP client on 127.0.0.1 for hand-made bytes, over the shared test sockets.
class TRawClient {
public:
    explicit TRawClient(uint16_t port);
    ~TRawClient();
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Send(const void* data, size_t size);
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    // Sends frame over and over, never reading, until the server has taken nothing for
    // stallMs or maxBytes went out; returns the bytes sent.
    size_t SendUntilStalled(const std::vector<uint8_t>& frame, size_t maxBytes, int stallMs);
    // Frames a saved list and sends it.
    bool SendList(TmList& list);
    // One payload, or nothing when the server closes or timeoutMs passes.
    std::optional<std::vector<uint8_t>> ReadPayload(int timeoutMs = 5000);
    // One payload loaded as a list.
    bool ReadList(TmList& list, int timeoutMs = 5000);
    // Sends list and reads the reply into reply.
    bool Exchange(TmList& list, TmList& reply, int timeoutMs = 5000);
    // True when the server closes the link within timeoutMs (bytes still sent are dropped).
    bool WaitClosed(int timeoutMs = 5000);
    void ShutdownSending();

private:
    int fd_ = -1;
};

// Builders for requests.
struct TEntry {
    enum TKind { String, Integer, Boolean } Kind;
    std::string Name;
    std::string Text;
    int32_t Number = 0;
};
TEntry Str(std::string name, std::string value);
TEntry Int(std::string name, int32_t value);
std::unique_ptr<TmList> MakeList(const std::vector<TEntry>& entries);
std::unique_ptr<TmList> LoginList(int32_t id, const std::string& user, const std::string& password);

std::vector<uint8_t> SaveList(TmList& list);
// Sends request on a new connection to 127.0.0.1:port and returns all that comes back until
// the server closes (empty when it closed without answering).
std::string HttpExchange(uint16_t port, const std::string& request);
std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload);

}  // namespace ns::test
