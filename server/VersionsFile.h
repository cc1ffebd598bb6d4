#pragma once
// The versions file: an INI file whose [versions] section holds PRODUCT=VERSION lines, kept
// by `request-server publish` and read by the server whenever it changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "system/Mutex.h"

namespace ns {

class TServerLog;

// Product tags in upper case, as TServerConfig keeps them. A missing file holds no
// versions. Raises TConfigError when the file cannot be read or a version cannot be used.
std::map<std::string, std::string> ReadVersionsFile(const std::string& path);
// Sets product's version in the file, or creates it: written to a temporary name, synced
// and renamed over, so a reader sees the old file or the new one. Writers in several
// processes take turns (LockBeside). Raises std::runtime_error.
void WriteVersionsFile(const std::string& path, const std::string& product,
                       const std::string& version);

// The file as a running server sees it: re-read when its identity, size or time changes.
// Safe from any thread.
class TVersionsFile {
public:
    TVersionsFile(std::string path, TServerLog& log);

    // The version of product in the file; nullopt when the file does not name it. A file
    // that became unreadable or invalid keeps the versions read last, and says why once.
    std::optional<std::string> Find(std::string_view product);
    std::map<std::string, std::string> Versions();
    const std::string& Path() const { return path_; }

private:
    struct TStamp {
        uint64_t Device = 0, Inode = 0;
        int64_t Size = -1, ModifiedNs = 0;
        bool operator==(const TStamp&) const = default;
    };
    void Refresh() NS_REQUIRES(mutex_);

    const std::string path_;
    TServerLog& log_;
    Mutex mutex_;  // held while the log is written, so taken before the log's
    TStamp stamp_ NS_GUARDED_BY(mutex_);
    bool checked_ NS_GUARDED_BY(mutex_) = false;
    std::map<std::string, std::string> versions_ NS_GUARDED_BY(mutex_);
};

}  // namespace ns
