/*
 * Answers lock, unique-number, transaction and table-name requests, and owns the one storage
 * behind them, PostgreSQL or SQLite by the form of the database path. Handle either finishes a
 * request at once or sets a work closure, which RunWork then runs on the database side. Storage()
 * builds the storage at its first use under storageLock_ and publishes shared_ and pg_, which the
 * other methods read without that lock. A session's connection, descriptor units and transaction
 * number stay together in its TSessionDatabase: Connect fills it, and the time limit, the idle
 * check or the session's end empties it.
 */
#include "server/Services.h"

#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "server/DatabaseUri.h"
#include "server/PgStorage.h"
#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "server/SqliteStorage.h"
#include "system/Cleanup.h"

namespace ns {

namespace {

// A stand-in of fixed size for a text the client chose: a user name may be as long as a
// login request, and lock owners and counter makers are kept for as long as they last.
std::string Digest(std::string_view text) {
    unsigned char out[crypto_generichash_BYTES];
    // No key is passed, so equal texts give equal digests in every process, and instances sharing
    // a storage name the same user and LOCKID alike.
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    // Raw bytes, which may include zeros, so the length is passed explicitly; the result is a key
    // to compare, not text to print.
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

std::string DefaultInstanceName(const TServerConfig& config, uint16_t port) {
    if (!config.InstanceName.empty()) return config.InstanceName;
    char host[256] = {};
    // The last byte is kept from gethostname, so a name cut to fit still ends in a zero. An error
    // or an empty name falls back to "localhost".
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    return std::string(host) + ":" + std::to_string(port ? port : config.Port);
}

// Opens nothing yet. The configuration is copied, but budget and log are kept as plain pointers
// and must outlive this object.
TServices::TServices(const TServerConfig& config, TFileBudget* budget, TServerLog* log)
    : config_(config),
      log_(log),
      path_(config.DatabasePath),
      busyTimeoutMs_(config.DbBusyTimeoutMs),
      transactionTimeoutSec_(config.TransactionTimeoutSec),
      idleTimeout_(config.DbIdleTimeoutSec),
      budget_(budget),
      instanceName_(DefaultInstanceName(config)),
      locks_(TLockLimits{config.MaxLockNameLength, config.MaxLocksPerOwner, config.MaxLockTimeMs,
                         config.MaxLocks, config.MaxLockOwners}),
      ids_(config.IdBlockSize, config.MaxCounters, config.MaxCountersPerUser) {}

// Only a TServiceError becomes text; other exceptions pass through. A failure here is not final,
// since each later Storage() call tries again.
std::string TServices::Open() {
    try {
        Storage();
        return {};
    } catch (const TServiceError& e) {
        // For the operator, with the path the clients' text leaves out.
        return "database \"" + RedactedUri(path_) +
               "\": " + (e.Detail.empty() ? e.what() : e.Detail);
    }
}

std::string TServices::Health() {
    try {
        TStorage& storage = Storage();  // raises while the database cannot be used
        try {
            // The session is a temporary, closed when the statement ends, so a probe leaves no
            // connection behind.
            storage.OpenSession()->Execute("SELECT 1");
        } catch (const TServiceError& e) {
            // Every connection in use, or held by transactions: busy, not sick.
            if (e.Code != seDatabaseBusy && e.Code != seNoFreeConnection) throw;
        }
        return {};
    } catch (const TServiceError& e) {
        // Unlike Open, this leaves Detail out and returns only the text meant for clients.
        return e.what();
    }
}

// The name is copied into the PostgreSQL settings when the storage is built, so a call after that
// no longer reaches it.
void TServices::SetInstanceName(const std::string& name) {
    MutexLock guard(storageLock_);
    instanceName_ = name;
}

TStorage& TServices::Storage() {
    TStorage* storage = nullptr;
    {
        // Held while the storage is built, so that two first requests cannot build two. If a
        // constructor raises, storage_ stays null and the next call starts over.
        MutexLock guard(storageLock_);
        if (!storage_) {
            if (IsPostgresUri(path_)) {
                TPgStorageSettings settings;
                settings.Uri = path_;
                settings.InstanceName = instanceName_;
                settings.SessionConnections = config_.DbConnections;
                settings.ServiceConnections = kServicesThreads + 1;
                settings.Lease = std::chrono::milliseconds(config_.InstanceLeaseMs);
                settings.LockWait = std::chrono::milliseconds(kBusyWaitMs);
                settings.LockLimits =
                    TLockLimits{config_.MaxLockNameLength, config_.MaxLocksPerOwner,
                                config_.MaxLockTimeMs, config_.MaxLocks, config_.MaxLockOwners};
                settings.MaxCounters = config_.MaxCounters;
                settings.LinkConnections = config_.EffectiveThreads();
                auto pg = std::make_unique<TPgStorage>(settings, budget_, log_);
                // shared_ and pg_ point into the object that storage_ owns from here on. Storage_
                // is never replaced, so both stay valid as long as this TServices does.
                shared_ = pg->SharedLocks();
                pg_ = pg.get();
                storage_ = std::move(pg);
            } else {
                // The shorter wait wins: a configured 5000 ms becomes 25 here, while 10 stays 10.
                // The rest of a longer timeout is spent on retries off the thread.
                storage_ = std::make_unique<TSqliteStorage>(
                    path_, std::min(busyTimeoutMs_, kBusyWaitMs), config_.MaxCounters);
            }
        }
        storage = storage_.get();
    }
    // Checked on every call and outside the lock, so a slow check does not hold up other callers.
    // When it raises, the storage object and the published pointers remain.
    storage->CheckUsable();
    return *storage;
}

// Not null means that the storage object was built, not that the database can be reached now.
TPgStorage* TServices::OpenedPgStorage() {
    return pg_.load();
}

TSharedLocks* TServices::Shared() {
    if (!IsPostgresUri(path_)) return nullptr;
    if (!shared_.load()) {
        try {
            Storage();
        } catch (const TServiceError&) {
            // Storage() may build the object and then raise in its usability check. The locks
            // object exists by then and is returned; only when nothing was built does the error go
            // on to the caller.
            if (!shared_.load()) throw;
        }
    }
    return shared_.load();
}

// With a PostgreSQL path this, like the other two counts, may open the storage first, so it can
// wait and raise; with SQLite it reads the table in memory.
int64_t TServices::LockOwnerBytes() {
    if (TSharedLocks* shared = Shared()) return shared->OwnerBytes();
    return static_cast<int64_t>(locks_.OwnerBytes());
}

bool TServices::RunsOnServicesPool(const std::string& type) {
    return IsPostgresUri(path_) &&
           (type == "LOCK" || type == "UNLOCK" || type == "CHKLOCK" || type == "UNIQUEID");
}

int64_t TServices::LockCount() {
    if (TSharedLocks* shared = Shared()) return shared->Count();
    return static_cast<int64_t>(locks_.Count());
}

int64_t TServices::LockOwnerCount() {
    if (TSharedLocks* shared = Shared()) return shared->OwnerCount();
    return static_cast<int64_t>(locks_.OwnerCount());
}

TStorageSession& TServices::Connect(TSessionDatabase& database) {
    if (database.Connection) return *database.Connection;
    TStorage& storage = Storage();
    TFileTicket log;
    TKeptDescriptor file;
    if (budget_ && storage.DescriptorsPerSession() > 0) {
        // Taken before the connection opens: the descriptors the acceptor needs stay free.
        int64_t kept = keptDescriptors_.load();
        // A failed exchange reloads kept, so the loop ends either with one unit taken from the
        // pool or with the pool seen empty.
        while (kept > 0 && !keptDescriptors_.compare_exchange_weak(kept, kept - 1)) {
        }
        const bool reused = kept > 0;
        // A kept unit already pays for the database file. With one in the pool, only 1 more is
        // taken from the budget, for the log; with none, both units are.
        if (!budget_->TryTake(reused ? kDescriptorsPerConnection - 1 : kDescriptorsPerConnection)) {
            // The kept unit goes back, or a refused connection would lose it for good.
            if (reused) keptDescriptors_.fetch_add(1);
            throw TServiceError(seNoDatabaseConnection,
                                "No database connection can be opened now: the server has no "
                                "descriptors to spare");
        }
        // From here the two locals own the units: if OpenSession raises, their destructors return
        // the log's unit to the budget and put the file's unit in the kept pool.
        log = TFileTicket(budget_, kDescriptorsPerConnection - 1);
        file = TKeptDescriptor(&keptDescriptors_);
    }
    database.Connection = storage.OpenSession();
    database.Descriptors = std::move(log);
    database.DatabaseFile = std::move(file);
    return *database.Connection;
}

void TServices::RunWork(TSessionDatabase* database, const TDatabaseWork& work, TmList& answer) {
    if (!database) {
        work(answer);
        return;
    }
    // The exchange reads and clears the flag in one step, so one rollback refuses one request,
    // here or in ReportRollbackPastLimit, whichever comes first.
    if (database->RolledBack.exchange(false))
        throw TServiceError(seTransactionTimedOut, TimedOutText());
    const bool before = database->Connection && database->Connection->InTransaction();
    // Runs on leaving the scope, also when work raises, so a transaction opened before a failure
    // still gets its number. The first one opened is 1; requests inside it leave the number alone,
    // and the next one after a COMMIT is 2.
    Cleanup noteUse([&] {
        database->LastUse = std::chrono::steady_clock::now();
        if (!before && database->Connection && database->Connection->InTransaction())
            ++database->Transaction;
    });
    work(answer);
}

// 0 is free to mean none, because RunWork raises the counter before a transaction is first
// reported.
uint64_t TServices::OpenTransaction(const TSessionDatabase* database) {
    if (!database || !database->Connection || !database->Connection->InTransaction()) return 0;
    return database->Transaction;
}

void TServices::EndTransactionPastLimit(TSessionDatabase& database, uint64_t transaction) {
    // A limit that was set for transaction 3 finds 4 open, or none, and does nothing.
    if (transaction == 0 || OpenTransaction(&database) != transaction) return;
    // Told before the rollback lets other sessions on: whoever the rollback frees may answer
    // the session's user at once, and the session's next request must learn it. Its work
    // runs on this strand after this, on a connection without the transaction.
    database.RolledBack = true;
    // Closing the connection rolls back what it holds and gives its descriptors back.
    database.Connection.reset();
    // Given back only after the connection is closed, so that the budget does not count
    // descriptors as free while they are still open.
    database.DatabaseFile = {};
    database.Descriptors = {};
}

void TServices::CloseIdleConnection(TSessionDatabase& database) {
    if (!database.Connection || database.Connection->InTransaction()) return;
    // LastUse is set when work ends, not when it starts, so a long request does not count as idle
    // time.
    if (std::chrono::steady_clock::now() - database.LastUse < idleTimeout_) return;
    database.Connection.reset();
    database.DatabaseFile = {};
    database.Descriptors = {};
}

void TServices::ReportRollbackPastLimit(TServerSession& session) {
    // Touches only the atomic flag, because the session's work may be using the other members on
    // the database pool at this moment.
    if (session.Database && session.Database->RolledBack.exchange(false))
        throw TServiceError(seTransactionTimedOut, TimedOutText());
}

std::string TServices::TimedOutText() const {
    return "The transaction was rolled back after " + std::to_string(transactionTimeoutSec_) +
           " s: it was open longer than the transaction time limit";
}

// Creates the record only, not a connection. It is shared because work closures keep a copy, which
// lets queued work finish after the session has dropped its own.
std::shared_ptr<TSessionDatabase> TServices::DatabaseOf(TServerSession& session) {
    if (!session.Database) session.Database = std::make_shared<TSessionDatabase>();
    return session.Database;
}

std::string TServices::LockOwner(const TServerSession& session) {
    // Prefixes keep a LOCKID from posing as a session. A LOCKID alone once made an owner,
    // so anyone who learnt another's LOCKID could present it and free that user's locks:
    // the owner is the user together with the LOCKID. The user name's length comes first,
    // so that no user and LOCKID pair can spell another's.
    if (session.LockId.empty()) {
        // Shared locks name the instance too: session numbers are per process.
        if (TSharedLocks* shared = shared_.load()) return shared->SessionOwner(session.Serial);
        return "session " + std::to_string(session.Serial);
    }
    // User "ab" with LOCKID "c" gives "2:abc", and user "a" with LOCKID "bc" gives "1:abc";
    // without the length both would be "abc".
    return "id " + Digest(std::to_string(session.UserName.size()) + ":" + session.UserName +
                          session.LockId);
}

// Keep this list in step with Handle: a type named here but without a branch there would end with
// neither a reply nor work.
bool TServices::Handles(const std::string& type) {
    return type == "LOCK" || type == "UNLOCK" || type == "CHKLOCK" || type == "UNIQUEID" ||
           type == "STARTTRANSACTION" || type == "COMMIT" || type == "ROLLBACK" ||
           type == "INTRANSACTION" || type == "TBLNAMES";
}

void TServices::Handle(TServerSession& session, const std::string& type, TmList& request,
                       TmList& reply, TDatabaseWork& work,
                       std::shared_ptr<const TPgStatement>* statement) {
    if ((type == "LOCK" || type == "UNLOCK" || type == "CHKLOCK") && IsPostgresUri(path_)) {
        const std::string name = request.GetString("DATA");
        const int64_t lockTime = request.GetInteger("LOCKTIME", 0);
        // The in-memory table holds no locks on this path; it lends its limits, so that a bad name
        // or time is refused before the database is involved.
        locks_.CheckName(name);
        if (type == "LOCK") locks_.CheckLockTime(lockTime);
        const bool sessionOwned = session.LockId.empty();
        const uint64_t serial = session.Serial;
        const std::string owner = sessionOwned ? std::string() : LockOwner(session);
        // A session's owner names the instance, known once the storage is open.
        auto make = [type, name, lockTime, sessionOwned, serial, owner](TPgStorage& pg) {
            const std::string who = sessionOwned ? pg.SessionOwner(serial) : owner;
            return type == "LOCK"     ? pg.LockStatement(name, who, sessionOwned, lockTime)
                   : type == "UNLOCK" ? PgUnlockStatement(name, who)
                                      : PgCheckLockStatement(name, who);
        };
        TPgStorage* pg = pg_.load();
        if (!pg) {
            work = [this, make](TmList&) {
                // Called for its effect: when it returns, pg_ is set, which the next line relies
                // on.
                Storage();
                TPgStorage& opened = *pg_.load();
                opened.Run(make(opened));
            };
            return;
        }
        // Opened: a network thread may send the statement itself, else work runs it.
        auto made = std::make_shared<const TPgStatement>(make(*pg));
        work = [pg, made](TmList&) { pg->Run(*made); };
        // The closure already holds its own copy of the pointer, so moving this one out leaves
        // work intact.
        if (statement) *statement = std::move(made);
        return;
    }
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
        // Success means that another owner holds the lock. A lock that is free or the session's
        // own gets the silent seNo.
        if (!locks_.HeldByAnother(request.GetString("DATA"), LockOwner(session)))
            throw TServiceError(seNo, "");
        return;
    }
    if (type == "UNIQUEID") {
        const std::string field = request.GetString("FIELD");
        const int64_t increment = request.GetInteger("IDINC", 1);
        TUniqueIds::Check(field, increment);
        int64_t value = 0;
        // Numbers left in the reserved block are handed out here without the database; otherwise
        // the work below takes them through the storage.
        if (ids_.TryTake(field, increment, value)) {
            reply.SetInt64("DATA", value);
            return;
        }
        work = [this, field, increment, maker = Digest(session.UserName)](TmList& answer) {
            answer.SetInt64("DATA", ids_.Take(Storage(), field, increment, maker));
        };
        return;
    }

    // What follows needs the session's own connection, so each branch only sets work, and the
    // closures hold the record alive.
    std::shared_ptr<TSessionDatabase> database = DatabaseOf(session);
    if (type == "STARTTRANSACTION") {
        work = [this, database](TmList&) { Connect(*database).Begin(); };
    } else if (type == "COMMIT" || type == "ROLLBACK") {
        const bool commit = type == "COMMIT";
        work = [database, commit](TmList&) {
            // Without a connection there can be no transaction, so the request is refused rather
            // than opening a connection just to fail on it.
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
        // Read now, because the closure outlives this call and must not refer to the request.
        const bool internal = request.GetBoolean("SYSTBL", false);
        work = [this, database, internal](TmList& answer) {
            std::string text;
            for (const std::string& name : Connect(*database).TableNames(internal)) {
                // The client splits the list at line breaks: such a name would come apart.
                if (name.find_first_of("\r\n") != std::string::npos)
                    throw TServiceError(seBadTableName, "The table name \"" + Printable(name, 80) +
                                                            "\" holds a line break");
                // Goes between names only: "A" and "B" give "A\r\nB", and no tables give an empty
                // DATA.
                if (!text.empty()) text += "\r\n";
                text += name;
            }
            answer.SetString("DATA", text);
        };
    }
}

void TServices::SessionClosed(TServerSession& session) {
    SessionLocksEnded(session);
    // Work still queued holds a copy of the record, so the connection closes, and the rollback
    // happens, when the last copy goes.
    session.Database.reset();  // rolls back what it left open
}

void TServices::SessionLocksEnded(const TServerSession& session) {
    // Reads shared_ rather than calling Shared(), so that a closing session never opens the
    // database. The owner's text must match what LockOwner builds for a session without a LOCKID,
    // or its locks would stay held.
    if (TSharedLocks* shared = shared_.load())
        shared->ReleaseLater(shared->SessionOwner(session.Serial));
    else
        locks_.ReleaseAll("session " + std::to_string(session.Serial));
}

}  // namespace ns
