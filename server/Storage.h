#pragma once
// Where the services keep their data. The services see only these interfaces: the embedded
// SQLite database of one server (server/SqliteStorage.h) or a PostgreSQL database that
// several servers share (server/PgStorage.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/Variant.h"
#include "server/ServiceError.h"

namespace ns {

// A row of a query's result, one value per column: Null, a 64-bit integer, a double or a
// string.
using TStorageRow = std::vector<Variant>;

// Another session committed since this transaction's first read, so it cannot write: trying
// again inside the same transaction cannot help. A seDatabaseBusy error.
class TStaleSnapshot : public TServiceError {
public:
    using TServiceError::TServiceError;
};

// One session's connection. Not thread-safe: the caller runs one call at a time.
class TStorageSession {
public:
    virtual ~TStorageSession() = default;

    // Raise TServiceError: seTransactionOpen on a nested Begin, seNoTransaction on a Commit
    // or Rollback without one.
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    virtual bool InTransaction() = 0;

    // Runs one statement with its "?" parameters bound in order; the rows it returns.
    virtual std::vector<TStorageRow> Execute(const std::string& sql,
                                             const std::vector<Variant>& args = {}) = 0;
    // Table names, sorted; internal ones only when asked.
    virtual std::vector<std::string> TableNames(bool internal) = 0;
    // Runs body's statements as one unit: when body raises, none of them stays, and an open
    // transaction keeps what came before.
    virtual void AsOneUnit(const std::function<void()>& body) = 0;
};

// The numbers a counter handed to one caller: those after After, up to Last.
struct TIdBlock {
    int64_t After = 0;
    int64_t Last = 0;
};

// Named locks that the storage keeps for every server sharing it. Owners are bytes of
// bounded size (server/Services.cpp makes them). Each call may block on the database: the
// caller runs it off the network threads. Raise TServiceError with the lock codes.
class TSharedLocks {
public:
    virtual ~TSharedLocks() = default;
    // sessionOwned: the owner is a session of this server, its lock freed when the session
    // ends or this server stops renewing its lease.
    virtual void Lock(const std::string& name, const std::string& owner, bool sessionOwned,
                      int64_t lockTimeMs) = 0;
    virtual void Unlock(const std::string& name, const std::string& owner) = 0;
    virtual bool HeldByAnother(const std::string& name, const std::string& owner) = 0;
    // The owner of a session's locks: unique in the cluster.
    virtual std::string SessionOwner(uint64_t serial) = 0;
    // A session ended: its locks are freed soon, off the caller's thread, which never waits.
    virtual void ReleaseLater(const std::string& owner) = 0;
    // Live locks and their distinct owners, in the whole cluster.
    virtual int64_t Count() = 0;
    virtual int64_t OwnerCount() = 0;
    // The bytes of the distinct owners' texts kept.
    virtual int64_t OwnerBytes() = 0;
};

class TStorage {
public:
    virtual ~TStorage() = default;
    // Raises TServiceError seDatabaseUnavailable when the storage cannot be used now.
    virtual std::unique_ptr<TStorageSession> OpenSession() = 0;
    // Takes the next count numbers of field, durably, for this caller alone among all that
    // share the storage. The counters live outside every client transaction. Fewer than
    // count only at the largest 64-bit number.
    virtual TIdBlock TakeIds(const std::string& field, int64_t count) = 0;
    // Descriptors a session's connection holds, charged against the server's budget by the
    // services; 0 when the storage charges its connections itself.
    virtual int64_t DescriptorsPerSession() const = 0;
    // Locks shared with other servers; nullptr when the server keeps its locks in memory.
    virtual TSharedLocks* SharedLocks() { return nullptr; }
    // Raises TServiceError seDatabaseUnavailable with the reason when the storage cannot
    // be used now (a database server that is down).
    virtual void CheckUsable() {}
};

}  // namespace ns
