#pragma once
// The update exchange over the request component and its socket engine, both owned here
// for the whole run. Every request blocks on the socket and is handled on the calling
// (main) thread.
#include <cstdint>
#include <memory>
#include <string>

#include "app/ExchangeSettings.h"
#include "app/UpdateExchange.h"
#include "encoding/Stream.h"
#include "request/Request.h"
#include "transport/ClientSocketEngine.h"

namespace ns {

// Server-side names of the update.
inline constexpr const char* kClientVersionObject = "Get_ClientVersion";
inline constexpr const char* kProductParam = "USER";
inline constexpr const char* kProductTag = "LUMOX";
inline constexpr const char* kServerVersionParam = "SERVER_VERSION";
inline constexpr const char* kRemoteClientName = "LUMOX.EXE";
inline constexpr uint16_t kRemoteClientMode = fmOpenRead | fmShareDenyNone;

// Applies settings to request and makes engine its client engine. Only while disconnected.
void ConfigureRequest(TRequest& request, TClientEngine& engine, const TExchangeSettings& settings);

class TRequestExchange : public TUpdateExchange {
public:
    // The settings of an update; the address and port come with ConnectToServer.
    TRequestExchange();
    // Disconnects.
    ~TRequestExchange() override;
    TRequestExchange(const TRequestExchange&) = delete;
    TRequestExchange& operator=(const TRequestExchange&) = delete;

    void ConnectToServer(const std::string& address, uint16_t port) override;
    std::string GetServerVersion() override;
    // Downloads into a new file beside localPath and renames it over localPath only once
    // every byte of the server's size has arrived; a failure leaves localPath untouched.
    void DownloadClient(const std::string& localPath) override;

    TRequest& Request() { return *Request1; }

private:
    // Declared first: the request disconnects through the engine when it is destroyed.
    std::unique_ptr<TClientSocketEngine> ClientSocketEngine1;
    std::unique_ptr<TRequest> Request1;
};

}  // namespace ns
