#pragma once
// Host side of the in-process link: a request in the same process hands its saved lists to
// do_razireruv_dll_called, which runs them through the server's dispatcher.
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "encoding/Stream.h"
#include "request/InProcessLink.h"
#include "server/RequestDispatcher.h"
#include "system/Mutex.h"

#define NS_HOST_EXPORT __attribute__((visibility("default")))

namespace ns {

class TInProcessHost {
public:
    // Reads the users file when the configuration names one; raises TConfigError.
    explicit TInProcessHost(const TServerConfig& config);

    // The TnsHostCallback contract: 0 with *reply/*replySize set on 999, 0 after 998 and
    // 970; any other value when there is no answer.
    int32_t Call(int32_t code, const uint8_t* data, int32_t size, const uint8_t** reply,
                 int32_t* replySize);

private:
    TServerConfig config_;
    TServerLog log_;
    std::unique_ptr<TUserStore> users_;
    std::unique_ptr<TRequestDispatcher> dispatcher_;
    // One request at a time, as over a socket. The two locks are never held together.
    Mutex sessionLock_;
    TServerSession session_ NS_GUARDED_BY(sessionLock_);
    // Each caller's answer stays valid until that caller's 970, whatever other threads do.
    Mutex repliesLock_;
    std::map<std::thread::id, std::unique_ptr<TMemoryStream>> replies_ NS_GUARDED_BY(repliesLock_);
};

}  // namespace ns

extern "C" {
// The host entry. hostData: a host from request_server_host_create, or NULL for the
// process-wide default host (default settings: open logins, no files served).
NS_HOST_EXPORT int32_t do_razireruv_dll_called(void* hostData, int32_t code, const uint8_t* data,
                                               int32_t size, const uint8_t** reply,
                                               int32_t* replySize);
// A host configured by the server's command-line options (args without the program name);
// NULL, with the reason on stderr, when they cannot be used.
NS_HOST_EXPORT void* request_server_host_create(int32_t argc, const char* const* argv);
NS_HOST_EXPORT void request_server_host_free(void* host);
}
