/*
 * Builds the statements that take, release and test a named lock, each with a Read function that
 * turns the database's answer into a plain return or a TServiceError. The texts are fixed and
 * listed by PgLockStatementTexts so that a connection can prepare them first; a request supplies
 * the arguments alone. Whether a lock is held or a bound is reached is decided in the database,
 * and Read translates the outcome.
 */
#include "server/PgLockStatements.h"

#include "server/PgConnection.h"
#include "server/ServerLog.h"
#include "server/ServiceError.h"

namespace ns {

namespace {

constexpr const char* kLock = "ns_lock";
constexpr const char* kLockSql = "SELECT ns_lock($1, $2, $3, $4, $5, $6, $7)";
constexpr const char* kUnlock = "ns_unlock";
// An expired row is not matched and so counts as not held; clock_timestamp() is the time at
// execution, not at the start of the transaction.
constexpr const char* kUnlockSql =
    "DELETE FROM ns_locks WHERE name = $1 AND owner = $2 AND (expires_at IS NULL OR "
    "expires_at > clock_timestamp())";
constexpr const char* kCheckLock = "ns_check_lock";
constexpr const char* kCheckLockSql =
    "SELECT count(*) FROM ns_locks WHERE name = $1 AND owner <> $2 AND (expires_at IS NULL "
    "OR expires_at > clock_timestamp())";

// Copies every byte, zeros included, since the columns are bytea and a name need not be valid
// text.
Variant Bytes(const std::string& text) {
    return Variant::ByteArray(std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

const std::vector<std::pair<const char*, const char*>>& PgLockStatementTexts() {
    static const std::vector<std::pair<const char*, const char*>> texts = {
        {kLock, kLockSql}, {kUnlock, kUnlockSql}, {kCheckLock, kCheckLockSql}};
    return texts;
}

TPgStatement PgLockStatement(const std::string& name, const std::string& owner, int64_t instance,
                             int64_t lockTimeMs, const TLockLimits& limits) {
    TPgStatement statement;
    statement.Name = kLock;
    statement.Sql = kLockSql;
    // The order follows ns_lock's parameters. Instance 0 becomes NULL, so the row refers to no
    // instance and is not deleted along with one. A lockTimeMs of 5000 sets the expiry five
    // seconds ahead; 0 or less stores none.
    statement.Args = {Bytes(name),
                      Bytes(owner),
                      instance != 0 ? Variant(instance) : Variant::Null(),
                      Variant(lockTimeMs),
                      Variant(int64_t(limits.MaxLocksPerOwner)),
                      Variant(int64_t(limits.MaxLocks)),
                      Variant(int64_t(limits.MaxOwners))};
    // Captured by value because Read runs after this function has returned. The bounds apply to
    // new locks: with MaxLocksPerOwner 2, an owner of two live locks is refused a third but may
    // still renew either.
    statement.Read = [name, limits](const TPgResult& row) {
        switch (row.Integer(0, 0)) {
            case 0:
                return;
            case seLockHeld:
                throw TServiceError(seLockHeld, "The lock \"" + Printable(name, 80) + "\" is held");
            case seTooManyLocks:
                throw TServiceError(seTooManyLocks, "An owner may hold at most " +
                                                        std::to_string(limits.MaxLocksPerOwner) +
                                                        " locks");
            case seLockTableFull:
                throw TServiceError(
                    seLockTableFull,
                    "The server holds " + std::to_string(limits.MaxLocks) + " locks already");
            case seLockOwnersFull:
                throw TServiceError(seLockOwnersFull, "The server holds locks of " +
                                                          std::to_string(limits.MaxOwners) +
                                                          " owners already");
            default:
                throw TServiceError(seInternalError, "Unexpected answer of the lock function");
        }
    };
    return statement;
}

TPgStatement PgUnlockStatement(const std::string& name, const std::string& owner) {
    TPgStatement statement;
    statement.Name = kUnlock;
    statement.Sql = kUnlockSql;
    statement.Args = {Bytes(name), Bytes(owner)};
    statement.Read = [name](const TPgResult& done) {
        // No row deleted means the lock is missing, expired or another owner's; the three cases
        // get the same refusal.
        if (done.Affected() == 0)
            throw TServiceError(seNotLockOwner, "The lock \"" + Printable(name, 80) +
                                                    "\" is not held by this owner");
    };
    return statement;
}

TPgStatement PgCheckLockStatement(const std::string& name, const std::string& owner) {
    TPgStatement statement;
    statement.Name = kCheckLock;
    statement.Sql = kCheckLockSql;
    statement.Args = {Bytes(name), Bytes(owner)};
    statement.Read = [](const TPgResult& row) {
        // count(*) yields one row whatever it finds, and name is the primary key, so the value is
        // 0 or 1.
        if (row.Integer(0, 0) == 0) throw TServiceError(seNo, "");
    };
    return statement;
}

}  // namespace ns
