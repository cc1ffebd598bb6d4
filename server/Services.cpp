#include "server/Services.h"

#include <sodium.h>

#include <string_view>

#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "server/SqliteStorage.h"

namespace ns {

namespace {

// A stand-in of fixed size for a text the client chose: a user name may be as long as a
// login request, and lock owners and counter makers are kept for as long as they last.
std::string Digest(std::string_view text) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

TServices::TServices(const TServerConfig& config)
    : path_(config.DatabasePath),
      busyTimeoutMs_(config.DbBusyTimeoutMs),
      locks_(TLockLimits{config.MaxLockNameLength, config.MaxLocksPerOwner, config.MaxLockTimeMs,
                         config.MaxLocks, config.MaxLockOwners}),
      ids_(config.IdBlockSize, config.MaxCounters, config.MaxCountersPerUser) {}

std::string TServices::Open() {
    try {
        Storage();
        return {};
    } catch (const TServiceError& e) {
        return e.what();
    }
}

TStorage& TServices::Storage() {
    std::lock_guard<std::mutex> guard(storageLock_);
    if (!storage_) storage_ = std::make_unique<TSqliteStorage>(path_, busyTimeoutMs_);
    return *storage_;
}

TStorageSession& TServices::Connect(TSessionDatabase& database) {
    if (!database.Connection) database.Connection = Storage().OpenSession();
    return *database.Connection;
}

std::shared_ptr<TSessionDatabase> TServices::DatabaseOf(TServerSession& session) {
    if (!session.Database) session.Database = std::make_shared<TSessionDatabase>();
    return session.Database;
}

std::string TServices::LockOwner(const TServerSession& session) {
    // Prefixes keep a LOCKID from posing as a session. A LOCKID alone once made an owner,
    // so anyone who learnt another's LOCKID could present it and free that user's locks:
    // the owner is the user together with the LOCKID. The user name's length comes first,
    // so that no user and LOCKID pair can spell another's.
    if (session.LockId.empty()) return "session " + std::to_string(session.Serial);
    return "id " + Digest(std::to_string(session.UserName.size()) + ":" + session.UserName +
                          session.LockId);
}

bool TServices::Handles(const std::string& type) {
    return type == "LOCK" || type == "UNLOCK" || type == "CHKLOCK" || type == "UNIQUEID" ||
           type == "STARTTRANSACTION" || type == "COMMIT" || type == "ROLLBACK" ||
           type == "INTRANSACTION" || type == "TBLNAMES";
}

void TServices::Handle(TServerSession& session, const std::string& type, TmList& request,
                       TmList& reply, TDatabaseWork& work) {
    if (type == "LOCK") {
        locks_.Lock(request.GetString("DATA"), LockOwner(session),
                    request.GetInteger("LOCKTIME", 0));
        return;
    }
    if (type == "UNLOCK") {
        // LOCKTIME means nothing to an unlock.
        locks_.Unlock(request.GetString("DATA"), LockOwner(session));
        return;
    }
    if (type == "CHKLOCK") {
        if (!locks_.HeldByAnother(request.GetString("DATA"), LockOwner(session)))
            throw TServiceError(seNo, "");
        return;
    }
    if (type == "UNIQUEID") {
        const std::string field = request.GetString("FIELD");
        const int64_t increment = request.GetInteger("IDINC", 1);
        TUniqueIds::Check(field, increment);
        int64_t value = 0;
        if (ids_.TryTake(field, increment, value)) {
            reply.SetInt64("DATA", value);
            return;
        }
        work = [this, field, increment, maker = Digest(session.UserName)](TmList& answer) {
            answer.SetInt64("DATA", ids_.Take(Storage(), field, increment, maker));
        };
        return;
    }

    std::shared_ptr<TSessionDatabase> database = DatabaseOf(session);
    if (type == "STARTTRANSACTION") {
        work = [this, database](TmList&) { Connect(*database).Begin(); };
    } else if (type == "COMMIT" || type == "ROLLBACK") {
        const bool commit = type == "COMMIT";
        work = [database, commit](TmList&) {
            if (!database->Connection)
                throw TServiceError(seNoTransaction, "No transaction is open");
            if (commit)
                database->Connection->Commit();
            else
                database->Connection->Rollback();
        };
    } else if (type == "INTRANSACTION") {
        work = [database](TmList&) {
            if (!database->Connection || !database->Connection->InTransaction())
                throw TServiceError(seNo, "");
        };
    } else if (type == "TBLNAMES") {
        const bool internal = request.GetBoolean("SYSTBL", false);
        work = [this, database, internal](TmList& answer) {
            std::string text;
            for (const std::string& name : Connect(*database).TableNames(internal)) {
                // The client splits the list at line breaks: such a name would come apart.
                if (name.find_first_of("\r\n") != std::string::npos)
                    throw TServiceError(seBadTableName, "The table name \"" + Printable(name, 80) +
                                                            "\" holds a line break");
                if (!text.empty()) text += "\r\n";
                text += name;
            }
            answer.SetString("DATA", text);
        };
    }
}

void TServices::SessionClosed(TServerSession& session) {
    locks_.ReleaseAll("session " + std::to_string(session.Serial));
    session.Database.reset();  // rolls back what it left open
}

}  // namespace ns
