#include "server/Publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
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
           "PRODUCT=VERSION [--versions-file FILE] [--secret KEYFILE | --signature FILE | "
           "--unsigned] [--database URI]";
}

TPublishOptions ParsePublishArgs(const std::vector<std::string>& args) {
    TPublishOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--unsigned") {
            options.Unsigned = true;
            continue;
        }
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
        } else if (flag == "--signature") {
            options.Signature = value;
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
    if (int(!options.SecretKey.empty()) + int(!options.Signature.empty()) + int(options.Unsigned) >
        1)
        throw TConfigError("publish: --secret, --signature and --unsigned exclude each other\n" +
                           PublishUsage());
    CheckRecordableVersion(options.Product, options.Version);
    if (options.VersionsFile.empty()) options.VersionsFile = options.Root + "/versions.ini";
    return options;
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// The files of root the server would serve as name: it compares names without regard to
// ASCII case, so "LUMOX.EXE.sig" and "LUMOX.EXE.SIG" both answer for a signature.
std::vector<std::string> ServedAs(const std::string& root, const std::string& name) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        throw std::runtime_error("cannot read the served folder \"" + root +
                                 "\": " + std::strerror(errno));
    while (const dirent* entry = ::readdir(dir))
        if (SameIgnoringCase(entry->d_name, name)) found.emplace_back(entry->d_name);
    ::closedir(dir);
    return found;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void Publish(const TPublishOptions& options, std::ostream& out, const TReleaseRecorder& record) {
    const UniqueFd source(::open(options.From.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid())
        throw std::runtime_error("cannot open \"" + options.From + "\": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("\"" + options.From + "\" is not a regular file");

    const std::string target = options.Root + "/" + options.Name;
    const std::string signatureName = options.Name + kSignatureSuffix;
    const std::vector<std::string> oldSignatures = ServedAs(options.Root, signatureName);
    const bool signing = !options.SecretKey.empty() || !options.Signature.empty();
    // Every updater with an "Update Key" rejects a file whose signature is another's: refused
    // while nothing has changed yet.
    if (!signing && !options.Unsigned && !oldSignatures.empty() && Exists(target))
        throw TConfigError("publish: " + options.Name + " is signed (" + oldSignatures.front() +
                           "), and updaters with an \"Update Key\" would reject a new file "
                           "without its own signature: sign it with --secret KEYFILE or "
                           "--signature FILE, or give --unsigned to publish it unsigned and "
                           "remove the old signature");
    // What the signature step needs is checked before the served file changes.
    std::string signature;
    if (!options.SecretKey.empty()) ReleasePublicKey(options.SecretKey);
    if (!options.Signature.empty()) signature = ReadSignatureFile(options.Signature);

    // A plain rename: links that opened the old file keep reading it through their
    // descriptors, new opens find the new one. Writing into the served file instead would
    // change bytes under running downloads.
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
    // Whatever happens, no old signature is left beside the new file.
    const std::string signaturePath = options.Root + "/" + signatureName;
    auto removeOld = [&](bool keepOurs) {
        for (const std::string& name : oldSignatures) {
            if (keepOurs && name == signatureName) continue;
            if (::unlink((options.Root + "/" + name).c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error("cannot remove the old signature \"" + options.Root + "/" +
                                         name + "\": " + std::strerror(errno));
            out << "removed old signature " << options.Root << "/" << name << "\n";
        }
    };
    if (signing) {
        try {
            if (!options.SecretKey.empty())
                WriteReleaseSignature(options.SecretKey, options.Version, target);
            else
                WriteSignatureFile(signature, signaturePath);
        } catch (...) {
            removeOld(false);
            throw;
        }
        out << "signed " << signaturePath << "\n";
        removeOld(true);
    } else {
        removeOld(false);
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
        if (signing) release.Signature = ReadWholeFile(signaturePath);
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
