#include "server/PgSchema.h"

#include "server/PgConnection.h"
#include "server/ServiceError.h"

namespace ns {

namespace {

// Taken by every migration and by every new lock (server/PgLocks.cpp uses its own key).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7305800)";

}  // namespace

const std::vector<TPgMigration>& PgMigrations() {
    static const std::vector<TPgMigration> migrations = {
        {1,
         "instances, locks, counters and Kv",
         {
             "CREATE TABLE \"Kv\" (key text PRIMARY KEY, value text)",
             "CREATE TABLE ns_instances ("
             " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " name text NOT NULL,"
             " started_at timestamptz NOT NULL DEFAULT clock_timestamp(),"
             " renewed_at timestamptz NOT NULL DEFAULT clock_timestamp())",
             "CREATE INDEX ns_instances_name ON ns_instances (name)",
             "CREATE INDEX ns_instances_renewed ON ns_instances (renewed_at)",
             // Names and owners are bytes as clients send them, not text in some encoding.
             "CREATE TABLE ns_locks ("
             " name bytea PRIMARY KEY,"
             " owner bytea NOT NULL,"
             " instance bigint REFERENCES ns_instances (id) ON DELETE CASCADE,"
             " expires_at timestamptz)",
             "CREATE INDEX ns_locks_owner ON ns_locks (owner)",
             "CREATE INDEX ns_locks_expiry ON ns_locks (expires_at) WHERE expires_at IS NOT NULL",
             "CREATE INDEX ns_locks_instance ON ns_locks (instance) WHERE instance IS NOT NULL",
             "CREATE TABLE ns_counters (field bytea PRIMARY KEY, reserved bigint NOT NULL)",
             // One new lock at a time in the cluster, so that the bounds are counted
             // exactly; the advisory lock is taken before any row, and nothing that holds a
             // row of ns_locks waits for it, so lock requests never deadlock. Answers 0 or
             // the refusal's ERRCODE.
             "CREATE FUNCTION ns_lock(p_name bytea, p_owner bytea, p_instance bigint,"
             " p_ms bigint, p_per_owner integer, p_max_locks integer, p_max_owners integer)"
             " RETURNS integer LANGUAGE plpgsql AS $$\n"
             "DECLARE\n"
             "  held bytea;\n"
             "  held_until timestamptz;\n"
             "  expiry timestamptz;\n"
             "  at timestamptz := clock_timestamp();\n"
             "  owned bigint;\n"
             "BEGIN\n"
             "  PERFORM pg_advisory_xact_lock(7305801);\n"
             "  IF p_ms > 0 THEN expiry := at + p_ms * interval '1 millisecond'; END IF;\n"
             "  SELECT owner, expires_at INTO held, held_until FROM ns_locks\n"
             "    WHERE name = p_name;\n"
             "  IF FOUND AND (held_until IS NULL OR held_until > at) THEN\n"
             "    IF held <> p_owner THEN RETURN 50; END IF;\n"
             "    UPDATE ns_locks SET expires_at = expiry WHERE name = p_name;\n"
             "    RETURN 0;\n"
             "  END IF;\n"
             // A new lock: the expired ones go first, so that the bounds count live ones.
             "  DELETE FROM ns_locks WHERE expires_at <= at;\n"
             "  SELECT count(*) INTO owned FROM ns_locks WHERE owner = p_owner;\n"
             "  IF owned = 0 THEN\n"
             "    IF (SELECT count(DISTINCT owner) FROM ns_locks) >= p_max_owners THEN\n"
             "      RETURN 56;\n"
             "    END IF;\n"
             "  ELSIF owned >= p_per_owner THEN\n"
             "    RETURN 53;\n"
             "  END IF;\n"
             "  IF (SELECT count(*) FROM ns_locks) >= p_max_locks THEN RETURN 55; END IF;\n"
             "  INSERT INTO ns_locks (name, owner, instance, expires_at)\n"
             "    VALUES (p_name, p_owner, p_instance, expiry);\n"
             "  RETURN 0;\n"
             "END $$",
             // The next count numbers of a counter: those after "after" up to "last",
             // never past the largest bigint.
             "CREATE FUNCTION ns_take_ids(p_field bytea, p_count bigint,"
             " OUT after bigint, OUT last bigint) LANGUAGE plpgsql AS $$\n"
             "BEGIN\n"
             // A block handed out must survive a crash of the database server, whatever
             // the server's own setting: its commit waits for the log to be written.
             "  PERFORM set_config('synchronous_commit', 'on', true);\n"
             "  INSERT INTO ns_counters (field, reserved) VALUES (p_field, 0)\n"
             "    ON CONFLICT (field) DO NOTHING;\n"
             "  SELECT reserved INTO after FROM ns_counters WHERE field = p_field FOR UPDATE;\n"
             "  last := after + least(p_count, 9223372036854775807 - after);\n"
             "  UPDATE ns_counters SET reserved = last WHERE field = p_field;\n"
             "END $$",
         }},
        {2,
         "pushes, presence and releases of the cluster",
         {
             // Which users have sessions on which instance; the rows go with the lease.
             "CREATE TABLE ns_presence ("
             " instance bigint NOT NULL REFERENCES ns_instances (id) ON DELETE CASCADE,"
             " user_name bytea NOT NULL,"
             " sessions integer NOT NULL,"
             " latest bigint NOT NULL,"
             " PRIMARY KEY (instance, user_name))",
             // Messages too large for a notification; deleted once every instance had the
             // time to read them.
             "CREATE TABLE ns_push_rows ("
             " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " instance bigint NOT NULL,"
             " created_at timestamptz NOT NULL DEFAULT clock_timestamp(),"
             " body bytea NOT NULL)",
             "CREATE INDEX ns_push_rows_created ON ns_push_rows (created_at)",
             "CREATE SEQUENCE ns_broadcast_counter",
             "CREATE TABLE ns_releases ("
             " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " product text NOT NULL,"
             " version text NOT NULL,"
             " file_name text NOT NULL,"
             " size bigint NOT NULL,"
             " sha256 text NOT NULL,"
             " signature text,"
             " published_at timestamptz NOT NULL DEFAULT clock_timestamp())",
             "CREATE INDEX ns_releases_product ON ns_releases (product, id)",
         }},
    };
    return migrations;
}

int32_t PgSchemaVersion() {
    return PgMigrations().back().Version;
}

int32_t ReadPgSchemaVersion(TPgConnection& connection) {
    const TPgResult exists = connection.Exec("SELECT to_regclass('ns_schema') IS NOT NULL");
    if (exists.Text(0, 0) != "t") return 0;
    const TPgResult version = connection.Exec("SELECT max(version) FROM ns_schema");
    return version.IsNull(0, 0) ? 0 : static_cast<int32_t>(version.Integer(0, 0));
}

int32_t MigratePgSchema(TPgConnection& connection) {
    connection.Exec("BEGIN");
    try {
        // Another instance may be migrating: wait for it rather than give up.
        connection.Exec("SET LOCAL lock_timeout = '60s'");
        connection.Exec(kMigrationLock);
        connection.Exec("CREATE TABLE IF NOT EXISTS ns_schema (version integer NOT NULL)");
        const int32_t before = ReadPgSchemaVersion(connection);
        if (before > PgSchemaVersion())
            throw TServiceError(seDatabaseUnavailable,
                                "The database's schema is version " + std::to_string(before) +
                                    ", newer than this server's " +
                                    std::to_string(PgSchemaVersion()) + ": upgrade the server");
        for (const TPgMigration& migration : PgMigrations()) {
            if (migration.Version <= before) continue;
            for (const char* statement : migration.Statements) connection.Exec(statement);
        }
        if (before == 0)
            connection.Exec("INSERT INTO ns_schema (version) VALUES ($1)",
                            {Variant(int64_t(PgSchemaVersion()))});
        else
            connection.Exec("UPDATE ns_schema SET version = $1",
                            {Variant(int64_t(PgSchemaVersion()))});
        connection.Exec("COMMIT");
        return before;
    } catch (...) {
        if (!connection.Broken()) {
            try {
                connection.Exec("ROLLBACK");
            } catch (const TServiceError&) {
            }
        }
        throw;
    }
}

}  // namespace ns
