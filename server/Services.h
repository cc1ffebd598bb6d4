#pragma once
// The services besides business objects and files: transactions, named locks, unique
// numbers and table names. What needs the database is handed back as work for the
// caller to run off the network threads; locks and numbers from a reserved block are
// answered at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "encoding/MessageList.h"
#include "encoding/ThreadAnnotations.h"
#include "server/LockTable.h"
#include "server/ServerConfig.h"
#include "server/ServerSession.h"
#include "server/Storage.h"
#include "server/UniqueIds.h"

namespace ns {

// A session's database connection, opened at its first use. One call at a time: the
// connection runs a session's database work in order, never two at once.
struct TSessionDatabase {
    std::unique_ptr<TStorageSession> Connection;
};

// Work on the database for one request: writes the reply's entries, raises TServiceError.
using TDatabaseWork = std::function<void(TmList& reply)>;

class TServices {
public:
    explicit TServices(const TServerConfig& config);

    // Opens the database now, so that a start can report it: the reason it cannot be
    // opened, or empty.
    std::string Open();
    // Opened at its first use, and tried again at every later one while it cannot be.
    // Raises TServiceError seDatabaseUnavailable.
    TStorage& Storage();
    // The session's connection, opened when it has none.
    TStorageSession& Connect(TSessionDatabase& database);
    static std::shared_ptr<TSessionDatabase> DatabaseOf(TServerSession& session);

    static bool Handles(const std::string& type);
    // Answers a request of one of those types into reply, or sets work; raises
    // TServiceError.
    void Handle(TServerSession& session, const std::string& type, TmList& request, TmList& reply,
                TDatabaseWork& work);
    // A session closed: its own locks are freed, its transaction rolled back.
    void SessionClosed(TServerSession& session);

    TLockTable& Locks() { return locks_; }
    TUniqueIds& Ids() { return ids_; }
    // Who owns the locks a session takes: its user with its login's LOCKID, else the
    // session.
    static std::string LockOwner(const TServerSession& session);

private:
    const std::string path_;
    const int32_t busyTimeoutMs_;
    std::mutex storageLock_;  // a leaf but for the storage's own
    std::unique_ptr<TStorage> storage_ NS_GUARDED_BY(storageLock_);
    TLockTable locks_;
    TUniqueIds ids_;
};

}  // namespace ns
