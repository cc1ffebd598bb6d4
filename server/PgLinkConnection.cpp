/*
 * Runs statements and collects notifications on one non-blocking libpq connection, whose socket
 * the caller can watch. Exec sends a statement, flushes it and reads results until libpq has no
 * more, all under one deadline. Failures are thrown as TPgLinkError in two kinds: Fail marks the
 * connection broken, after which Exec refuses, while an error in the SQL leaves it usable.
 * Notifications hands over what other sessions sent, including what libpq read in during an Exec.
 */
#include "server/PgLinkConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace ns {

namespace {

std::string Reason(pg_conn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// Null and an empty value both give an empty string. The buffer is libpq's, so PQfreemem releases
// it once the bytes are copied.
std::string PgUnescaped(const std::optional<std::string>& text) {
    if (!text) return std::string();
    size_t length = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(text->c_str()), &length);
    if (!bytes) throw std::bad_alloc();
    std::string out(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return out;
}

TPgLinkConnection::TPgLinkConnection(const std::string& uri, const std::string& applicationName,
                                     std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    // dbname stands first, so the name and time-out after it win over the same settings in the
    // URI.
    const char* keys[] = {"dbname", "application_name", "connect_timeout", nullptr};
    // connect_timeout counts whole seconds and 0 would mean no limit, so the value is rounded up
    // and kept at 1 or more: 100 ms gives 1, 1500 ms gives 2.
    const std::string seconds =
        std::to_string(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
    const char* values[] = {uri.c_str(), applicationName.c_str(), seconds.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const std::string reason = Reason(conn_);
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        throw TPgLinkError("cannot connect: " + reason);
    }
    // The server's notices (a shutdown, say) are for the caller to report, not stderr's.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw TPgLinkError("cannot set up the connection");
    }
}

TPgLinkConnection::~TPgLinkConnection() {
    if (conn_) PQfinish(conn_);
}

int TPgLinkConnection::Socket() const {
    return PQsocket(conn_);
}

bool TPgLinkConnection::Broken() const {
    return broken_ || PQstatus(conn_) != CONNECTION_OK;
}

void TPgLinkConnection::Fail(const std::string& what) {
    broken_ = true;
    throw TPgLinkError(what);
}

bool TPgLinkConnection::Wait(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{PQsocket(conn_), events, 0};
        const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
        // A hang-up or socket error also counts as ready; the PQconsumeInput that follows in Exec
        // reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

TPgRows TPgLinkConnection::Exec(const std::string& sql, const std::vector<TPgParam>& params) {
    return Exec(sql, params, timeout_);
}

TPgRows TPgLinkConnection::Exec(const std::string& sql, const std::vector<TPgParam>& params,
                                std::chrono::milliseconds timeout) {
    if (broken_) throw TPgLinkError("connection given up");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const TPgParam& p : params) {
        // The pointers borrow from params, which outlives the send. An empty string still has a
        // non-null pointer, which sets it apart from NULL.
        values.push_back(p.Value ? p.Value->data() : nullptr);
        lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
        formats.push_back(p.Binary ? 1 : 0);
    }
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), lengths.data(), formats.data(), 0))
        Fail("cannot send: " + Reason(conn_));
    // Flush what libpq could not write at once.
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0) Fail("cannot send: " + Reason(conn_));
        // Input is watched too: a server blocked on sending its own output would stop reading
        // ours, and neither side could go on.
        if (!Wait(POLLOUT | POLLIN, deadline)) Fail("no answer in time");
        if (!PQconsumeInput(conn_)) Fail(Reason(conn_));
    }
    TPgRows rows;
    std::string error;
    // Runs until PQgetResult returns null, even after an error, since libpq takes no new statement
    // before that. The first error's text is the one kept.
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!Wait(POLLIN, deadline)) Fail("no answer in time");
            if (!PQconsumeInput(conn_)) Fail(Reason(conn_));
        }
        PGresult* result = PQgetResult(conn_);
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r) {
                std::vector<std::optional<std::string>> row;
                for (int c = 0; c < PQnfields(result); ++c) {
                    if (PQgetisnull(result, r, c))
                        row.emplace_back();
                    else
                        row.emplace_back(
                            std::string(PQgetvalue(result, r, c),
                                        static_cast<size_t>(PQgetlength(result, r, c))));
                }
                rows.push_back(std::move(row));
            }
        } else if (status != PGRES_COMMAND_OK && error.empty()) {
            error = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    // Checked before the SQL error: a server shutting down may send an error and then close, and
    // that must mark the connection broken.
    if (PQstatus(conn_) != CONNECTION_OK) Fail("connection lost: " + Reason(conn_));
    if (!error.empty()) {
        while (!error.empty() && error.back() == '\n') error.pop_back();
        throw TPgLinkError(error);
    }
    return rows;
}

bool TPgLinkConnection::Notifications(const std::function<void(const std::string&)>& take) {
    // Reads without waiting. Notifications that came in during an Exec no longer make the socket
    // readable, so call this after an Exec as well as after a poll.
    if (!PQconsumeInput(conn_)) return false;
    while (PGnotify* notify = PQnotifies(conn_)) {
        // Copied and freed before take runs, so the notification does not leak if take throws.
        const std::string payload = notify->extra ? notify->extra : "";
        // PostgreSQL also notifies the sending session when it listens on the channel; the
        // backend's process id tells those apart.
        const bool own = notify->be_pid == PQbackendPID(conn_);
        PQfreemem(notify);
        if (!own) take(payload);
    }
    return PQstatus(conn_) == CONNECTION_OK;
}

}  // namespace ns
