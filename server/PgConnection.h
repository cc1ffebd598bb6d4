#pragma once
// One libpq connection to PostgreSQL, owned: closed with the object. Statements run only
// through PQsendQueryParams with their values as separate parameters, never spliced into
// the text; the answer is awaited by polling the socket with a deadline, so a database
// server that stops answering costs a bounded wait, and only on a database thread.
// Failures are raised as TServiceError with the server's database codes: 80 when the
// server cannot be reached (the connection is then Broken), 81 for a lock wait or a
// conflict that a later try may pass (TStaleSnapshot when it cannot, inside a
// transaction), 82 for anything else.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/Variant.h"
#include "server/Storage.h"

struct pg_conn;
struct pg_result;

namespace ns {

// A query's result rows, owned.
class TPgResult {
public:
    TPgResult() = default;
    explicit TPgResult(pg_result* result) : result_(result) {}
    ~TPgResult();
    TPgResult(TPgResult&& other) noexcept;
    TPgResult& operator=(TPgResult&& other) noexcept;
    TPgResult(const TPgResult&) = delete;
    TPgResult& operator=(const TPgResult&) = delete;

    int Rows() const;
    int Columns() const;
    bool IsNull(int row, int column) const;
    // The text form of a value; for bytea its bytes.
    std::string Text(int row, int column) const;
    int64_t Integer(int row, int column) const;
    // Integers as 64-bit numbers, floats and numerics as doubles, bytea as bytes, the rest
    // as text; Null for NULL.
    Variant Value(int row, int column) const;
    std::vector<TStorageRow> AllRows() const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    int64_t Affected() const;
    explicit operator bool() const { return result_ != nullptr; }
    // The caller owns the result from now on.
    pg_result* Release() { return std::exchange(result_, nullptr); }

private:
    pg_result* result_ = nullptr;
};

struct TPgSettings {
    std::string Uri;
    std::string ApplicationName;  // shown in pg_stat_activity: the instance's name
    std::chrono::milliseconds LockWait{25};
    std::chrono::seconds ConnectTimeout{5};
    // How long a statement may run on the server (statement_timeout), and a little more
    // for the answer to arrive before the connection is given up.
    std::chrono::seconds StatementTimeout{30};
};

class TPgConnection {
public:
    // Connects and sets the session up; raises TServiceError seDatabaseUnavailable with the
    // reason (the URI's password is never part of it).
    explicit TPgConnection(const TPgSettings& settings);
    ~TPgConnection();
    TPgConnection(const TPgConnection&) = delete;
    TPgConnection& operator=(const TPgConnection&) = delete;

    // One statement; "$1".. in sql take args in order (Null, integers and floats as text,
    // byte arrays as bytea, the rest as text).
    TPgResult Exec(const std::string& sql, const std::vector<Variant>& args = {});
    // The same for a statement run often: prepared under name at its first use on this
    // connection, then only its parameters travel. name stands for sql alone.
    TPgResult ExecPrepared(const char* name, const std::string& sql,
                           const std::vector<Variant>& args);
    // The connection is lost or was given up: it can only be closed.
    bool Broken() const;
    // Gives the connection up: what it was doing is abandoned, and it can only be closed.
    void GiveUp() { givenUp_ = true; }

    // For a caller that waits on the socket itself (server/PgLockLink.h): sends never block
    // from then on. Prepare blocks, and is for before that.
    void SetNonBlocking();
    void Prepare(const char* name, const std::string& sql);
    int Socket() const;
    // How long an answer may take before the connection is given up.
    std::chrono::milliseconds AnswerTimeout() const { return answerTimeout_; }
    // Starts a statement prepared before; raises TServiceError seDatabaseUnavailable (and
    // the connection is given up) when it cannot be sent.
    void SendPrepared(const char* name, const std::vector<Variant>& args);
    // Sends what is still buffered: true when all went, false while the socket is full.
    bool Flush();
    // Reads what arrived, never waiting: true once the whole answer is there for TakeAnswer.
    bool AnswerArrived();
    // The answer of the statement sent, a failure raised as Exec raises it.
    TPgResult TakeAnswer();
    // Inside a transaction block (also a failed one) by the server's own account.
    bool InTransactionBlock() const;

private:
    [[noreturn]] void RaiseFromResult(pg_result* result, const std::string& what);
    // Sends with send, then waits for and collects the result.
    TPgResult Run(const std::function<int()>& send);
    [[noreturn]] void GiveUpWith(const std::string& why);
    // Waits for the socket to be readable (or writable) until deadline; false on time-out.
    bool Wait(bool forWrite, std::chrono::steady_clock::time_point deadline);

    pg_conn* conn_ = nullptr;
    std::set<std::string> prepared_;
    // The answer being read: its result, and its first failure.
    TPgResult answer_;
    TPgResult failed_;
    std::chrono::milliseconds answerTimeout_;
    bool givenUp_ = false;
};

// Empty when libpq can read uri as connection settings, else why not (with no password in
// the text).
std::string PgUriProblem(const std::string& uri);

// A statement written with "?" marks, as the services' Execute takes it, in PostgreSQL's
// "$1", "$2"... form. Marks inside quotes, quoted names and comments are left alone.
std::string NumberedParameters(const std::string& sql);

}  // namespace ns
