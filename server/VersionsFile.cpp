/*
 * Reads and rewrites an INI file of product versions and keeps a copy in memory for a running
 * server. Find and Versions both go through Refresh, which checks the file's stamp on each call
 * and parses the file again only when the stamp differs. The writer shares no memory with that
 * copy: a replaced file reaches it through the changed stamp.
 */
#include "server/VersionsFile.h"

#include <SimpleIni.h>
#include <sys/stat.h>

#include <cerrno>

#include "server/AtomicFile.h"
#include "server/CommandLine.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"

namespace ns {

std::map<std::string, std::string> ReadVersionsFile(const std::string& path) {
    CSimpleIniA ini;
    ini.SetUnicode(false);
    const SI_Error loaded = ini.LoadFile(path.c_str());
    if (loaded < 0) {
        if (loaded == SI_FILE && errno == ENOENT) return {};
        throw TConfigError("cannot read versions file \"" + path + "\"");
    }
    // A scratch config, used for the way SetVersion keeps tags; when a version is refused it is
    // discarded, so no partial map is returned.
    TServerConfig versions;
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("versions", keys);
    for (const auto& key : keys) {
        const std::string version = ini.GetValue("versions", key.pItem, "");
        CheckRecordableVersion(key.pItem, version);
        versions.SetVersion(key.pItem, version);
    }
    return versions.Versions;
}

void WriteVersionsFile(const std::string& path, const std::string& product,
                       const std::string& version) {
    CheckRecordableVersion(product, version);
    // Read, change and replace as one step: two publishers at once would otherwise each
    // write back what they read, and one product's new version would be lost.
    const UniqueFd lock = LockBeside(path);
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadFile(path.c_str()) < 0 && errno != ENOENT)
        throw std::runtime_error("cannot read versions file \"" + path + "\"");
    // One spelling per product: the server compares tags without regard to case.
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("versions", keys);
    // Publishing app over a file with App=1.0 removes that line first, so only the new spelling
    // remains.
    for (const auto& key : keys)
        if (ProductKey(key.pItem) == ProductKey(product)) ini.Delete("versions", key.pItem);
    ini.SetValue("versions", product.c_str(), version.c_str());
    std::string text;
    if (ini.Save(text) < 0) throw std::runtime_error("cannot format versions file");
    ReplaceFileAtomically(path, [&text](int fd) { WriteAll(fd, text.data(), text.size()); });
}

TVersionsFile::TVersionsFile(std::string path, TServerLog& log)
    : path_(std::move(path)), log_(log) {}

void TVersionsFile::Refresh() {
    struct stat st {};
    TStamp stamp;
    // When stat fails the stamp keeps Size -1, which no file has, so a vanished file differs from
    // an empty one.
    if (::stat(path_.c_str(), &st) == 0) {
        stamp = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    // checked_ forces the first read: for a missing file the new stamp already equals the default
    // stamp_.
    if (checked_ && stamp == stamp_) return;
    checked_ = true;
    // Stored before the read, so a file that is refused is not read and warned about again until
    // it changes, and a replacement made during the read shows as a new stamp on the next call.
    stamp_ = stamp;
    try {
        versions_ = ReadVersionsFile(path_);
        log_.Event(TLogLevel::Info,
                   "versions file " + path_ + ": " + std::to_string(versions_.size()) + " versions",
                   "versions file read",
                   {{"file", path_}, {"versions", static_cast<int64_t>(versions_.size())}});
    } catch (const TConfigError& e) {
        log_.Warning(std::string(e.what()) + "; keeping the versions read before");
    }
}

std::optional<std::string> TVersionsFile::Find(std::string_view product) {
    MutexLock guard(mutex_);
    Refresh();
    const auto it = versions_.find(ProductKey(product));
    if (it == versions_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> TVersionsFile::Versions() {
    MutexLock guard(mutex_);
    Refresh();
    return versions_;
}

}  // namespace ns
