#pragma once
// Which storage a --database value selects: a libpq connection URI ("postgresql://..." or
// "postgres://...") selects PostgreSQL; anything else is an SQLite file or ":memory:".
#include <string>
#include <string_view>

namespace ns {

bool IsPostgresUri(std::string_view database);
// The URI with its password, and any "password=" parameter, replaced by "***", for logs and
// error texts: the value itself is never shown.
std::string RedactedUri(std::string_view uri);

}  // namespace ns
