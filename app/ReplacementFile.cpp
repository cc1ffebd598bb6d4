#include "app/ReplacementFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "encoding/NsErrors.h"

namespace ns {
namespace {

[[noreturn]] void RaiseFailure(const std::string& what, const std::string& path, int error) {
    throw EStreamError(what + " \"" + path + "\". " + std::strerror(error));
}

}  // namespace

std::string ReplacementPattern(const std::string& targetPath) {
    const size_t slash = targetPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : targetPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    return folder + "." + name + ".XXXXXX";
}

namespace {

// A unique file from the pattern, open for reading and writing, and the name it got.
std::pair<int, std::string> CreateUnique(const std::string& pattern) {
    std::string name = pattern;  // filled in even when no name could be created
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) RaiseFailure("Cannot create file", pattern, errno);
    return {fd, name};
}

}  // namespace

TReplacementFile::TReplacementFile(std::string targetPath)
    // Copied, not moved: the order in which the two arguments are made is not fixed.
    : TReplacementFile(CreateUnique(ReplacementPattern(targetPath)), targetPath) {}

TReplacementFile::TReplacementFile(std::pair<int, std::string> created, std::string targetPath)
    : TFileStream(created.first, std::move(created.second)), targetPath_(std::move(targetPath)) {
    removeOnSignal_ = std::make_unique<TRemoveOnSignal>(FileName());
}

TReplacementFile::~TReplacementFile() {
    removeOnSignal_.reset();
    Close();
    if (!committed_) ::unlink(FileName().c_str());
}

void TReplacementFile::Commit() {
    if (committed_) return;
    // The whole content reaches the disk before the name points at it, so a crash leaves
    // either the old file or the complete new one.
    if (::fchmod(Handle(), 0755) != 0 || ::fsync(Handle()) != 0)
        RaiseFailure("Cannot write file", FileName(), errno);
    if (!Close()) RaiseFailure("Cannot write file", FileName(), errno);
    if (::rename(FileName().c_str(), targetPath_.c_str()) != 0)
        RaiseFailure("Cannot replace file", targetPath_, errno);
    committed_ = true;
    removeOnSignal_.reset();
}

int RemoveStaleReplacements(const std::string& targetPath, std::chrono::seconds maxAge) {
    namespace fs = std::filesystem;
    const std::string pattern = ReplacementPattern(targetPath);
    const fs::path folder = fs::path(pattern).parent_path();
    const std::string prefix = fs::path(pattern).filename().string();  // ".name.XXXXXX"
    const std::string stem = prefix.substr(0, prefix.size() - 6);
    const auto ours = [&stem](const std::string& name) {
        if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
        for (size_t i = stem.size(); i < name.size(); ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return false;
        }
        return true;
    };
    std::error_code ec;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    int removed = 0;
    for (const fs::directory_entry& entry : entries) {
        std::error_code entryError;
        if (!ours(entry.path().filename().string()) || !entry.is_regular_file(entryError) ||
            entry.is_symlink(entryError)) {
            continue;
        }
        const auto written = entry.last_write_time(entryError);
        if (entryError || now - written < maxAge) continue;
        if (fs::remove(entry.path(), entryError)) ++removed;
    }
    return removed;
}

}  // namespace ns
