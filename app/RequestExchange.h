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
inline constexpr const char* kRemoteSignatureName = "LUMOX.EXE.SIG";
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
    // Downloads into a partial file beside localPath (continuing one a cut download of the
    // same version left), checks the size and, with an update key, the signature read from
    // kRemoteSignatureName, and only then renames it over localPath. A failure leaves
    // localPath untouched; a cut download keeps its partial file for the next run.
    void DownloadClient(const std::string& localPath, const TClientRelease& release,
                        const TDownloadProgressEvent& progress) override;
    // One download that keeps nothing when it fails: a new uniquely named file beside
    // localPath, renamed over it once every byte of the server's size has arrived.
    void DownloadClient(const std::string& localPath);

    TRequest& Request() { return *Request1; }

private:
    // The signature file's text, read through its own file client on the same link.
    std::string ReadSignatureFile();

    // Declared first: the request disconnects through the engine when it is destroyed.
    std::unique_ptr<TClientSocketEngine> ClientSocketEngine1;
    std::unique_ptr<TRequest> Request1;
};

}  // namespace ns
