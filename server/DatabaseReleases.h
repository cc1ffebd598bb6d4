#pragma once
// Releases recorded in PostgreSQL (ns_releases), for several instances that serve the same
// products. `publish --database` records one; every instance watches the table (a LISTEN
// wakes it at once, a poll catches what a lost notification missed) and serves, for each
// product, the newest release whose file it holds itself with the recorded size, SHA-256
// and signature. Until its copy matches (shared storage may lag behind) it keeps serving
// the one before, and logs why once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "server/ReleaseRecord.h"
#include "system/Mutex.h"

namespace ns {

class TServerLog;
class TPgLinkConnection;

// Releases kept per product; older ones are deleted by the publish that passes this.
inline constexpr int kReleasesKeptPerProduct = 16;

// Records release and wakes the instances; raises std::runtime_error.
void RecordRelease(const std::string& uri, const TReleaseRecord& release);

class TDatabaseReleases {
public:
    // ready: true once the schema is there (the storage registered its instance); until
    // then the watcher waits quietly.
    TDatabaseReleases(std::string uri, std::string root, TServerLog& log,
                      std::function<bool()> ready = {},
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1000));
    ~TDatabaseReleases();  // stops the thread
    TDatabaseReleases(const TDatabaseReleases&) = delete;
    TDatabaseReleases& operator=(const TDatabaseReleases&) = delete;

    void Start();
    void Stop();
    // The version of product to answer now; nullopt when the database names none this
    // instance can serve. Never waits for the database.
    std::optional<std::string> Find(std::string_view product) const;
    // Times the table was read (for tests).
    uint64_t Reads() const { return reads_.load(); }

private:
    struct TStamp {
        uint64_t Device = 0, Inode = 0;
        int64_t Size = -1, ModifiedNs = 0;
        bool operator==(const TStamp&) const = default;
    };
    struct TChecked {
        TStamp Stamp;
        TFileDigest Digest;
    };
    void Run();
    void Refresh(TPgLinkConnection& connection);
    // The file's digest, computed again only when the file changed.
    std::optional<TFileDigest> Digest(const std::string& path, std::string& why);

    const std::string uri_, root_;
    TServerLog& log_;
    const std::function<bool()> ready_;
    const std::chrono::milliseconds poll_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> reads_{0};
    mutable Mutex mutex_;
    std::map<std::string, std::string> served_ NS_GUARDED_BY(mutex_);  // product key -> version
    // The thread's own.
    std::map<std::string, TChecked> digests_;
    std::set<std::string> explained_;  // what was logged, so each reason is logged once
    bool reportedDown_ = false;
    std::thread thread_;
};

}  // namespace ns
