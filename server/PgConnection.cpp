/*
 * Runs SQL over one libpq connection and turns rows and failures into the server's own types. Exec
 * and ExecPrepared pack their arguments into TPgParams and give a send step to Run, which flushes
 * the request, polls the socket and collects the answer under one deadline. A caller with its own
 * poll loop takes the same path in pieces: SendPrepared, Flush until true, AnswerArrived until
 * true, then TakeAnswer. Results gather in answer_ and failed_ between those calls, so one
 * statement must be finished before the next is sent. givenUp_ marks a connection that can only be
 * closed.
 */
#include "server/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/DatabaseUri.h"
#include "server/ServiceError.h"

namespace ns {

namespace {

// Type numbers of the built-in types the results are converted by.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;

// libpq ends its messages with a newline, which would otherwise land inside exception texts; a
// null message gives an empty string.
std::string Trimmed(const char* text) {
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// bytea's text form: "\x" and two hex digits a byte.
std::string DecodeBytea(const char* text, int length) {
    // Text without the "\x" prefix is handed back undecoded.
    if (length < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text, length);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(length - 2) / 2);
    // For "\x4a0F" the length is 6, so i takes 2 and 4: 4 * 16 + 10 = 74, then 0 * 16 + 15 = 15.
    // The bound i + 1 < length leaves out an odd last digit.
    for (int i = 2; i + 1 < length; i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

TPgResult::~TPgResult() {
    PQclear(result_);
}

// The source is left null, so its destructor's PQclear does nothing and the result is freed once.
TPgResult::TPgResult(TPgResult&& other) noexcept : result_(other.result_) {
    other.result_ = nullptr;
}

TPgResult& TPgResult::operator=(TPgResult&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

int TPgResult::Rows() const {
    return result_ ? PQntuples(result_) : 0;
}
int TPgResult::Columns() const {
    return result_ ? PQnfields(result_) : 0;
}
bool TPgResult::IsNull(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
}

std::string TPgResult::Text(int row, int column) const {
    const char* text = PQgetvalue(result_, row, column);
    const int length = PQgetlength(result_, row, column);
    if (PQftype(result_, column) == kBytea) return DecodeBytea(text, length);
    return std::string(text, static_cast<size_t>(length));
}

// A NULL reads as empty text and so comes out as 0; a caller that must tell the two apart asks
// IsNull first.
int64_t TPgResult::Integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

// Converts from the text form, which the sending calls request by passing 0 as the result format.
// NULL is settled first, since a NULL integer would otherwise turn into 0.
Variant TPgResult::Value(int row, int column) const {
    if (IsNull(row, column)) return Variant::Null();
    switch (PQftype(result_, column)) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            return Variant(Integer(row, column));
        case kBool:
            return Variant(int64_t(PQgetvalue(result_, row, column)[0] == 't' ? 1 : 0));
        case kFloat4:
        case kFloat8:
        case kNumeric:
            // A numeric passes through a double here, so digits beyond about 15 significant ones
            // may be rounded.
            return Variant(std::strtod(PQgetvalue(result_, row, column), nullptr));
        case kBytea: {
            const std::string bytes = Text(row, column);
            return Variant::ByteArray(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        default:
            return Variant(Text(row, column));
    }
}

std::vector<TStorageRow> TPgResult::AllRows() const {
    std::vector<TStorageRow> rows;
    rows.reserve(static_cast<size_t>(Rows()));
    for (int r = 0; r < Rows(); ++r) {
        TStorageRow& row = rows.emplace_back();
        for (int c = 0; c < Columns(); ++c) row.push_back(Value(r, c));
    }
    return rows;
}

int64_t TPgResult::Affected() const {
    const char* text = result_ ? PQcmdTuples(result_) : "";
    // PQcmdTuples gives empty text for a command without a row count, such as CREATE TABLE, hence
    // the 0.
    return *text ? std::strtoll(text, nullptr, 10) : 0;
}

// A constructor that throws gets no destructor call, so the failure paths below close conn_
// themselves. With the default settings answerTimeout_ is 30 + 5 = 35 seconds, so the server's own
// limit normally ends a slow statement first and the connection survives it.
TPgConnection::TPgConnection(const TPgSettings& settings)
    : answerTimeout_(settings.StatementTimeout + std::chrono::seconds(5)) {
    const std::string connectTimeout = std::to_string(settings.ConnectTimeout.count());
    // Defaults first: the URI, expanded in place of "dbname", may override them. The
    // keep-alives find a server whose machine went away while a connection sat idle.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "dbname",
                              nullptr};
    const char* values[] = {connectTimeout.c_str(),
                            settings.ApplicationName.c_str(),
                            "10",
                            "5",
                            "3",
                            settings.Uri.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (!conn_)
        throw TServiceError(seDatabaseUnavailable,
                            "The database server cannot be reached: out of memory");
    // libpq returns an object even when connecting failed; it holds the reason and still has to be
    // finished, so the text is copied first.
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string reason = Trimmed(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        // Clients learn that, never where the database lives.
        throw TServiceError(
            seDatabaseUnavailable,
            "The database cannot be opened: the database server cannot be reached",
            "the database " + RedactedUri(settings.Uri) + " cannot be reached: " + reason);
    }
    try {
        // set_config takes its values as parameters, which a SET statement cannot. The false keeps
        // both limits for the whole session, not just one transaction. The default settings give
        // "25ms" and "30s".
        Exec(
            "SELECT set_config('lock_timeout', $1, false), "
            "set_config('statement_timeout', $2, false)",
            {Variant(std::to_string(settings.LockWait.count()) + "ms"),
             Variant(std::to_string(settings.StatementTimeout.count()) + "s")});
    } catch (...) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
    }
}

TPgConnection::~TPgConnection() {
    PQfinish(conn_);
}

// givenUp_ counts even while libpq still reports a good connection: after a time-out the late
// answer could arrive and be taken for the next statement's.
bool TPgConnection::Broken() const {
    return givenUp_ || PQstatus(conn_) != CONNECTION_OK;
}

// A statement still running (PQTRANS_ACTIVE) counts as inside. A lost connection reports
// PQTRANS_UNKNOWN and gives false.
bool TPgConnection::InTransactionBlock() const {
    const PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

bool TPgConnection::Wait(bool forWrite, std::chrono::steady_clock::time_point deadline) {
    pollfd fd{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A remainder under one millisecond rounds down to 0 and counts as expired; this also
        // keeps a negative time-out, which means forever, away from poll.
        if (left.count() <= 0) return false;
        // Each sleep lasts at most 1000 ms; one that ends with nothing ready, or is interrupted,
        // goes round again with the remainder recomputed.
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // libpq reports the socket's error
    }
}

namespace {

// Parameters in libpq's form, kept alive for the call.
struct TPgParams {
    // texts gets its full size at once and is not resized later, because values holds pointers
    // into its strings.
    explicit TPgParams(const std::vector<Variant>& args)
        : texts(args.size()),
          values(args.size(), nullptr),
          lengths(args.size(), 0),
          formats(args.size(), 0),
          types(args.size(), 0) {  // 0: the server infers the type from its use
        for (size_t i = 0; i < args.size(); ++i) {
            const Variant& value = args[i];
            const uint16_t type = value.VType();
            // The null pointer left in values[i] is what libpq sends as SQL NULL.
            if (value.IsEmptyOrNull()) continue;
            if (type == (varArray | varByte)) {
                const auto& bytes = value.Bytes();
                texts[i].assign(bytes.begin(), bytes.end());
                // Format 1 is binary: the bytes may contain zeros, and a text parameter would end
                // at the first one.
                formats[i] = 1;
                types[i] = kBytea;
            } else if (type == varBoolean) {
                // PostgreSQL reads "1" and "0" as input for booleans and for integers, whichever
                // type it infers.
                texts[i] = value.AsBoolean() ? "1" : "0";
            } else if (type == varByte || type == varSmallint || type == varShortInt ||
                       type == varWord || type == varInteger || type == varLongWord ||
                       type == varInt64) {
                texts[i] = std::to_string(value.AsInt64());
            } else {
                texts[i] = value.AsString();
            }
            values[i] = texts[i].data();
            lengths[i] = static_cast<int>(texts[i].size());
        }
    }
    int Count() const { return static_cast<int>(values.size()); }
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
};

}  // namespace

TPgResult TPgConnection::Exec(const std::string& sql, const std::vector<Variant>& args) {
    TPgParams params(args);
    return Run([&] {
        return PQsendQueryParams(conn_, sql.c_str(), params.Count(), params.types.data(),
                                 params.values.data(), params.lengths.data(), params.formats.data(),
                                 0);
    });
}

TPgResult TPgConnection::ExecPrepared(const char* name, const std::string& sql,
                                      const std::vector<Variant>& args) {
    // The parameter types are fixed by the first call's arguments: a byte array there declares
    // bytea, anything else is left to the server. Later calls send only values and formats.
    TPgParams params(args);
    if (!prepared_.contains(name)) {
        Run([&] {
            return PQsendPrepare(conn_, name, sql.c_str(), params.Count(), params.types.data());
        });
        // Recorded only after Run returned, so a failed prepare is tried again at the next call.
        prepared_.insert(name);
    }
    return Run([&] {
        return PQsendQueryPrepared(conn_, name, params.Count(), params.values.data(),
                                   params.lengths.data(), params.formats.data(), 0);
    });
}

void TPgConnection::GiveUpWith(const std::string& why) {
    givenUp_ = true;
    throw TServiceError(seDatabaseUnavailable, "The database server " + why);
}

TPgResult TPgConnection::Run(const std::function<int()>& send) {
    if (Broken())
        throw TServiceError(seDatabaseUnavailable, "The connection to the database server is lost");
    // One deadline covers sending and answering together, so two slow phases cannot add up to
    // twice the wait.
    const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
    if (!send()) GiveUpWith("cannot be reached: " + Trimmed(PQerrorMessage(conn_)));
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0 || !Wait(true, deadline))
            GiveUpWith("took no request: " + Trimmed(PQerrorMessage(conn_)));
    }
    for (;;) {
        // Asked before waiting, since the answer may already sit in libpq's buffer, where poll
        // would not see it.
        if (AnswerArrived()) return TakeAnswer();
        if (!Wait(false, deadline)) GiveUpWith("did not answer in time");
    }
}

void TPgConnection::SetNonBlocking() {
    if (PQsetnonblocking(conn_, 1) != 0)
        GiveUpWith("cannot be used: " + Trimmed(PQerrorMessage(conn_)));
}

void TPgConnection::Prepare(const char* name, const std::string& sql) {
    if (prepared_.contains(name)) return;
    // No types are passed, so the server infers them all. The name goes into the same set
    // ExecPrepared uses, and neither prepares it twice.
    Run([&] { return PQsendPrepare(conn_, name, sql.c_str(), 0, nullptr); });
    prepared_.insert(name);
}

int TPgConnection::Socket() const {
    return PQsocket(conn_);
}

void TPgConnection::SendPrepared(const char* name, const std::vector<Variant>& args) {
    if (Broken())
        throw TServiceError(seDatabaseUnavailable, "The connection to the database server is lost");
    // The parameters may go when this returns, as libpq has copied them into its own buffer. Part
    // of the request may still wait there, so Flush must follow until it returns true.
    TPgParams params(args);
    if (!PQsendQueryPrepared(conn_, name, params.Count(), params.values.data(),
                             params.lengths.data(), params.formats.data(), 0))
        GiveUpWith("cannot be reached: " + Trimmed(PQerrorMessage(conn_)));
}

bool TPgConnection::Flush() {
    const int flushed = PQflush(conn_);
    if (flushed < 0) GiveUpWith("took no request: " + Trimmed(PQerrorMessage(conn_)));
    return flushed == 0;
}

// May be called many times for one statement; what was read so far stays in answer_ and failed_.
// False means that libpq needs more from the socket.
bool TPgConnection::AnswerArrived() {
    if (!PQconsumeInput(conn_)) GiveUpWith("cannot be reached: " + Trimmed(PQerrorMessage(conn_)));
    // One statement gives one result, then none once the server is ready again; the first
    // failure is the one to report.
    while (!PQisBusy(conn_)) {
        // libpq takes no new statement until PQgetResult has returned null, so a failed result
        // does not end the loop.
        pg_result* result = PQgetResult(conn_);
        if (!result) return true;
        const ExecStatusType status = PQresultStatus(result);
        if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) && !failed_)
            failed_ = TPgResult(result);
        else
            answer_ = TPgResult(result);
    }
    return false;
}

TPgResult TPgConnection::TakeAnswer() {
    // Both members are moved out before anything is raised, leaving them empty for the next
    // statement. Release hands the failed result to RaiseFromResult, which clears it.
    TPgResult answer = std::move(answer_);
    if (TPgResult failed = std::move(failed_)) RaiseFromResult(failed.Release(), "SQL");
    return answer;
}

void TPgConnection::RaiseFromResult(pg_result* result, const std::string& what) {
    // The fields point into result, so they are copied before PQclear.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string code = state ? state : "";
    std::string text = Trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    if (text.empty()) text = Trimmed(PQerrorMessage(conn_));
    PQclear(result);
    if (code == "40001")
        throw TStaleSnapshot(seDatabaseBusy,
                             what +
                                 ": another session changed the data this transaction read; "
                                 "roll back and start again");
    // 40P01 is a deadlock, 55P03 a lock not granted in time (lock_timeout), 57014 a cancelled
    // statement (statement_timeout). None of them gives the connection up.
    if (code == "40P01" || code == "55P03" || code == "57014")
        throw TServiceError(seDatabaseBusy, what + ": the database is busy (" + text + ")");
    if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03" ||
        code.starts_with("53") || (code.empty() && PQstatus(conn_) != CONNECTION_OK)) {
        // A class 53 error, such as 53200 for out of memory, gives the connection up only if libpq
        // reports it lost. The 57P codes do so even while the status still reads OK.
        givenUp_ = givenUp_ || PQstatus(conn_) != CONNECTION_OK || code.starts_with("57P");
        throw TServiceError(seDatabaseUnavailable,
                            "The database server cannot be used now: " + text);
    }
    throw TServiceError(seDatabaseError, what + ": " + text);
}

std::string PgUriProblem(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    std::string problem;
    if (!options) problem = error ? Trimmed(error) : "out of memory";
    // Both calls accept null, so success and failure share this clean-up.
    PQconninfoFree(options);
    PQfreemem(error);
    return problem;
}

// "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2": the quoted mark is copied
// and takes no number.
std::string NumberedParameters(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 8);
    int next = 1;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        auto copyUntil = [&](const std::string& end) {
            const size_t stop = sql.find(end, i + 1);
            // Without a closing mark the rest of the text is copied unchanged.
            const size_t last = stop == std::string::npos ? sql.size() : stop + end.size();
            out.append(sql, i, last - i);
            // Set to the last character copied, because the loop's ++i then steps past it.
            i = last - 1;
        };
        if (c == '\'' || c == '"') {
            copyUntil(std::string(1, c));  // a doubled quote reads as two quoted parts
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            copyUntil("\n");
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            copyUntil("*/");
        } else if (c == '?') {
            out += "$" + std::to_string(next++);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace ns
