#pragma once
// The services besides business objects and files: transactions, named locks, unique
// numbers and table names. What needs the database is handed back as work for the
// caller to run off the network threads; locks and numbers from a reserved block are
// answered at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "encoding/MessageList.h"
#include "server/FileTable.h"
#include "server/LockTable.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/ServerSession.h"
#include "server/Storage.h"
#include "server/UniqueIds.h"
#include "system/Mutex.h"

namespace ns {

class TPgStorage;
struct TPgStatement;

// --instance, or else the host name and port (the configured one when port is 0).
std::string DefaultInstanceName(const TServerConfig& config, uint16_t port = 0);

// The budget unit of a connection's database-file descriptor. While other connections of the
// process hold locks on the file, SQLite keeps that descriptor open after the connection
// closes and hands it to the next connection it opens; so the unit stays charged, in a pool
// that the next connection draws on.
class TKeptDescriptor {
public:
    TKeptDescriptor() = default;
    explicit TKeptDescriptor(std::atomic<int64_t>* pool) : pool_(pool) {}
    ~TKeptDescriptor() {
        if (pool_) pool_->fetch_add(1);
    }
    TKeptDescriptor(TKeptDescriptor&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)) {}
    TKeptDescriptor& operator=(TKeptDescriptor&& other) noexcept {
        if (this != &other) {
            if (pool_) pool_->fetch_add(1);
            pool_ = std::exchange(other.pool_, nullptr);
        }
        return *this;
    }

private:
    std::atomic<int64_t>* pool_ = nullptr;
};

// A session's database connection, opened at its first use and closed when idle. One call
// at a time: the members but RolledBack are touched only by the session's work on the
// database pool, in order, never two at once.
struct TSessionDatabase {
    // The descriptors the connection holds, given back or kept after it closes (declared
    // first, destroyed last): its log's, and its database file's.
    TFileTicket Descriptors;
    TKeptDescriptor DatabaseFile;
    std::unique_ptr<TStorageSession> Connection;
    // Counts the transactions opened, so that a time limit set for one never ends the next.
    uint64_t Transaction = 0;
    std::chrono::steady_clock::time_point LastUse = std::chrono::steady_clock::now();
    // The time limit rolled the transaction back; the session's next request is told, once.
    std::atomic<bool> RolledBack{false};
};

// Work on the database for one request: writes the reply's entries, raises TServiceError.
using TDatabaseWork = std::function<void(TmList& reply)>;

class TServices {
public:
    // budget: the server's descriptors, which database connections draw on too; nullptr for
    // no limit.
    // log: for the shared storage's instance lease; may be null.
    explicit TServices(const TServerConfig& config, TFileBudget* budget = nullptr,
                       TServerLog* log = nullptr);

    // Opens the database now, so that a start can report it: the reason it cannot be
    // opened, naming its path, or empty.
    std::string Open();
    // Why the database does not answer a new session's query now, or empty (for /health).
    std::string Health();
    // The instance's name in a cluster, before the storage is opened (default: the host
    // name and the configured port).
    void SetInstanceName(const std::string& name);
    // Opened at its first use, and tried again at every later one while it cannot be.
    // Raises TServiceError seDatabaseUnavailable, with a text for clients: no server path.
    TStorage& Storage();
    // The session's connection, opened when it has none; raises TServiceError
    // seNoDatabaseConnection when the descriptor budget has no room for one.
    TStorageSession& Connect(TSessionDatabase& database);
    static std::shared_ptr<TSessionDatabase> DatabaseOf(TServerSession& session);

    static bool Handles(const std::string& type);
    // True when the answer to type needs no session connection but may wait for the
    // database (locks and numbers in a shared storage): it runs on a pool of its own, so that
    // sessions' long database work never holds it up.
    bool RunsOnServicesPool(const std::string& type);
    // Answers a request of one of those types into reply, or sets work; raises
    // TServiceError. A lock request on an opened shared storage also gets its statement,
    // which a network thread may send instead of running work (server/PgLockLink.h).
    void Handle(TServerSession& session, const std::string& type, TmList& request, TmList& reply,
                TDatabaseWork& work, std::shared_ptr<const TPgStatement>* statement = nullptr);
    // A session closed: its own locks are freed, its transaction rolled back.
    void SessionClosed(TServerSession& session);
    // Frees the locks a session owns (not those of its LOCKID), as when it closed: again
    // for a lock granted after that.
    void SessionLocksEnded(const TServerSession& session);

    // On the database pool, for one request of a session (database null for one that has
    // no connection): runs work, notes when it was last used and the transaction it opened.
    // A request after a rollback by the time limit is refused instead (seTransactionTimedOut).
    void RunWork(TSessionDatabase* database, const TDatabaseWork& work, TmList& answer);
    // Runs a request's statements on connection as one unit: when they fail, none of them
    // stays, so that a request that met another session's lock can simply run again.
    static void AsOneUnit(TStorageSession& connection, const std::function<void()>& body) {
        connection.AsOneUnit(body);
    }
    // On the database pool: the number of the transaction open now, 0 for none.
    static uint64_t OpenTransaction(const TSessionDatabase* database);
    // On the database pool: rolls transaction back and closes the connection, if that
    // transaction is still open.
    void EndTransactionPastLimit(TSessionDatabase& database, uint64_t transaction);
    // On the database pool: closes the connection when it holds no transaction and was
    // unused for the idle timeout.
    void CloseIdleConnection(TSessionDatabase& database);
    // On a network thread, before any request after login: raises seTransactionTimedOut once
    // after a rollback by the time limit.
    void ReportRollbackPastLimit(TServerSession& session);

    // A connection in WAL mode holds the database file and its log open; the shared-memory
    // index is opened once per process and lies within the server's reserve.
    static constexpr int64_t kDescriptorsPerConnection = 2;
    // Budget units charged for database files SQLite keeps open for reuse.
    int64_t KeptDescriptors() const { return keptDescriptors_.load(); }
    // The longest one statement waits in SQLite for another session's lock; the request is
    // then tried again later, off the thread, until --db-busy-timeout has passed.
    static constexpr int32_t kBusyWaitMs = 25;
    // Threads of the pool that answers locks and numbers of a shared storage.
    static constexpr int32_t kServicesThreads = 2;

    // The locks kept in memory (SQLite); a shared storage keeps them itself.
    TLockTable& Locks() { return locks_; }
    // Live locks and their owners wherever they are kept (the shared ones in the whole
    // cluster); raises TServiceError when the shared storage cannot be reached.
    int64_t LockCount();
    int64_t LockOwnerCount();
    int64_t LockOwnerBytes();
    // The shared storage's locks, or nullptr for locks in memory. Opens the storage.
    // The PostgreSQL storage once it was opened (Open or a request opened it), else
    // nullptr; never opens it. For the cluster's threads.
    TPgStorage* OpenedPgStorage();
    TSharedLocks* Shared();
    TUniqueIds& Ids() { return ids_; }
    // Who owns the locks a session takes: its user with its login's LOCKID, else the
    // session.
    std::string LockOwner(const TServerSession& session);

private:
    std::string TimedOutText() const;

    const TServerConfig config_;
    TServerLog* log_;
    const std::string path_;
    const int32_t busyTimeoutMs_;
    const int32_t transactionTimeoutSec_;
    const std::chrono::seconds idleTimeout_;
    TFileBudget* budget_;
    std::atomic<int64_t> keptDescriptors_{0};
    Mutex storageLock_;  // a leaf but for the storage's own
    std::unique_ptr<TStorage> storage_ NS_GUARDED_BY(storageLock_);
    // Set once with storage_; read without the lock after.
    std::atomic<TSharedLocks*> shared_{nullptr};
    std::atomic<TPgStorage*> pg_{nullptr};
    std::string instanceName_ NS_GUARDED_BY(storageLock_);
    TLockTable locks_;
    TUniqueIds ids_;
};

}  // namespace ns
