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
    std::string Signature;     // non-empty: a signature file `sign` made for the new file
    bool Unsigned = false;     // the new file goes out without a signature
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
// the version the same way. No signature that does not belong to the new file stays beside
// it: with a SecretKey NAME.sig is written for the new file and version, with a Signature
// that file is put in place, both before the version is recorded; any other signature of
// Name (in any letter case, as the server matches names) is removed. Without either, a
// Name that was signed is refused unless Unsigned says so. With a Database, the version,
// the file's size and SHA-256 and the signature go to record instead of the versions file.
// Progress lines go to out. Raises TConfigError for a refusal (nothing is changed then),
// std::runtime_error.
void Publish(const TPublishOptions& options, std::ostream& out,
             const TReleaseRecorder& record = {});

}  // namespace ns
