#pragma once
// The update exchange over the request component and its socket engine, both owned here
// for the whole run. Every request blocks on the socket and is handled on the calling
// (main) thread.
#include <cstdint>
#include <functional>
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
// The output of "Get_ClientVersion" that names the new client's block map, when there is one.
inline constexpr const char* kBlockMapParam = "BLOCK_MAP";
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
    // Also notes the block map the reply names, if any, for DownloadClient.
    std::string GetServerVersion() override;
    // With a block map offered, a local client at localPath and release.DeltaUpdates, first
    // builds the new client from the old one's blocks and reads only the rest; a map that
    // cannot be read or a result that fails its checks falls back to the whole download.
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

    // Told what a download reused and read, in words (the headless mode prints it).
    std::function<void(const std::string&)> OnNote;

    // What the last DownloadClient did by delta; Used false when it downloaded whole.
    struct TDeltaReport {
        bool Used = false;
        uint64_t Reused = 0;    // bytes copied from the old client
        uint64_t Fetched = 0;   // bytes of the new client read from the server
        uint64_t MapBytes = 0;  // bytes of the block map read from the server
    };
    const TDeltaReport& LastDelta() const { return lastDelta_; }

private:
    // The delta update; false when it did not produce the new client (nothing is left).
    bool DownloadDelta(const std::string& localPath, const TClientRelease& release,
                       const std::string& publicKey);
    void Note(const std::string& text) {
        if (OnNote) OnNote(text);
    }

    // The signature file's text, read through its own file client on the same link.
    std::string ReadSignatureFile();

    // Declared first: the request disconnects through the engine when it is destroyed.
    std::unique_ptr<TClientSocketEngine> ClientSocketEngine1;
    std::unique_ptr<TRequest> Request1;
    // The remote name of the block map the last version query offered; empty: none.
    std::string offeredMap_;
    TDeltaReport lastDelta_;
};

}  // namespace ns
