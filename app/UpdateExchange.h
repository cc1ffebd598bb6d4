#pragma once
// The three server operations of an update. The flow only sees this interface; the
// implementation over the request component owns the connection.
#include <cstdint>
#include <functional>
#include <string>

namespace ns {

inline constexpr uint16_t kDefaultServerPort = 8000;

// What the flow knows of the release it downloads.
struct TClientRelease {
    std::string Version;    // as the server announced it; a cut download resumes only for it
    std::string UpdateKey;  // the publisher's public key in base64; empty: no signature check
    // Whether the blocks the old client already holds may be reused ("Delta Updates").
    bool DeltaUpdates = true;
};

// How far a download has come: Kept bytes were left by an earlier run, Received came in
// this one, of Total for the whole file.
struct TDownloadProgress {
    int64_t Kept = 0;
    int64_t Received = 0;
    int64_t Total = 0;
};
using TDownloadProgressEvent = std::function<void(const TDownloadProgress& progress)>;

class TUpdateExchange {
public:
    virtual ~TUpdateExchange() = default;

    // Connects and logs in; raises with the failure's text otherwise.
    virtual void ConnectToServer(const std::string& address, uint16_t port) = 0;
    // The client version the server reports; empty when it reports none or the query
    // fails (a failed query raises nothing).
    virtual std::string GetServerVersion() = 0;
    // Puts the whole remote client of release at localPath; raises when that fails, leaving
    // the file at localPath as it was. progress (may be empty) hears of each block.
    virtual void DownloadClient(const std::string& localPath, const TClientRelease& release,
                                const TDownloadProgressEvent& progress) = 0;
};

}  // namespace ns
