#pragma once
// `request-server publish`: puts a new client file into the served folder and records its
// version, so that running downloads finish with the file they opened and new ones get the
// new file, never a mix.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "server/ReleaseRecord.h"

namespace ns {

struct TPublishOptions {
    std::string Root;          // the served folder
    std::string Name;          // the served file name, e.g. LUMOX.EXE
    std::string From;          // the new file
    std::string Product;       // e.g. LUMOX
    std::string Version;       // e.g. 2.1
    std::string VersionsFile;  // empty: versions.ini in Root
    std::string SecretKey;     // non-empty: sign the new file with this release key
    // non-empty: record the release in this PostgreSQL database for every instance,
    // instead of in the versions file
    std::string Database = {};
};

// Records a release in the database named by the options (see DatabaseReleases.h).
using TReleaseRecorder = std::function<void(const std::string& database, const TReleaseRecord&)>;

// The arguments after "publish". Raises TConfigError.
TPublishOptions ParsePublishArgs(const std::vector<std::string>& args);
std::string PublishUsage();

// Copies From to a temporary name in Root, syncs it, renames it over Name, then records
// the version the same way; with a SecretKey, writes NAME.sig for the new file and version
// before the version is recorded. With a Database, the version, the file's size and SHA-256
// and the signature go to record instead of the versions file. Progress lines go to out.
// Raises std::runtime_error.
void Publish(const TPublishOptions& options, std::ostream& out,
             const TReleaseRecorder& record = {});

}  // namespace ns
