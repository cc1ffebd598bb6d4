#include "system/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ns {

TFile TFile::Open(const std::string& path, FileMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::Read:
            flags |= O_RDONLY;
            break;
        case FileMode::Write:
            flags |= O_WRONLY;
            break;
        case FileMode::ReadWrite:
            flags |= O_RDWR;
            break;
        case FileMode::Create:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case FileMode::OpenOrCreate:
            return TFile(::open(path.c_str(), flags | O_RDWR | O_CREAT, 0600));
    }
    return TFile(::open(path.c_str(), flags, 0644));
}

TFile TFile::CreateUnique(std::string& name) {
    return TFile(::mkostemp(name.data(), O_CLOEXEC));
}

int64_t TFile::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(native_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(native_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Seek(int64_t offset, FileOrigin origin) {
    const int whence = origin == FileOrigin::Begin     ? SEEK_SET
                       : origin == FileOrigin::Current ? SEEK_CUR
                                                       : SEEK_END;
    return ::lseek(native_, offset, whence);
}

int64_t TFile::Size() {
    struct stat st {};
    if (::fstat(native_, &st) != 0) return -1;
    return st.st_size;
}

bool TFile::Truncate(int64_t size) {
    return ::ftruncate(native_, size) == 0;
}

bool TFile::Sync() {
    return ::fsync(native_) == 0;
}

bool TFile::MakeExecutable() {
    return ::fchmod(native_, 0755) == 0;
}

bool TFile::MakeReadable() {
    return ::fchmod(native_, 0644) == 0;
}

bool TFile::Close() {
    if (native_ == kNoFile) return true;
    const int closed = ::close(native_);
    native_ = kNoFile;
    return closed == 0;
}

bool RenameReplacing(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
    // The new name is in the folder's own data: flush that too. The rename is done whatever
    // this gives, so a failure here is not reported as one of the replacement.
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int saved = errno;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    errno = saved;
    return true;
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsSpecialFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

std::string LastFileError() {
    return std::strerror(errno);
}

}  // namespace ns
