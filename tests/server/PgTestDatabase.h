#pragma once
// A private PostgreSQL for the cluster link's tests: initdb into a scratch folder, the
// server on a Unix socket there (no TCP port), stopped and removed with the object. As
// root, the server runs as the system's postgres user, which initdb requires.
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/ScratchFolder.h"

namespace ns::test {

class TPgTestDatabase {
public:
    TPgTestDatabase() : folder_("ns-pg-") {
        bin_ = FindBin();
        if (bin_.empty()) return;
        if (::geteuid() == 0) {
            as_ = "runuser -u postgres -- ";
            std::filesystem::permissions(folder_.Path(), std::filesystem::perms::all);
            Run("chown postgres " + folder_.Path().string());
        }
        data_ = folder_.File("data");
        if (!Run(as_ + bin_ + "/initdb -A trust -U ns -D " + data_ + " >/dev/null 2>&1")) return;
        if (!Start()) return;
        Exec(
            "CREATE TABLE ns_instances (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
            " name text NOT NULL, started_at timestamptz NOT NULL DEFAULT clock_timestamp(),"
            " renewed_at timestamptz NOT NULL DEFAULT clock_timestamp())");
        Exec(
            "CREATE TABLE ns_presence (instance bigint NOT NULL REFERENCES ns_instances (id)"
            " ON DELETE CASCADE, user_name bytea NOT NULL, sessions integer NOT NULL,"
            " latest bigint NOT NULL, PRIMARY KEY (instance, user_name))");
        Exec(
            "CREATE TABLE ns_push_rows (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
            " instance bigint NOT NULL, created_at timestamptz NOT NULL DEFAULT"
            " clock_timestamp(), body bytea NOT NULL)");
        Exec("CREATE SEQUENCE ns_broadcast_counter");
        available_ = true;
    }
    ~TPgTestDatabase() {
        if (!data_.empty()) Stop();
    }
    bool Available() const { return available_; }
    std::string Uri() const { return "postgresql://ns@/postgres?host=" + folder_.Path().string(); }
    bool Start() {
        return Run(as_ + bin_ + "/pg_ctl -w -s -D " + data_ + " -l " + folder_.File("log") +
                   " -o \"-k " + folder_.Path().string() + " -c listen_addresses=''\" start");
    }
    void Stop() { Run(as_ + bin_ + "/pg_ctl -w -s -m fast -D " + data_ + " stop >/dev/null 2>&1"); }

    // One statement; raises std::runtime_error.
    std::string Exec(const std::string& sql) {
        PGconn* conn = PQconnectdb(Uri().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(conn);
            PQfinish(conn);
            throw std::runtime_error(why);
        }
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        std::string value;
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
        const std::string why = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(why);
        return value;
    }
    int64_t Count(const std::string& fromWhere) {
        return std::stoll(Exec("SELECT count(*) FROM " + fromWhere));
    }
    int64_t AddInstance(const std::string& name) {
        return std::stoll(
            Exec("INSERT INTO ns_instances (name) VALUES ('" + name + "') RETURNING id"));
    }
    int64_t InsertRow(int64_t instance, const std::string& body) {
        std::string hex;
        static const char* digits = "0123456789abcdef";
        for (const unsigned char c : body) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return std::stoll(Exec("INSERT INTO ns_push_rows (instance, body) VALUES (" +
                               std::to_string(instance) + ", '\\x" + hex + "') RETURNING id"));
    }

private:
    static std::string FindBin() {
        const std::filesystem::path root = "/usr/lib/postgresql";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root, error))
            if (std::filesystem::exists(entry.path() / "bin" / "initdb"))
                return (entry.path() / "bin").string();
        return std::string();
    }
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    TScratchFolder folder_;
    std::string bin_, data_, as_;
    bool available_ = false;
};

}  // namespace ns::test
