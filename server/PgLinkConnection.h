#pragma once
// One libpq connection for the cluster's own threads (the push link, the release watcher),
// whose every wait has a deadline: a database server that stops answering costs the
// waiting thread a bounded time, and the connection is then given up. Values travel as
// parameters, never spliced into the statement's text.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;

namespace ns {

class TPgLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parameter: Null, text, or bytes sent as bytea in binary form.
struct TPgParam {
    std::optional<std::string> Value;
    bool Binary = false;
};
inline TPgParam PgText(std::string text) {
    return {std::move(text), false};
}
inline TPgParam PgBytes(std::string bytes) {
    return {std::move(bytes), true};
}

// Rows of text values (bytea in PostgreSQL's text form: see PgUnescaped); nullopt is NULL.
using TPgRows = std::vector<std::vector<std::optional<std::string>>>;

// A bytea value in PostgreSQL's text form, as bytes.
std::string PgUnescaped(const std::optional<std::string>& text);

class TPgLinkConnection {
public:
    // Raises TPgLinkError with libpq's reason.
    TPgLinkConnection(const std::string& uri, const std::string& applicationName,
                      std::chrono::milliseconds timeout);
    ~TPgLinkConnection();
    TPgLinkConnection(const TPgLinkConnection&) = delete;
    TPgLinkConnection& operator=(const TPgLinkConnection&) = delete;

    int Socket() const;
    // One statement within the connection's time-out, or within timeout. Raises
    // TPgLinkError; after a lost connection or a time-out, Broken() is true.
    TPgRows Exec(const std::string& sql, const std::vector<TPgParam>& params = {});
    TPgRows Exec(const std::string& sql, const std::vector<TPgParam>& params,
                 std::chrono::milliseconds timeout);
    // Reads what arrived and hands each notification's payload from another session to
    // take; false when the connection is lost.
    bool Notifications(const std::function<void(const std::string&)>& take);
    bool Broken() const;

private:
    [[noreturn]] void Fail(const std::string& what);
    bool Wait(short events, std::chrono::steady_clock::time_point deadline);

    pg_conn* conn_ = nullptr;
    std::chrono::milliseconds timeout_;
    bool broken_ = false;
};

}  // namespace ns
