#pragma once
// A fresh database with the server's schema on the tests' PostgreSQL, and the few
// statements the cluster tests run on it directly. With privateServer, on a PostgreSQL of
// its own that the test may stop and start without disturbing other tests.
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/PgConnection.h"
#include "server/PgSchema.h"
#include "tests/support/PgCluster.h"

namespace ns::test {

class TPgTestDatabase {
public:
    explicit TPgTestDatabase(bool privateServer = false) {
        if (privateServer) {
            if (TPgCluster::BinFolder().empty()) return;
            own_ = TPgCluster::Start();
            cluster_ = own_.get();
        } else {
            cluster_ = TPgCluster::Shared();
        }
        if (!cluster_) return;
        uri_ = cluster_->CreateDatabase();
        TPgSettings settings;
        settings.Uri = uri_;
        TPgConnection connection(settings);
        MigratePgSchema(connection);
    }
    bool Available() const { return !uri_.empty(); }
    static std::string SkipReason() { return TPgCluster::SkipReason(); }
    const std::string& Uri() const { return uri_; }
    bool Stop() { return cluster_->StopServer(); }
    bool Start() { return cluster_->StartServer(); }

    // One statement; its first value. Raises std::runtime_error.
    std::string Exec(const std::string& sql) {
        PGconn* conn = PQconnectdb(uri_.c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(conn);
            PQfinish(conn);
            throw std::runtime_error(why);
        }
        // The tests' server commits without waiting for its log; what a test writes must
        // outlive the crash a test may cause right after.
        PQclear(PQexec(conn, "SET synchronous_commit = on"));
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
    // The first column of every row, as integers.
    std::vector<int> Column(const std::string& sql) {
        PGconn* conn = PQconnectdb(uri_.c_str());
        std::vector<int> values;
        if (PQstatus(conn) == CONNECTION_OK) {
            PGresult* result = PQexec(conn, sql.c_str());
            if (PQresultStatus(result) == PGRES_TUPLES_OK)
                for (int row = 0; row < PQntuples(result); ++row)
                    values.push_back(std::atoi(PQgetvalue(result, row, 0)));
            PQclear(result);
        }
        PQfinish(conn);
        return values;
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
    std::unique_ptr<TPgCluster> own_;
    TPgCluster* cluster_ = nullptr;
    std::string uri_;
};

}  // namespace ns::test
