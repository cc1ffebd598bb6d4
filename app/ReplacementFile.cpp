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

TReplacementFile::TReplacementFile(std::string targetPath) : targetPath_(std::move(targetPath)) {
    const std::string pattern = ReplacementPattern(targetPath_);
    std::string name = pattern;  // filled in even when no name could be created
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) RaiseFailure("Cannot create file", pattern, errno);
    tempPath_ = std::move(name);
    removeOnSignal_ = std::make_unique<TRemoveOnSignal>(tempPath_);
}

TReplacementFile::~TReplacementFile() {
    removeOnSignal_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
}

int64_t TReplacementFile::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TReplacementFile::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TReplacementFile::Seek(int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                       : origin == SeekOrigin::Current ? SEEK_CUR
                                                       : SEEK_END;
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) throw EStreamError(std::string("Seek failed: ") + std::strerror(errno));
    return at;
}

int64_t TReplacementFile::GetSize() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw EStreamError(std::string("Stat failed: ") + std::strerror(errno));
    return st.st_size;
}

void TReplacementFile::SetSize(int64_t newSize) {
    if (::ftruncate(fd_, newSize) != 0)
        throw EStreamError(std::string("Cannot set file size: ") + std::strerror(errno));
}

void TReplacementFile::Commit() {
    if (committed_) return;
    // The whole content reaches the disk before the name points at it, so a crash leaves
    // either the old file or the complete new one.
    if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0)
        RaiseFailure("Cannot write file", tempPath_, errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) RaiseFailure("Cannot write file", tempPath_, errno);
    if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0)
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
