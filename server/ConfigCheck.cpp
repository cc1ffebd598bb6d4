/*
 * Tests whether the settings can be used and gathers what they lead to: the user store, the
 * effective versions and the warnings. CheckConfig raises TConfigError at the first setting that
 * cannot work and collects lesser doubts as warnings. The database is checked apart, a SQLite path
 * by CheckDatabase and a PostgreSQL server by CheckPostgresDatabase, which connects to it. Two
 * helpers turn the version maps into text for reports.
 */
#include "server/ConfigCheck.h"

#include <sys/stat.h>

#include "server/CommandLine.h"
#include "server/DatabaseUri.h"
#include "server/MetricsEndpoint.h"
#include "server/PgConnection.h"
#include "server/PgSchema.h"
#include "server/ServiceError.h"
#include "server/SqliteStorage.h"
#include "server/VersionsFile.h"

namespace ns {

TCheckedConfig CheckConfig(const TServerConfig& config) {
    TCheckedConfig checked;
    checked.Warnings = config.Warnings;

    // With an error code make_address does not throw, so the failure can be raised as a
    // TConfigError naming the flag. Only literal addresses parse; a host name such as "localhost"
    // is refused.
    asio::error_code ec;
    asio::ip::make_address(config.BindAddress, ec);
    if (ec) throw TConfigError("--bind: not an IP address: \"" + config.BindAddress + "\"");
    // Called for its check alone; the parsed result is not kept.
    if (!config.MetricsAddress.empty()) TMetricsEndpoint::ParseAddress(config.MetricsAddress);

    if (IsPostgresUri(config.DatabasePath)) {
        const std::string problem = PgUriProblem(config.DatabasePath);
        if (!problem.empty())
            throw TConfigError("--database: not a PostgreSQL connection URI: " + problem);
    }
    if (!config.UsersFile.empty())
        checked.Users = std::make_shared<const TUserStore>(TUserStore::LoadFile(config.UsersFile));
    if (config.AnonymousUpdates && !checked.Users)
        checked.Warnings.push_back(
            "anonymous-logins = updates has no effect without a users file: anyone may log in");

    if (!config.Root.empty()) {
        struct stat st {};
        // stat follows symbolic links, so a link to a folder is accepted.
        if (::stat(config.Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw TConfigError("--root: \"" + config.Root + "\" is not a folder");
    }

    // The configured versions go in first, and the versions file is laid over them below.
    checked.Versions = config.Versions;
    checked.VersionSources = config.VersionSources;
    const std::string versionsFile = config.EffectiveVersionsFile();
    if (!versionsFile.empty()) {
        for (const auto& [product, version] : ReadVersionsFile(versionsFile)) {
            // The old version and its source must be read before the assignments below replace
            // them. With 2.0 from --version and 2.1 in the file, Overridden gets "2.0 from
            // --version"; equal versions are not recorded as overridden, though the source still
            // changes to the file.
            const auto before = checked.Versions.find(product);
            if (before != checked.Versions.end() && before->second != version)
                checked.Overridden[product] =
                    before->second + " from " + checked.VersionSources[product];
            checked.Versions[product] = version;
            checked.VersionSources[product] = "versions file \"" + versionsFile + "\"";
        }
    }
    if (!config.Root.empty() && checked.Versions.empty())
        checked.Warnings.push_back("files are served from " + config.Root +
                                   " but no client version is set: updaters would record an "
                                   "empty version");
    return checked;
}

void CheckDatabase(const TServerConfig& config) {
    // A cluster's database is checked by connecting (CheckPostgresDatabase); at start it may
    // be away for a while, which the instance rides out.
    if (IsPostgresUri(config.DatabasePath)) return;
    const std::string problem = TSqliteStorage::Check(config.DatabasePath);
    if (!problem.empty()) throw TConfigError("--database: " + problem);
}

std::vector<std::string> VersionSourceLines(const TCheckedConfig& checked) {
    std::vector<std::string> lines;
    for (const auto& [product, version] : checked.Versions) {
        // Looked up with find because checked is const; a version without a known source is shown
        // with "?".
        const auto source = checked.VersionSources.find(product);
        std::string line = product + "=" + version + " from " +
                           (source == checked.VersionSources.end() ? "?" : source->second);
        if (const auto old = checked.Overridden.find(product); old != checked.Overridden.end())
            line += " (overrides " + old->second + ")";
        lines.push_back(line);
    }
    return lines;
}

std::string CheckPostgresDatabase(const std::string& uri) {
    try {
        TPgSettings settings;
        settings.Uri = uri;
        settings.ApplicationName = "request-server --check-config";
        TPgConnection connection(settings);
        const std::string server = connection.Exec("SHOW server_version").Text(0, 0);
        const int32_t version = ReadPgSchemaVersion(connection);
        const std::string where = "database " + RedactedUri(uri) + ": PostgreSQL " + server;
        // If this server's schema version were 3, a database at 4 would be refused, 0 reported as
        // having no schema yet, 2 as to be upgraded and 3 as current. This TConfigError is not a
        // TServiceError, so the handler below does not catch it.
        if (version > PgSchemaVersion())
            throw TConfigError(where + ", schema version " + std::to_string(version) +
                               " is newer than this server's " + std::to_string(PgSchemaVersion()));
        if (version == 0)
            return where + ", no schema yet (created at start, version " +
                   std::to_string(PgSchemaVersion()) + ")";
        return where + ", schema version " + std::to_string(version) +
               (version == PgSchemaVersion()
                    ? std::string(" (current)")
                    : " (upgraded at start to " + std::to_string(PgSchemaVersion()) + ")");
    } catch (const TServiceError& e) {
        // Detail is preferred as the reason, with what() standing in when it is empty.
        throw TConfigError(std::string("--database: ") + (e.Detail.empty() ? e.what() : e.Detail));
    }
}

std::string VersionsText(const std::map<std::string, std::string>& versions) {
    if (versions.empty()) return "none";
    std::string text;
    for (const auto& [product, version] : versions)
        text += (text.empty() ? "" : ", ") + product + "=" + version;
    return text;
}

}  // namespace ns
