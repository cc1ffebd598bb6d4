#pragma once
// What `--check-config` checks, and the server at start and on reload: that the files the
// settings name can be used, and what looks like a mistake without being one.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/ServerConfig.h"
#include "server/UserStore.h"

namespace ns {

struct TCheckedConfig {
    std::shared_ptr<const TUserStore> Users;  // null without a users file
    // Effective versions: the configured ones with the versions file's on top.
    std::map<std::string, std::string> Versions;
    // Where each of Versions comes from, by the same keys; and the versions it overrides.
    std::map<std::string, std::string> VersionSources;
    std::map<std::string, std::string> Overridden;
    std::vector<std::string> Warnings;
};

// Reads the users and versions files and looks at the served folder and the addresses.
// Raises TConfigError with the first problem that would stop the server.
TCheckedConfig CheckConfig(const TServerConfig& config);
// Whether a local (SQLite) database can be kept where the settings put it; at --check-config
// and at start (a reload cannot move it). Raises TConfigError with the reason.
void CheckDatabase(const TServerConfig& config);
// Connects to the PostgreSQL database at uri and reads its schema version: the line to
// report ("database URI: PostgreSQL 15.2, schema version 1 (current)"). Raises TConfigError
// when it cannot be reached or holds a schema newer than this program's; a database without
// the schema yet is fine (the server creates it at start).
std::string CheckPostgresDatabase(const std::string& uri);
// "LUMOX=2.1, OTHER=7", or "none".
std::string VersionsText(const std::map<std::string, std::string>& versions);
// One line per served version: "LUMOX=2.1 from versions file X (overrides 2.0 from ...)".
std::vector<std::string> VersionSourceLines(const TCheckedConfig& checked);

}  // namespace ns
