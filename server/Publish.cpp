#include "server/Publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "server/AtomicFile.h"
#include "server/BlockMapFile.h"
#include "server/CommandLine.h"
#include "server/ReleaseSignature.h"
#include "server/ServedFolder.h"
#include "server/UniqueFd.h"
#include "server/VersionsFile.h"

namespace ns {

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read \"" + path + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string PublishUsage() {
    return "usage: request-server publish --root DIR --name NAME --from FILE --version "
           "PRODUCT=VERSION [--versions-file FILE] [--secret KEYFILE] [--database URI]";
}

TPublishOptions ParsePublishArgs(const std::vector<std::string>& args) {
    TPublishOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) throw TConfigError(flag + ": value missing\n" + PublishUsage());
        const std::string& value = args[++i];
        if (flag == "--root") {
            options.Root = value;
        } else if (flag == "--name") {
            options.Name = value;
        } else if (flag == "--from") {
            options.From = value;
        } else if (flag == "--versions-file") {
            options.VersionsFile = value;
        } else if (flag == "--secret") {
            options.SecretKey = value;
        } else if (flag == "--database") {
            if (!value.starts_with("postgresql://") && !value.starts_with("postgres://"))
                throw TConfigError("publish: --database takes a postgresql:// URI");
            options.Database = value;
        } else if (flag == "--version") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                throw TConfigError("--version: expected PRODUCT=VERSION, got \"" + value + "\"");
            options.Product = value.substr(0, eq);
            options.Version = value.substr(eq + 1);
        } else {
            throw TConfigError("publish: unknown option " + flag + "\n" + PublishUsage());
        }
    }
    if (options.Root.empty() || options.Name.empty() || options.From.empty() ||
        options.Product.empty())
        throw TConfigError("publish: --root, --name, --from and --version are needed\n" +
                           PublishUsage());
    if (!TServedFolder::ValidFileName(options.Name))
        throw TConfigError("publish: --name must be one plain file name, got \"" + options.Name +
                           "\"");
    CheckRecordableVersion(options.Product, options.Version);
    if (options.VersionsFile.empty()) options.VersionsFile = options.Root + "/versions.ini";
    return options;
}

void Publish(const TPublishOptions& options, std::ostream& out, const TReleaseRecorder& record) {
    const UniqueFd source(::open(options.From.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid())
        throw std::runtime_error("cannot open \"" + options.From + "\": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("\"" + options.From + "\" is not a regular file");

    // A plain rename: links that opened the old file keep reading it through their
    // descriptors, new opens find the new one. Writing into the served file instead would
    // change bytes under running downloads.
    const std::string target = options.Root + "/" + options.Name;
    int64_t copied = 0;
    ReplaceFileAtomically(target, [&](int fd) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::read(source.Get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw std::runtime_error("cannot read \"" + options.From +
                                         "\": " + std::strerror(errno));
            if (n == 0) break;
            WriteAll(fd, buffer.data(), static_cast<size_t>(n));
            copied += n;
        }
    });
    out << "published " << target << " (" << copied << " bytes)\n";

    // The signature before the version: an updater that sees the new version finds both.
    if (!options.SecretKey.empty()) {
        const std::string signature =
            WriteReleaseSignature(options.SecretKey, options.Version, target);
        out << "signed " << signature << "\n";
    }

    // The block map before the version too: an updater offered the new version finds the map
    // that belongs to it, or (while the old map is still in place) none is offered, as the
    // map's version does not match.
    out << "mapped " << WriteBlockMap(target, options.Version) << "\n";

    // The version last: a client that sees it finds the new file already in place.
    if (!options.Database.empty()) {
        if (!record) throw std::runtime_error("publish: this program cannot record in a database");
        TReleaseRecord release;
        release.Product = options.Product;
        release.Version = options.Version;
        release.FileName = options.Name;
        const TFileDigest digest = DigestOfFile(target);
        release.Size = digest.Size;
        release.Sha256 = digest.Sha256;
        if (!options.SecretKey.empty())
            release.Signature = ReadWholeFile(target + kSignatureSuffix);
        record(options.Database, release);
        out << "recorded " << options.Product << "=" << options.Version << " (" << digest.Size
            << " bytes, SHA-256 " << digest.Sha256 << ") in the database\n";
        return;
    }
    WriteVersionsFile(options.VersionsFile, options.Product, options.Version);
    out << "recorded " << options.Product << "=" << options.Version << " in "
        << options.VersionsFile << "\n";
}

}  // namespace ns
