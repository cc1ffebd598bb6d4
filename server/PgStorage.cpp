/*
 * Runs a server instance's storage on PostgreSQL with two cooperating parts: sessions that execute
 * SQL on pooled connections, and one thread that keeps the instance alive in the database. A
 * request goes from its session to the connection held by its transaction or unit, or to one lent
 * for that statement. Counters and lock calls use the services pool instead. The thread owns a
 * separate connection, on which it connects, migrates, registers the instance's row and then
 * renews it in rounds. Pools and thread share one health state: a loss found by a pool wakes the
 * thread, and the thread marks the server up again once it answers.
 */
#include "server/PgStorage.h"

#include <algorithm>
#include <optional>

#include "server/DatabaseUri.h"
#include "server/PgLockStatements.h"
#include "server/PgSchema.h"
#include "server/ServerLog.h"
#include "server/ServiceError.h"
#include "system/Cleanup.h"

namespace ns {

namespace {

// Taken while a new counter row is counted and made.
constexpr const char* kCounterRowsLock = "SELECT pg_advisory_xact_lock(7305802)";

// Passes text as a byte array, because a PostgreSQL text value refuses zero bytes and invalid
// encodings, which a field name or an owner might hold.
Variant Bytes(const std::string& text) {
    return Variant::ByteArray(std::vector<uint8_t>(text.begin(), text.end()));
}

// The name is lowered but the prefix is not, so prefixes must be given in lower case. "NS_Locks"
// and "pg_x" are internal; "nsx" and "Kv" are not.
bool IsInternalTable(const std::string& name) {
    auto startsWith = [&](const char* prefix) {
        const size_t length = std::char_traits<char>::length(prefix);
        if (name.size() < length) return false;
        for (size_t i = 0; i < length; ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
        return true;
    };
    return startsWith("ns_") || startsWith("pg_");
}

// The network threads' own connections are told apart in pg_stat_activity.
TPgSettings NetworkThreadSettings(TPgSettings settings) {
    // The settings came by value, so the other pools and the lease connection keep the plain name.
    settings.ApplicationName += " network thread";
    return settings;
}

// A session's connections: a lent one for each request, or the one its transaction holds.
class TPgSession : public TStorageSession {
public:
    explicit TPgSession(TPgPool& pool) : pool_(pool) {}
    ~TPgSession() override {
        if (!transaction_) return;
        // Whatever a session left open is undone with it.
        try {
            (*transaction_)->Exec("ROLLBACK");
        } catch (const TServiceError&) {
        }
    }

    // The lease moves into transaction_ after BEGIN has worked. When Acquire or BEGIN raises, the
    // session stays without a transaction and a connection already lent goes back with the local
    // lease.
    void Begin() override {
        if (transaction_) throw TServiceError(seTransactionOpen, "A transaction is already open");
        lost_ = false;
        TPgLease lease = pool_.Acquire(true);
        lease->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
        transaction_ = std::move(lease);
    }
    void Commit() override { End(true); }
    void Rollback() override { End(false); }
    bool InTransaction() override { return transaction_.has_value(); }

    // Inside a transaction or a unit the statement runs on the connection held for it, and so sees
    // that work's uncommitted changes. Otherwise a connection is lent for this one statement and
    // goes back on return, so nothing set on it may be relied on by the next call.
    std::vector<TStorageRow> Execute(const std::string& sql,
                                     const std::vector<Variant>& args) override {
        const std::string numbered = NumberedParameters(sql);
        if (TPgConnection* held = Held()) return Run(*held, numbered, args);
        TPgLease lease = pool_.Acquire(false);
        return Run(*lease, numbered, args);
    }

    // Lists ordinary ('r') and partitioned ('p') tables of the current schema, without views or
    // indexes. The "C" collation orders by bytes, so upper case sorts before lower case whatever
    // the database's locale is.
    std::vector<std::string> TableNames(bool internal) override {
        std::vector<std::string> names;
        AsOneUnit([&] {
            for (const TStorageRow& row :
                 Execute("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                         "c.relnamespace WHERE c.relkind IN ('r', 'p') AND n.nspname = "
                         "current_schema() ORDER BY c.relname COLLATE \"C\"",
                         {})) {
                std::string name = row.at(0).AsString();
                if (internal || !IsInternalTable(name)) names.push_back(std::move(name));
            }
        });
        return names;
    }

    // Makes what body executes succeed or fail together. In an open transaction this is a
    // savepoint: PostgreSQL refuses further statements after an error until a rollback, so without
    // it one failed request would cost the client the whole transaction.
    void AsOneUnit(const std::function<void()>& body) override {
        if (transaction_) {
            Run(**transaction_, "SAVEPOINT ns_request", {});
            bool done = false;
            Cleanup undo([&] {
                // When Run has found the connection broken, transaction_ is already empty and
                // there is no savepoint left to undo.
                if (done || !transaction_) return;
                // ROLLBACK TO undoes the work but keeps the savepoint itself, so it is released
                // too; otherwise failed requests would pile up savepoints in a long transaction.
                try {
                    (*transaction_)->Exec("ROLLBACK TO SAVEPOINT ns_request");
                    (*transaction_)->Exec("RELEASE SAVEPOINT ns_request");
                } catch (const TServiceError&) {
                }
            });
            body();
            Run(**transaction_, "RELEASE SAVEPOINT ns_request", {});
            done = true;
            return;
        }
        // Outside a transaction the unit is one of its own, on one lent connection.
        unit_ = pool_.Acquire(false);
        // After a successful COMMIT the connection is no longer in a transaction block and is just
        // given back. When body or COMMIT raised, the open block is rolled back first, so that the
        // pool does not lend it on with the block still open.
        Cleanup endUnit([&] {
            if (unit_ && !(*unit_)->Broken() && (*unit_)->InTransactionBlock()) {
                try {
                    (*unit_)->Exec("ROLLBACK");
                } catch (const TServiceError&) {
                }
            }
            unit_.reset();
        });
        (*unit_)->Exec("BEGIN");
        body();
        (*unit_)->Exec("COMMIT");
    }

private:
    TPgConnection* Held() {
        if (transaction_) return &**transaction_;
        if (unit_) return &**unit_;
        return nullptr;
    }

    // Runs a statement and notices when the transaction's connection has died under it. The error
    // still reaches the caller; lost_ remembers the loss for the Commit or Rollback that follows.
    std::vector<TStorageRow> Run(TPgConnection& connection, const std::string& sql,
                                 const std::vector<Variant>& args) {
        try {
            return connection.Exec(sql, args).AllRows();
        } catch (const TServiceError&) {
            // A transaction whose connection is gone is gone with it.
            if (transaction_ && (*transaction_)->Broken()) {
                // This may destroy the object that connection refers to, so connection must not be
                // used after this line.
                transaction_.reset();
                lost_ = true;
            }
            throw;
        }
    }

    // Ends the transaction, or reports once that it was lost. After a loss, Rollback succeeds
    // quietly and Commit raises seDatabaseUnavailable; both clear lost_, so a second call raises
    // seNoTransaction.
    void End(bool commit) {
        if (!transaction_) {
            if (lost_) {
                lost_ = false;
                if (!commit) return;  // nothing is left to roll back
                throw TServiceError(seDatabaseUnavailable,
                                    "The transaction was lost with the connection to the "
                                    "database server");
            }
            throw TServiceError(seNoTransaction, "No transaction is open");
        }
        // The lease is taken out before the statement runs: even when COMMIT raises, the session
        // has no transaction any more and can begin a new one.
        TPgLease lease = std::move(*transaction_);
        transaction_.reset();
        lease->Exec(commit ? "COMMIT" : "ROLLBACK");
    }

    TPgPool& pool_;
    std::optional<TPgLease> transaction_;
    // Set while AsOneUnit runs outside a transaction, so that the Execute calls of its body find
    // the same connection through Held.
    std::optional<TPgLease> unit_;
    // True from the loss of a transaction's connection until the next Begin, Commit or Rollback.
    bool lost_ = false;
};

}  // namespace

// The callback is set before the first Connect, and the thread starts last, when the members it
// uses exist and the constructor has finished with lease_.
TPgStorage::TPgStorage(TPgStorageSettings settings, TFileBudget* budget, TServerLog* log)
    : settings_(std::move(settings)),
      log_(log),
      connection_{settings_.Uri, settings_.InstanceName, settings_.LockWait},
      sessions_(connection_, settings_.SessionConnections, budget, health_, "sessions"),
      services_(connection_, settings_.ServiceConnections, budget, health_, "services"),
      links_(NetworkThreadSettings(connection_), settings_.LinkConnections, budget, health_,
             "network threads") {
    // A connection found lost may be the only one: the loop looks at once whether the
    // server is there, instead of letting every request be refused until its next round.
    health_.SetOnDown([this] {
        {
            // The flag is set under the lock that the loop holds while it tests its condition, so
            // a wake-up cannot fall between the test and the wait.
            MutexLock guard(loopLock_);
            lookNow_ = true;
        }
        wake_.Signal();
    });
    Connect();
    thread_ = std::thread([this] { LeaseLoop(); });
}

TPgStorage::~TPgStorage() {
    {
        MutexLock guard(loopLock_);
        stopping_ = true;
    }
    wake_.SignalAll();
    // After the join no other thread uses lease_, so the destructor may run its DELETE on it.
    thread_.join();
    // A clean stop frees this instance's session locks at once, not after the lease.
    if (lease_ && !lease_->Broken() && instance_.load() != 0) {
        try {
            lease_->Exec("DELETE FROM ns_instances WHERE id = $1", {Variant(instance_.load())});
        } catch (const TServiceError&) {
        }
    }
}

void TPgStorage::Log(const std::string& line, bool warning) {
    if (!log_) return;
    if (warning)
        log_->Warning("instance " + settings_.InstanceName + ": " + line);
    else
        log_->Line("instance " + settings_.InstanceName + ": " + line);
}

// Runs in the constructor and then on the lease thread. The order matters: the schema must exist
// before Register writes to ns_instances, and the hooks find a registered instance. health_.Up()
// comes last, so a failure in an earlier step leaves the server marked down.
bool TPgStorage::Connect() {
    try {
        lease_.reset();
        auto connection = std::make_unique<TPgConnection>(connection_);
        const int32_t before = MigratePgSchema(*connection);
        if (schemaFound_.load() >= 0) Log("the database server is reachable again");
        if (schemaFound_.exchange(before) < 0 || before != PgSchemaVersion())
            Log(before == PgSchemaVersion()
                    ? "database schema version " + std::to_string(before)
                    : "database schema version " + std::to_string(before) + " upgraded to " +
                          std::to_string(PgSchemaVersion()));
        lease_ = std::move(connection);
        // A reconnect keeps the id, and with it the session locks. If the row was deleted
        // meanwhile, the next Renew notices and registers anew.
        if (instance_.load() == 0) Register();
        for (const auto& hook : OnConnected) hook(*lease_);
        health_.Up();
        return true;
    } catch (const TServiceError& e) {
        // Until the database was first reached, each failed attempt is logged; later, just the one
        // that finds the health still up, so a long outage does not fill the log.
        if (health_.IsUp() || schemaFound_.load() < 0) Log(e.what(), true);
        health_.Down(e.what());
        lease_.reset();
        return false;
    }
}

void TPgStorage::Register() {
    // A former run of this instance is over: its session locks go with its row.
    const TPgResult former = lease_->Exec(
        "DELETE FROM ns_instances WHERE name = $1 RETURNING "
        "(extract(epoch FROM clock_timestamp() - renewed_at) * 1000)::bigint",
        {Variant(settings_.InstanceName)});
    // A row renewed more recently than the lease lasts may belong to a running instance. With a
    // lease of 10000 ms, a row renewed 3000 ms ago gives the warning; one renewed 60000 ms ago is
    // taken over silently.
    for (int i = 0; i < former.Rows(); ++i)
        if (former.Integer(i, 0) < settings_.Lease.count())
            Log("took the name over from an instance that renewed its lease " +
                    std::to_string(former.Integer(i, 0)) +
                    " ms ago; two running instances must not share a name",
                true);
    const TPgResult row = lease_->Exec("INSERT INTO ns_instances (name) VALUES ($1) RETURNING id",
                                       {Variant(settings_.InstanceName)});
    instance_ = row.Integer(0, 0);
    Log("registered as instance " + std::to_string(instance_.load()));
}

// Renews its own row before it looks for dead ones, so a late round does not first delete this
// instance as expired. Times are compared by the database server's clock, so the instances' clocks
// need not agree.
void TPgStorage::Renew() {
    bool again = false;
    std::vector<std::string> releases;
    {
        MutexLock guard(loopLock_);
        // Flag and list are taken together and the lock is let go before the database calls, so
        // ReleaseLater does not wait for the server.
        again = std::exchange(releasesDropped_, false);
        releases.swap(releases_);
    }
    const TPgResult renewed =
        lease_->Exec("UPDATE ns_instances SET renewed_at = clock_timestamp() WHERE id = $1",
                     {Variant(instance_.load())});
    // No row updated means that the row is gone, and the session locks that referenced it went
    // with it.
    if (renewed.Affected() == 0) {
        Log("its lease had run out and the others freed its session locks", true);
        again = true;
    }
    if (again) {
        // After dropped releases the row still exists and was renewed a moment ago. Deleting it by
        // id first keeps Register from finding it by name and warning of a second instance.
        lease_->Exec("DELETE FROM ns_instances WHERE id = $1", {Variant(instance_.load())});
        Register();
        releases.clear();  // gone with the old row
    }
    for (size_t i = 0; i < releases.size(); ++i) {
        try {
            lease_->Exec("DELETE FROM ns_locks WHERE owner = $1", {Bytes(releases[i])});
        } catch (...) {
            MutexLock guard(loopLock_);
            // Puts back the owner that failed and those not yet tried. When the third of five
            // fails, two are done and three return, behind any that arrived meanwhile.
            releases_.insert(releases_.end(), releases.begin() + static_cast<long>(i),
                             releases.end());
            // ReleaseLater may have filled the list while the lock was free, so the bound is
            // checked again here.
            if (releases_.size() > settings_.MaxPendingReleases) {
                releases_.clear();
                releasesDropped_ = true;
            }
            throw;
        }
    }
    const TPgResult dead = lease_->Exec(
        "DELETE FROM ns_instances WHERE renewed_at < clock_timestamp() - $1 * interval '1 "
        "millisecond' RETURNING id, name",
        {Variant(int64_t(settings_.Lease.count()))});
    for (int i = 0; i < dead.Rows(); ++i)
        Log("instance " + Printable(dead.Text(i, 1)) + " (" + dead.Text(i, 0) +
                ") stopped renewing its lease; its session locks are freed",
            true);
    lease_->Exec("DELETE FROM ns_locks WHERE expires_at <= clock_timestamp()");
}

// Each turn waits until next or a wake-up, reconnects if needed and renews. The first turn runs at
// once, because next starts as the current time.
void TPgStorage::LeaseLoop() {
    // A lease of 10000 ms gives 2000, cut to 1000 ms; one of 1000 ms gives 200; one of 100 ms
    // gives 20, raised to 50 ms.
    const auto period = std::clamp(settings_.Lease / 5, std::chrono::milliseconds(50),
                                   std::chrono::milliseconds(1000));
    auto pause = std::chrono::milliseconds(100);
    auto next = std::chrono::steady_clock::now();
    bool reachable = true;
    for (;;) {
        {
            MutexLock guard(loopLock_);
            // Releases hurry a renewal only after one that worked: else they would turn
            // the pauses between reconnects (or failed renewals) into a busy loop.
            wake_.WaitUntil(guard, next, [&]() NS_NO_THREAD_SAFETY_ANALYSIS {
                return stopping_ ||
                       (reachable && (!releases_.empty() || releasesDropped_ || lookNow_));
            });
            if (stopping_) return;
            lookNow_ = false;
        }
        bool ok = lease_ && !lease_->Broken();
        if (!ok) ok = Connect();
        // Stays false unless the whole renewal works, so after any failure the next turn waits for
        // next and ignores hurry requests.
        reachable = false;
        if (ok) {
            try {
                Renew();
                reachable = true;
                // A pool found a broken connection, but the server is there: pools open
                // new connections from now on.
                if (!health_.IsUp()) {
                    Log("the database server is reachable again");
                    health_.Up();
                }
            } catch (const TServiceError& e) {
                // A lost connection is dropped and the growing pauses begin. Any other error, such
                // as a failed statement, keeps the connection and the health as they are, and the
                // renewal is tried again after a normal period.
                if (e.Code == seDatabaseUnavailable || lease_->Broken()) {
                    Log(e.what(), true);
                    health_.Down(e.what());
                    lease_.reset();
                    ok = false;
                } else {
                    Log(std::string("lease renewal failed: ") + e.what(), true);
                }
            }
        }
        if (ok) {
            pause = std::chrono::milliseconds(100);
            next = std::chrono::steady_clock::now() + period;
        } else {
            // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, and start at 100
            // again after a turn that ends with ok set.
            next = std::chrono::steady_clock::now() + pause;
            pause = std::min(pause * 2, std::chrono::milliseconds(5000));
        }
    }
}

std::unique_ptr<TStorageSession> TPgStorage::OpenSession() {
    health_.Check();
    return std::make_unique<TPgSession>(sessions_);
}

// A known counter takes its block with two statements and no cluster-wide lock. Only a field
// without a row goes the slow way, through a transaction that checks MaxCounters.
TIdBlock TPgStorage::TakeIds(const std::string& field, int64_t count) {
    TPgLease lease = services_.Acquire(false);
    auto take = [&] {
        const TPgResult row =
            lease->ExecPrepared("ns_take_ids", "SELECT after, last FROM ns_take_ids($1, $2)",
                                {Bytes(field), Variant(count)});
        return TIdBlock{row.Integer(0, 0), row.Integer(0, 1)};
    };
    // Rows are never dropped: a counter that has one goes on without being counted.
    if (lease
            ->ExecPrepared("ns_counter_known", "SELECT 1 FROM ns_counters WHERE field = $1",
                           {Bytes(field)})
            .Rows() > 0)
        return take();
    // A new row: one at a time in the cluster, so that the bound is counted exactly.
    lease->Exec("BEGIN");
    bool done = false;
    // Declared after lease and therefore run before it: the transaction is rolled back before the
    // connection returns to the pool.
    Cleanup undo([&] {
        if (done || lease->Broken()) return;
        try {
            lease->Exec("ROLLBACK");
        } catch (const TServiceError&) {
        }
    });
    // The lock must come before the count and lasts until the transaction ends, so two instances
    // cannot both see the last free place and both fill it.
    lease->Exec(kCounterRowsLock);
    // Another instance may have made this row since the first look, so an existing field passes
    // even at the bound. With 10000 rows and a bound of 10000, a new field is refused but that one
    // goes on. The coalesce covers an empty table, where bool_or gives null.
    const TPgResult room = lease->ExecPrepared(
        "ns_counter_room",
        "SELECT count(*) < $2 OR coalesce(bool_or(field = $1), false) FROM ns_counters",
        {Bytes(field), Variant(int64_t(settings_.MaxCounters))});
    if (room.Text(0, 0) != "t")
        throw TServiceError(seTooManyCounters, "At most " + std::to_string(settings_.MaxCounters) +
                                                   " counters are kept");
    const TIdBlock block = take();
    lease->Exec("COMMIT");
    done = true;
    return block;
}

TPgStatement TPgStorage::LockStatement(const std::string& name, const std::string& owner,
                                       bool sessionOwned, int64_t lockTimeMs) {
    // Read once, so that the check and the statement use the same id even if the lease thread
    // registers anew in between.
    const int64_t instance = instance_.load();
    // A session lock needs the instance's row, which frees it when the instance is gone.
    if (sessionOwned && instance == 0) health_.Check();
    return PgLockStatement(name, owner, sessionOwned ? instance : 0, lockTimeMs,
                           settings_.LockLimits);
}

void TPgStorage::Run(const TPgStatement& statement) {
    TPgLease lease = services_.Acquire(false);
    statement.Read(lease->ExecPrepared(statement.Name, statement.Sql, statement.Args));
}

void TPgStorage::Lock(const std::string& name, const std::string& owner, bool sessionOwned,
                      int64_t lockTimeMs) {
    Run(LockStatement(name, owner, sessionOwned, lockTimeMs));
}

void TPgStorage::Unlock(const std::string& name, const std::string& owner) {
    Run(PgUnlockStatement(name, owner));
}

bool TPgStorage::HeldByAnother(const std::string& name, const std::string& owner) {
    const TPgStatement check = PgCheckLockStatement(name, owner);
    TPgLease lease = services_.Acquire(false);
    return lease->ExecPrepared(check.Name, check.Sql, check.Args).Integer(0, 0) > 0;
}

// The instance id keeps equal serials of two instances apart: serial 42 on instance 7 gives
// "session 7 42". A new registration changes the id, and so the text for the same serial.
std::string TPgStorage::SessionOwner(uint64_t serial) {
    return "session " + std::to_string(instance_.load()) + " " + std::to_string(serial);
}

size_t TPgStorage::PendingReleases() {
    MutexLock guard(loopLock_);
    return releases_.size();
}

// Queues the owner without a database call; the lease thread deletes its locks in Renew. At the
// bound the whole list, this owner included, is replaced by the flag, because a new registration
// frees those session locks anyway.
void TPgStorage::ReleaseLater(const std::string& owner) {
    {
        MutexLock guard(loopLock_);
        if (releases_.size() >= settings_.MaxPendingReleases) {
            releases_.clear();
            releasesDropped_ = true;
        } else {
            releases_.push_back(owner);
        }
    }
    wake_.Signal();
}

int64_t TPgStorage::Scalar(const char* query) {
    TPgLease lease = services_.Acquire(false);
    return lease->Exec(query).Integer(0, 0);
}

// Expired locks stay in the table until the next sweep in Renew, so the count leaves them out
// itself. A null expires_at marks a lock without an end.
int64_t TPgStorage::Count() {
    return Scalar(
        "SELECT count(*) FROM ns_locks WHERE expires_at IS NULL OR expires_at > "
        "clock_timestamp()");
}

int64_t TPgStorage::OwnerCount() {
    return Scalar(
        "SELECT count(DISTINCT owner) FROM ns_locks WHERE expires_at IS NULL OR "
        "expires_at > clock_timestamp()");
}

// An owner counts once however many locks it holds: 20 bytes with three locks add 20, not 60. The
// sum over no rows is null, which coalesce turns into 0.
int64_t TPgStorage::OwnerBytes() {
    return Scalar(
        "SELECT coalesce(sum(length(owner)), 0) FROM (SELECT DISTINCT owner FROM "
        "ns_locks WHERE expires_at IS NULL OR expires_at > clock_timestamp()) o");
}

}  // namespace ns
