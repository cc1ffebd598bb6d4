#pragma once
// Where the services keep their data. The services see only these two interfaces, so that
// the embedded SQLite database can later give way to a database server that several
// request-servers share.
#include <cstdint>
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
};

class TStorage {
public:
    virtual ~TStorage() = default;
    virtual std::unique_ptr<TStorageSession> OpenSession() = 0;
    // The unique-number counters live outside every client transaction. ReservedIds is
    // the highest number reserved for field so far (0 for a new one); ReserveIds records
    // limit as the new highest, durably, before it returns. A reservation never lowers
    // what is stored: the larger of the two stays.
    virtual int64_t ReservedIds(const std::string& field) = 0;
    virtual void ReserveIds(const std::string& field, int64_t limit) = 0;
};

}  // namespace ns
