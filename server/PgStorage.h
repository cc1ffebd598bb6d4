#pragma once
// The shared storage: one PostgreSQL database for every instance of the server in a
// cluster. Sessions borrow pooled connections (server/PgPool.h): one for each request
// outside a transaction, one held from STARTTRANSACTION to its end. Transactions run at
// REPEATABLE READ, so that a write on data another session changed since the
// transaction's first read fails (81) as on SQLite.
//
// Each instance keeps a row in ns_instances (server/PgSchema.h) and renews it from a thread
// of its own every LeaseMs / 5 (at most every second). The same loop deletes the rows of
// instances whose lease ran out, with their session locks; sweeps expired locks; frees the
// locks of sessions that ended; and, while the database server cannot be reached,
// reconnects with growing pauses (every pool refuses at once meanwhile). So the session
// locks of an instance that died are freed at most LeaseMs + one renewal period after its
// last renewal.
//
// Hooks for other cluster services: Instance() (the row's id, 0 before the first
// registration) and OnConnected, run on the lease thread with its connection after every
// (re)connect, e.g. to LISTEN again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/LockTable.h"
#include "server/PgLockStatements.h"
#include "server/PgPool.h"
#include "server/Storage.h"
#include "system/Mutex.h"

namespace ns {

class TServerLog;

struct TPgStorageSettings {
    std::string Uri;
    std::string InstanceName;
    int32_t SessionConnections = 16;  // --db-connections
    int32_t ServiceConnections = 4;   // locks and counters: one per database thread
    int32_t LinkConnections = 0;      // lock statements sent by the network threads
    std::chrono::milliseconds Lease{10000};
    std::chrono::milliseconds LockWait{25};
    TLockLimits LockLimits;
    // Counter rows of the whole cluster (--max-counters): rows are never dropped, so the
    // bound holds over every instance and restart.
    int32_t MaxCounters = 10000;
    // Ended sessions whose locks are still to be freed; past it (a database away while many
    // sessions end) the instance registers anew, which frees all its session locks at once.
    size_t MaxPendingReleases = 10000;
};

class TPgStorage : public TStorage, private TSharedLocks {
public:
    // Connects and creates or upgrades the schema once before it returns; when that fails
    // the storage still comes up, refuses with the reason (CheckUsable), and the lease loop
    // tries again. log may be null.
    TPgStorage(TPgStorageSettings settings, TFileBudget* budget, TServerLog* log);
    ~TPgStorage() override;
    TPgStorage(const TPgStorage&) = delete;
    TPgStorage& operator=(const TPgStorage&) = delete;

    std::unique_ptr<TStorageSession> OpenSession() override;
    TIdBlock TakeIds(const std::string& field, int64_t count) override;
    int64_t DescriptorsPerSession() const override { return 0; }
    TSharedLocks* SharedLocks() override { return this; }
    void CheckUsable() override { health_.Check(); }

    int64_t Instance() const { return instance_.load(); }
    const std::string& InstanceName() const { return settings_.InstanceName; }
    // The schema version found before the start's migration (0: created now); -1 before
    // the database was first reached.
    int32_t SchemaVersionFound() const { return schemaFound_.load(); }
    TPgPool& Sessions() { return sessions_; }
    // Ended sessions' owners kept to be freed, at most MaxPendingReleases.
    size_t PendingReleases();
    // Set before the storage is shared with other threads.
    std::vector<std::function<void(TPgConnection&)>> OnConnected;

    // The statement of a lock request (server/PgLockStatements.h). Raises TServiceError
    // (80) for a session's lock before the instance is registered.
    TPgStatement LockStatement(const std::string& name, const std::string& owner, bool sessionOwned,
                               int64_t lockTimeMs);
    std::string SessionOwner(uint64_t serial) override;
    // Runs statement on a services connection, waiting for it.
    void Run(const TPgStatement& statement);
    // A connection for each network thread that sends lock statements itself
    // (server/PgLockLink.h): LinkConnections of them.
    TPgPool& Links() { return links_; }
    TPgHealth& Health() { return health_; }

private:
    // TSharedLocks
    void Lock(const std::string& name, const std::string& owner, bool sessionOwned,
              int64_t lockTimeMs) override;
    void Unlock(const std::string& name, const std::string& owner) override;
    bool HeldByAnother(const std::string& name, const std::string& owner) override;
    void ReleaseLater(const std::string& owner) override;
    int64_t Count() override;
    int64_t OwnerCount() override;
    int64_t OwnerBytes() override;
    // The one integer a query on a services connection answers.
    int64_t Scalar(const char* query);

    void Log(const std::string& line, bool warning = false);
    // Connects the lease loop's connection, migrates and registers; false on failure.
    bool Connect();
    void Register();
    // One round of the loop on a connected link; raises TServiceError.
    void Renew();
    void LeaseLoop();

    const TPgStorageSettings settings_;
    TServerLog* log_;
    TPgSettings connection_;
    TPgHealth health_;
    TPgPool sessions_;
    TPgPool services_;
    TPgPool links_;
    std::atomic<int64_t> instance_{0};
    std::atomic<int32_t> schemaFound_{-1};
    // Only the lease thread touches it after the constructor.
    std::unique_ptr<TPgConnection> lease_;

    Mutex loopLock_;  // a leaf
    CondVar wake_;
    bool stopping_ NS_GUARDED_BY(loopLock_) = false;
    // Owners of sessions that ended, to be freed; at most MaxPendingReleases.
    std::vector<std::string> releases_ NS_GUARDED_BY(loopLock_);
    // Too many releases piled up while the database was away: the instance registers anew,
    // which frees every session lock it held.
    bool releasesDropped_ NS_GUARDED_BY(loopLock_) = false;
    // A pool found a connection lost: the loop looks at the server now.
    bool lookNow_ NS_GUARDED_BY(loopLock_) = false;
    std::thread thread_;
};

}  // namespace ns
