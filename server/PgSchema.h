#pragma once
// The tables of the services in PostgreSQL, created and upgraded at start by a list of
// migrations under the one row of ns_schema (its version: the migrations applied). Each
// migration runs in the transaction that records it, under an advisory lock, so instances
// that start together apply it once. A migration, once released, is never changed: a
// change of the tables is a new one at the end.
//
// Tables other code may build on:
//   ns_instances (id, name, started_at, renewed_at): one row per running instance, its
//     lease renewed every few seconds; a row whose lease ran out is deleted by the others,
//     and rows that reference it with ON DELETE CASCADE go with it.
//   ns_locks (name, owner, instance, expires_at): the named locks of the cluster; session
//     locks reference their instance.
//   ns_counters (field, reserved): the unique-number counters.
//   "Kv" (key, value): the demo table of Kv_Put and Kv_Get.
//   ns_presence, ns_push_rows, ns_broadcast_counter: pushes between instances
//     (server/PgClusterLink.h); ns_releases: published releases (server/DatabaseReleases.h).
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

class TPgConnection;

struct TPgMigration {
    int32_t Version;
    const char* What;
    std::vector<const char*> Statements;  // one statement each, constant text
};

const std::vector<TPgMigration>& PgMigrations();
// The version the migrations lead to.
int32_t PgSchemaVersion();
// The version the database holds now: 0 when it has no schema yet.
int32_t ReadPgSchemaVersion(TPgConnection& connection);
// Applies what is missing; returns the version the database held before. Raises
// TServiceError seDatabaseUnavailable when the database holds a newer schema than this
// program knows.
int32_t MigratePgSchema(TPgConnection& connection);

}  // namespace ns
